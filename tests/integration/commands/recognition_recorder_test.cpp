#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/File.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "camera_server_fixture.h"
#include "data_folders.h"
#include "log_reader.h"
#include "platform.h"
#include "temp_home.h"

namespace quorbal::Testing {
namespace {

constexpr const char* kPlain = R"({"code":0,"data":null})";
// The length is given by hand: 4 opening bytes, 7 letters and 2 closing bytes make 13. It must
// change together with the text.
const std::string kPicture("\xFF\xD8\xFF\xE0picture\xFF\xD9", 13);

ScriptedReply json(const std::string& body) {
    ScriptedReply reply;
    reply.body = body;
    return reply;
}

// Only lines that begin with the prefix count, not those that merely contain it. Callers compare
// counts before and after a request, since the log keeps growing during a test.
size_t logLinesStartingWith(const std::string& prefix) {
    const auto lines = logMessages();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.compare(0, prefix.size(), prefix) == 0;
    }));
}

class RecognitionRecorder : public CameraServerFixture {
protected:
    void SetUp() override {
        CameraServerFixture::SetUp();
        // These are defaults for a cooperative camera. A later on() for the same method and path
        // replaces the answer, which is how the tests below script refusals and delays.
        camera_.on("POST", "/api/result_feedback", json(R"({"code":0})"));
        ScriptedReply picture;
        picture.contentType = "image/jpeg";
        picture.body = kPicture;
        camera_.on("POST", "/api/get_image", picture);
    }
    // A prediction handed out for the sid, as get_result leaves it.
    void predict(const std::string& sid, int responseTimeMs, const std::vector<std::string>& ids) {
        // Missing places become empty strings, not NULL, just as get_result stores them. With the
        // ids 1 and 2 the text reads , '1', '2', '', '', '' and fills the five columns.
        std::string tops;
        for (size_t i = 0; i < 5; ++i) tops += ", '" + (i < ids.size() ? ids[i] : std::string()) + "'";
        exec("INSERT INTO predictions (created_at, updated_at, sid, response_time_ms, top1, top2, top3, top4, top5) "
             "VALUES (datetime('now'), datetime('now'), '" + sid + "', " + std::to_string(responseTimeMs) + tops + ")");
    }
    // An entry reads like "unknown|top2|2|321||0"; the empty part between the bars is a product
    // name that was not given.
    std::vector<std::string> queued(const std::string& sid) {
        return rows("SELECT method_of_selection, position_relevance, product_code, response_time_ms, product_name, "
                    "product_weight FROM recognition_queue WHERE sid = '" + sid + "'");
    }
    // The values carry no sid of their own: they are tied to it through rid, the id of their queue
    // row. Ordering by top makes the list comparable place by place.
    std::vector<std::string> values(const std::string& sid) {
        return rows("SELECT v.product_code, v.product_name, v.product_category, v.product_rate, v.top FROM "
                    "recognition_values v JOIN recognition_queue q ON q.id = v.rid WHERE q.sid = '" + sid +
                    "' ORDER BY v.top");
    }
    size_t predictionsOf(const std::string& sid) {
        return rows("SELECT id FROM predictions WHERE sid = '" + sid + "'").size();
    }
};

TEST_F(RecognitionRecorder, GetResultRepliesTheCandidatesAndRemembersTheFirstFive) {
    // Seven candidates against five columns: the reply must keep F and G, while the stored
    // prediction ends at E.
    camera_.on("GET", "/api/get_result",
               json(R"({"code":0,"data":{"sid":"s7","items":[{"id":"A","score":0.9},{"id":"B","score":0.5},)"
                    R"({"id":"C","score":0.25},{"id":"D","score":0.2},{"id":"E","score":0.1},{"id":"F","score":0.05},)"
                    R"({"id":"G","score":0.01}]}})"));
    // Two older predictions on either side of the age limit. After the next get_result the one of
    // 11 minutes is gone and the one of 9 minutes is still there.
    exec("INSERT INTO predictions (created_at, updated_at, sid, response_time_ms) VALUES "
         "(datetime('now', '-11 minutes'), datetime('now'), 'stale', 1), (datetime('now', '-9 minutes'), "
         "datetime('now'), 'fresh', 1)");
    const auto reply = call("GET", "/api/get_result");
    EXPECT_EQ(reply.body, R"({"code":0,"data":{"items":[{"id":"A","score":0.9},{"id":"B","score":0.5},)"
                          R"({"id":"C","score":0.25},{"id":"D","score":0.2},{"id":"E","score":0.1},)"
                          R"({"id":"F","score":0.05},{"id":"G","score":0.01}],"sid":"s7"}})");
    EXPECT_EQ(rows("SELECT sid, top1, top2, top3, top4, top5 FROM predictions ORDER BY id"),
              (std::vector<std::string>{"fresh|NULL|NULL|NULL|NULL|NULL", "s7|A|B|C|D|E"}));

    camera_.on("GET", "/api/get_result", json(R"({"code":0,"data":{"sid":"s2","items":[{"id":"A","score":0.9}]}})"));
    EXPECT_EQ(call("GET", "/api/get_result").status, 200);
    // Places without a candidate are stored as empty strings: NULL would show up as the word NULL,
    // as it does for the planted row above.
    EXPECT_EQ(rows("SELECT top1, top2, top3 FROM predictions WHERE sid = 's2'"), std::vector<std::string>{"A||"});

    camera_.on("GET", "/api/get_result", json(R"({"code":-6500})"));
    EXPECT_EQ(call("GET", "/api/get_result").body, R"({"code":-6500,"data":null})");
    // Still three, namely fresh, s7 and s2: a refusal by the camera stores no prediction.
    EXPECT_EQ(rows("SELECT id FROM predictions").size(), 3u);
}

// The till needs the candidates, not the agent's note of them: a prediction that cannot be stored costs
// the reply nothing, and its failure is logged once a minute.
TEST_F(RecognitionRecorder, GetResultAnswersTheCandidatesWhenThePredictionCannotBeStored) {
    exec("CREATE TRIGGER refuse_predictions BEFORE INSERT ON predictions BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const std::string expected = R"({"code":0,"data":{"items":[{"id":"A","score":0.9}],"sid":"s)";
    for (int i = 1; i <= 3; ++i) {
        const std::string sid = "s" + std::to_string(i);
        camera_.on("GET", "/api/get_result",
                   json(R"({"code":0,"data":{"sid":")" + sid + R"(","items":[{"id":"A","score":0.9}]}})"));
        const auto reply = call("GET", "/api/get_result");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, expected + std::to_string(i) + R"("}})");
    }
    EXPECT_TRUE(rows("SELECT id FROM predictions").empty());
    std::vector<std::string> logged;
    for (const auto& message : Testing::logMessages())
        if (message.rfind("Prediction of sid ", 0) == 0) logged.push_back(message);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Prediction of sid s1 not recorded, the candidates are answered all the same: ", 0), 0u)
        << logged[0];

    // Its feedback is still queued, without the ranking.
    exec("DROP TRIGGER refuse_predictions");
    EXPECT_EQ(call("POST", "/api/result_feedback", R"({"sid":"s3","id":"7"})").body, kPlain);
    EXPECT_EQ(queued("s3"), std::vector<std::string>{"unknown|top_unknown|7|0||0"});
}

TEST_F(RecognitionRecorder, FeedbackIsCompletedFromThePredictionOfItsSid) {
    // A feedback that lacks its own list or relevance is completed from the prediction. In the
    // first case id 2 stands second among 1, 2, 3, which gives top2, and the 321 ms come from the
    // prediction too. Values in the feedback win over the looked-up ones, as the 55 ms case shows.
    // A list of its own also switches off the search for the relevance, which is then top_unknown
    // unless given.
    const struct {
        const char* name;
        std::vector<std::string> predicted;  // empty: no get_result before
        std::string body;
        std::string row;  // method|relevance|product_code|response_time|name|weight
        // A rebuilt list holds only codes and places, so name and category are empty and the rate
        // is 0. The number at the end is the place, counted from 1.
        std::vector<std::string> values;  // code|name|category|rate|top
    } cases[] = {
        {"chosen second", {"1", "2", "3"}, R"({"id":"2"})", "unknown|top2|2|321||0",
         {"1|||0|1", "2|||0|2", "3|||0|3"}},
        {"not among the candidates", {"1", "2", "3"}, R"({"id":4,"method_of_selection":"recognition"})",
         "recognition|top_not_in_top5|4|321||0", {"1|||0|1", "2|||0|2", "3|||0|3"}},
        {"no prediction", {}, R"({"id":"5"})", "unknown|top_unknown|5|0||0", {}},
        {"a repeated id counts at its last place", {"1", "2", "1"}, R"({"id":"1"})", "unknown|top3|1|321||0",
         {"1|||0|1", "2|||0|2", "1|||0|3"}},
        {"own list without relevance", {"1", "2"},
         R"({"id":"7","top_recognition":[{"product_code":7,"product_name":"X","product_category":"c","product_rate":"0.5"}]})",
         "unknown|top_unknown|7|321||0", {"7|X|c|0.5|1"}},
        {"own list, relevance and time", {"1", "2"},
         R"({"id":"7","position_relevance":"top1","response_time_ms":55,"product_name":"Milk","product_weight":1.25,)"
         R"("method_of_selection":"without_recognition","top_recognition":[{"product_code":"7"},{"product_code":"8"}]})",
         "without_recognition|top1|7|55|Milk|1.25", {"7|||0|1", "8|||0|2"}},
        {"relevance given, list rebuilt", {"1", "2"}, R"({"id":"1","position_relevance":"manual"})",
         "unknown|manual|1|321||0", {"1|||0|1", "2|||0|2"}},
        {"list not an array counts as absent", {"1", "2"}, R"({"id":"2","top_recognition":"x"})",
         "unknown|top2|2|321||0", {"1|||0|1", "2|||0|2"}},
    };
    int number = 0;
    for (const auto& row : cases) {
        const std::string sid = "sid" + std::to_string(++number);
        // An empty list means that no prediction row is planted, which is different from a row
        // with five empty places.
        if (!row.predicted.empty()) predict(sid, 321, row.predicted);
        std::string body = row.body;
        // Position 1 is just behind the opening brace: {"id":"2"} becomes {"sid":"sid1","id":"2"}.
        // The bodies in the table must therefore start with a brace and hold at least one member.
        body.insert(1, "\"sid\":\"" + sid + "\",");
        EXPECT_EQ(call("POST", "/api/result_feedback", body).body, kPlain) << "case: " << row.name;
        EXPECT_EQ(queued(sid), std::vector<std::string>{row.row}) << "case: " << row.name;
        EXPECT_EQ(values(sid), row.values) << "case: " << row.name;
        // A recorded feedback uses up its prediction; in the case without one the count is 0
        // anyway.
        EXPECT_EQ(predictionsOf(sid), 0u) << "case: " << row.name;
    }
    // Counted per product: "2" twice (top2, unknown kind), "4" once with the prediction.
    EXPECT_EQ(rows("SELECT product_id, weightings_count, top_2_count, processed_with_prediction_count, "
                   "processed_unknown_prediction_count FROM prediction_daily WHERE product_id IN ('2', '4') "
                   "ORDER BY product_id"),
              (std::vector<std::string>{"2|2|2|0|2", "4|1|0|1|0"}));
    EXPECT_TRUE(logContains("HandleSession() enter in: /api/result_feedback"));
}

TEST_F(RecognitionRecorder, FeedbackRelaysOnlySidAndIdAndRecordsNothingWhenRefused) {
    predict("s", 10, {"1"});
    camera_.on("POST", "/api/result_feedback", json(R"({"code":-6213})"));
    EXPECT_EQ(call("POST", "/api/result_feedback", R"({"sid":"s","id":1,"product_name":"X"})").body,
              R"({"code":-6213,"data":null})");
    // The numeric id 1 reaches the camera as the text "1", and product_name stays behind in the
    // agent. Sorting the keys first keeps their order out of the comparison.
    EXPECT_EQ(canonicalJson(camera_.lastRequest().body), R"({"id":"1","sid":"s"})");
    EXPECT_TRUE(queued("s").empty());
    // The prediction stays, because a refused feedback has not consumed it.
    EXPECT_EQ(predictionsOf("s"), 1u);
    EXPECT_TRUE(rows("SELECT id FROM prediction_daily").empty());
}

TEST_F(RecognitionRecorder, PictureIsSavedUnderTheSidOnlyWhenTheSidIsAPlainName) {
    const std::string folder = getImagesFolder() + Platform::kSeparator;
    ASSERT_EQ(call("POST", "/api/result_feedback", R"({"sid":"pic1","id":"1"})").body, kPlain);
    const std::string path = folder + "pic1.jpg";
    EXPECT_EQ(readFile(path), kPicture);
    EXPECT_TRUE(logContains("Saving file... (" + path + ")"));
    EXPECT_TRUE(logContains("Saved image for sid pic1 to " + path));

    // Names that Windows would not keep inside the folder, refused on every system alike.
    const std::string unusable[] = {"",         ".",        "..",       "../escape", "sub/name", "back\\\\slash",
                                    "nul\\u0000byte", "C:name",   "c:",       "ads:stream", "CON",      "con",
                                    "Aux.txt",  "nul.tar",  "PRN",      "COM1",      "lpt9.x",   "trailing.",
                                    "trailing ", "what?",   "a<b",      "tab\\tname"};
    for (const auto& sid : unusable) {
        const size_t warnings = logLinesStartingWith("Failed to save image: ");
        EXPECT_EQ(call("POST", "/api/result_feedback", R"({"sid":")" + sid + R"(","id":"1"})").body, kPlain)
            << "case: " << sid;
        // Exactly one more warning per name, while the reply above stays the plain success.
        EXPECT_EQ(logLinesStartingWith("Failed to save image: "), warnings + 1) << "case: " << sid;
    }
    // The recording doesn't depend on the picture: 22 unusable names and pic1 make 23 rows, the
    // empty sid included.
    EXPECT_EQ(rows("SELECT id FROM recognition_queue").size(), 1u + std::size(unusable));
    std::vector<std::string> files;
    Poco::File(folder).list(files);
    // Comparing the whole listing also catches pending files and names that were altered instead
    // of refused.
    EXPECT_EQ(files, std::vector<std::string>{"pic1.jpg"});
    EXPECT_FALSE(Poco::File(folder + "../escape.jpg").exists());
}

TEST_F(RecognitionRecorder, LinkInThePlaceOfThePictureIsNotWrittenThrough) {
    const std::string folder = getImagesFolder() + Platform::kSeparator;
    // No picture has been saved in this test yet, so the folder may not exist, and both the target
    // and the link need it.
    Poco::File(folder).createDirectories();
    const std::string target = folder + "../elsewhere.txt";
    writeFile(target, "kept");
    const std::string path = folder + "linked.jpg";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

    EXPECT_EQ(call("POST", "/api/result_feedback", R"({"sid":"linked","id":"1"})").body, kPlain);
    // Only the picture is given up; the feedback itself is recorded.
    EXPECT_EQ(queued("linked").size(), 1u);
    // Had the picture been written through the link, its bytes would stand here in place of the
    // text.
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_TRUE(logContains("Failed to save image: Failed to open file for writing: " + path +
                            ": a symbolic link stands in its place"));
}

TEST_F(RecognitionRecorder, PictureProblemsNeverChangeTheReply) {
    // The camera has no picture: nothing is saved and nothing is said.
    camera_.on("POST", "/api/get_image", json(R"({"code":-6103})"));
    EXPECT_EQ(call("POST", "/api/result_feedback", R"({"sid":"nopic","id":"1"})").body, kPlain);
    EXPECT_EQ(logLinesStartingWith("Failed to save image: "), 0u);
    EXPECT_FALSE(Poco::File(getImagesFolder() + "/nopic.jpg").exists());

    // A folder setting that is not text.
    ScriptedReply picture;
    picture.contentType = "image/jpeg";
    picture.body = kPicture;
    camera_.on("POST", "/api/get_image", picture);
    // set_config refuses it; a configuration file from the service may still store one.
    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        server_->config()["product_prediction_data_folder_path"] = Poco::Int64(5);
    }
    EXPECT_EQ(call("POST", "/api/result_feedback", R"({"sid":"numfolder","id":"1"})").body, kPlain);
    EXPECT_EQ(queued("numfolder").size(), 1u);
    EXPECT_TRUE(logContains("Image path config missing or not a string"));
    EXPECT_TRUE(logContains("Failed to save image: Invalid image path config"));
}

TEST_F(RecognitionRecorder, AFailureInsideTheRecordingRollsItAllBack) {
    predict("kept", 10, {"1", "2"});
    ASSERT_EQ(call("POST", "/api/result_feedback", R"({"sid":"kept","id":"2"})").body, kPlain);
    const auto before = rows("SELECT 'q', sid, position_relevance FROM recognition_queue UNION ALL "
                             "SELECT 'v', product_code, top FROM recognition_values");
    ASSERT_EQ(before.size(), 3u);

    // The last write of the recording fails: the counters of a product seen for the first time this year.
    exec("CREATE TRIGGER refuse_yearly BEFORE INSERT ON prediction_yearly BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    predict("lost", 20, {"9", "8"});
    camera_.clearRequests();
    const auto reply = call("POST", "/api/result_feedback", R"({"sid":"lost","id":"8"})");
    // No success for a recognition that was not stored.
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");

    EXPECT_EQ(rows("SELECT 'q', sid, position_relevance FROM recognition_queue UNION ALL "
                   "SELECT 'v', product_code, top FROM recognition_values"),
              before);
    EXPECT_TRUE(rows("SELECT id FROM prediction_daily WHERE product_id = '8' UNION ALL "
                     "SELECT id FROM prediction_monthly WHERE product_id = '8'")
                    .empty());
    EXPECT_EQ(predictionsOf("lost"), 1u);
    // The picture was written before the commit under its pending name and goes with the recording.
    ASSERT_EQ(camera_.requestCount(), 2u);
    EXPECT_EQ(camera_.lastRequest().path, "/api/get_image");
    EXPECT_FALSE(Poco::File(getImagesFolder() + "/lost.jpg").exists());
    EXPECT_FALSE(Poco::File(getImagesFolder() + "/lost.jpg.part").exists());

    // The store is usable again afterwards.
    exec("DROP TRIGGER refuse_yearly");
    EXPECT_EQ(call("POST", "/api/result_feedback", R"({"sid":"lost","id":"8"})").body, kPlain);
    EXPECT_EQ(queued("lost"), std::vector<std::string>{"unknown|top2|8|20||0"});
}

// Holds the camera's picture replies until released, counting how many wait at once.
class HeldPictures {
public:
    // Counts itself in, wakes whoever waits for arrivals and then sleeps until release() or the
    // time limit; either way it answers with the picture. Waiting gives up the mutex, so further
    // requests can enter and be counted meanwhile.
    ScriptedReply answer() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        peak_ = std::max(peak_, waiting_);
        // Arrivals and the release share one condition variable, so all waiters are woken and each
        // checks its own condition. Waking just one could pick the wrong one.
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(holdSeconds_), [this] { return released_; });
        --waiting_;
        ScriptedReply picture;
        picture.contentType = "image/jpeg";
        picture.body = kPicture;
        return picture;
    }
    // Looks at the requests waiting right now, not at the peak, and returns false when the time
    // runs out first.
    bool waitForArrivals(int count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stays set, so pictures asked for after the release are answered without a wait.
        released_ = true;
        changed_.notify_all();
    }
    int peak() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_;
    }
    // To be called before the first picture request, since the value is written without the mutex.
    void holdAtMost(int seconds) { holdSeconds_ = seconds; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    int peak_ = 0;
    bool released_ = false;
    // Longer than the single ten-second waits of the tests, yet finite, so that a stuck run still
    // ends.
    int holdSeconds_ = 20;
};

TEST_F(RecognitionRecorder, AFeedbackWaitingForItsPictureHoldsUpNoOtherRoad) {
    // Shared with the script below: the camera keeps that script beyond the end of the test body,
    // and the object has to live as long.
    auto held = std::make_shared<HeldPictures>();
    camera_.on("POST", "/api/get_image", [held](const RecordedRequest&) { return held->answer(); });
    camera_.on("GET", "/api/get_result", json(R"({"code":0,"data":{"sid":"next","items":[{"id":"A","score":0.9}]}})"));

    auto feedback = std::async(std::launch::async, [this] {
        return call("POST", "/api/result_feedback", R"({"sid":"slow","id":"1"})").body;
    });
    // From here on the feedback is known to be inside its picture request, which is the moment the
    // test is about.
    ASSERT_TRUE(held->waitForArrivals(1));
    // The next customer's get_result records its prediction while the picture is still on its way.
    auto next = std::async(std::launch::async, [this] { return call("GET", "/api/get_result").status; });
    // The outcome is noted before the release and asserted after it. Asserting first would leave
    // the test with the picture still held, and the destructors of the futures would wait for it.
    const bool nextDone = next.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held->release();
    ASSERT_TRUE(nextDone) << "get_result waited for another feedback's picture";
    EXPECT_EQ(next.get(), 200);
    EXPECT_EQ(predictionsOf("next"), 1u);

    EXPECT_EQ(feedback.get(), kPlain);
    EXPECT_EQ(queued("slow").size(), 1u);
    EXPECT_EQ(readFile(getImagesFolder() + "/slow.jpg"), kPicture);
}

TEST_F(RecognitionRecorder, TwoFeedbacksOfOneSidTakeTheirPictureInTurn) {
    auto held = std::make_shared<HeldPictures>();
    // The first picture is held until the second feedback asks for its own, or two seconds passed.
    held->holdAtMost(2);
    camera_.on("POST", "/api/get_image", [held](const RecordedRequest&) { return held->answer(); });

    auto first = std::async(std::launch::async, [this] {
        return call("POST", "/api/result_feedback", R"({"sid":"twin","id":"1"})").body;
    });
    ASSERT_TRUE(held->waitForArrivals(1));
    auto second = std::async(std::launch::async, [this] {
        return call("POST", "/api/result_feedback", R"({"sid":"twin","id":"2"})").body;
    });
    // The result is left unused on purpose. When the two take turns, the second request doesn't
    // arrive until the first hold ends after two seconds, so the count stays at 1. Were they to
    // overlap, the wait would end early and the peak would be 2.
    held->waitForArrivals(2, std::chrono::seconds(3));
    held->release();
    EXPECT_EQ(first.get(), kPlain);
    EXPECT_EQ(second.get(), kPlain);

    EXPECT_EQ(held->peak(), 1);
    // Taking turns loses nothing: both feedbacks have their own row, though they share one picture
    // file.
    EXPECT_EQ(queued("twin").size(), 2u);
    EXPECT_EQ(readFile(getImagesFolder() + "/twin.jpg"), kPicture);
    EXPECT_FALSE(Poco::File(getImagesFolder() + "/twin.jpg.part").exists());
    EXPECT_EQ(logLinesStartingWith("Failed to save image: "), 0u);
}

// What the folder held at each commit of the store's connection.
struct PictureAtCommit {
    std::string final;
    std::mutex mutex;
    std::vector<std::pair<bool, bool>> seen;  // the picture in place, its pending file there
    static int onCommit(void* self) {
        auto& watch = *static_cast<PictureAtCommit*>(self);
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.seen.emplace_back(Poco::File(watch.final).exists(), Poco::File(watch.final + ".part").exists());
        return 0;
    }
};

// A monitoring pass may read the recognition the moment it commits: its picture must be in place then,
// under its own name, not still on its way.
TEST_F(RecognitionRecorder, ThePictureIsInPlaceWhenTheRecognitionCommits) {
    PictureAtCommit watch;
    watch.final = getImagesFolder() + Platform::kSeparator + "race.jpg";
    sqlite3* database = Poco::Data::SQLite::Utility::dbHandle(server_->session());
    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        sqlite3_commit_hook(database, &PictureAtCommit::onCommit, &watch);
    }
    const auto reply = call("POST", "/api/result_feedback", R"({"sid":"race","id":"1"})").body;
    {
        std::lock_guard<std::mutex> lock(server_->storeMutex());
        sqlite3_commit_hook(database, nullptr, nullptr);
    }
    ASSERT_EQ(reply, kPlain);
    ASSERT_EQ(queued("race").size(), 1u);
    std::lock_guard<std::mutex> lock(watch.mutex);
    ASSERT_FALSE(watch.seen.empty());
    for (const auto& [inPlace, pending] : watch.seen) EXPECT_FALSE(pending && !inPlace) << "committed before the rename";
    EXPECT_TRUE(watch.seen.back().first);
    EXPECT_EQ(readFile(watch.final), kPicture);
}

// The queue's totals count a recording's picture as it commits; a recording without one leaves its
// size to the next storage pass, which looks for an earlier recording's file of the sid.
TEST_F(RecognitionRecorder, TheQueueCountsThePictureARecordingPutInPlace) {
    const auto picturesOf = [this](const std::string& sid) {
        return rows("SELECT picture_bytes FROM recognition_queue WHERE sid = '" + sid + "' ORDER BY id");
    };
    const auto totals = [this] {
        return rows("SELECT recognitions, pictures, picture_bytes FROM recognition_queue_totals");
    };
    ASSERT_EQ(call("POST", "/api/result_feedback", R"({"sid":"sized","id":"1"})").body, kPlain);
    EXPECT_EQ(picturesOf("sized"), std::vector<std::string>{std::to_string(kPicture.size())});
    EXPECT_EQ(totals(), std::vector<std::string>{"1|1|" + std::to_string(kPicture.size())});

    ScriptedReply larger;
    larger.contentType = "image/jpeg";
    larger.body = kPicture + kPicture;
    camera_.on("POST", "/api/get_image", larger);
    ASSERT_EQ(call("POST", "/api/result_feedback", R"({"sid":"sized","id":"1"})").body, kPlain);
    EXPECT_EQ(picturesOf("sized"), (std::vector<std::string>{"0", std::to_string(larger.body.size())}));
    EXPECT_EQ(totals(), std::vector<std::string>{"2|1|" + std::to_string(larger.body.size())});

    camera_.on("POST", "/api/get_image", json(R"({"code":-6103})"));
    ASSERT_EQ(call("POST", "/api/result_feedback", R"({"sid":"sized","id":"1"})").body, kPlain);
    EXPECT_EQ(picturesOf("sized"), (std::vector<std::string>{"0", std::to_string(larger.body.size()), "NULL"}));
    EXPECT_EQ(totals(), std::vector<std::string>{"3|1|" + std::to_string(larger.body.size())});
}

TEST_F(RecognitionRecorder, PicturesLeftPendingByAKilledProcessAreSettledAtStartUp) {
    const std::string folder = getImagesFolder() + Platform::kSeparator;
    exec("INSERT INTO recognition_queue (created_at, updated_at, sid, method_of_selection, position_relevance, "
         "product_code, product_category, product_name, product_weight, response_time_ms) VALUES "
         "(CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'committed', 'unknown', 'top1', 1, '', '', 0, 0)");
    exec("INSERT INTO recognition_queue (created_at, updated_at, sid, method_of_selection, position_relevance, "
         "product_code, product_category, product_name, product_weight, response_time_ms) VALUES "
         "(CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'again', 'unknown', 'top1', 1, '', '', 0, 0)");
    predict("uncommitted", 10, {"1"});
    const struct {
        const char* file;
        const char* afterwards;  // the file the folder holds then, or "" for none
    } cases[] = {
        {"committed.jpg.part", "committed.jpg"},  // an older agent, killed between the commit and the rename
        {"orphan.jpg.part", ""},                  // killed before the commit
        {"again.jpg", "again.jpg"},               // a second recording of a queued sid, cut while writing
        {"again.jpg.part", ""},
        {"uncommitted.jpg", ""},                  // in place, but the power went before the commit
        {"delivered.jpg", "delivered.jpg"},       // a picture in place is none of this
        {"sent.jpg.sending", ""},                 // an upload's second name
        {"notes.part", "notes.part"},             // not a picture
    };
    Poco::File(folder).createDirectories();
    for (const auto& row : cases) writeFile(folder + row.file, std::string("bytes of ") + row.file);

    server_->stop();
    server_ = std::make_unique<Engine::Test::Server>(0, getDatabasePath());

    std::vector<std::string> files;
    Poco::File(folder).list(files);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"again.jpg", "committed.jpg", "delivered.jpg", "notes.part"}));
    for (const auto& row : cases) {
        if (*row.afterwards == '\0') continue;
        EXPECT_EQ(readFile(folder + row.afterwards), std::string("bytes of ") + row.file) << "case: " << row.file;
    }
    EXPECT_TRUE(logContains("Pending pictures at start-up: 1 put in place, 4 removed;"));
}

}  // namespace
}  // namespace quorbal::Testing
