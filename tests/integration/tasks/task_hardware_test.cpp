/*
 * Runs exec_command tasks through handleHardware and checks what ends up in the task result. Plain
 * commands put the camera's code and data under "value", pictures are uploaded to storage and
 * leave a "url", and errors are thrown as failures. The camera driver and the storage belong to
 * the fixture, so they have to be set up before a provider is made.
 */
#include <boost/json/serialize.hpp>

#include "fake_http_peer.h"
#include "log_reader.h"
#include "recognition_records.h"
#include "task_handler_fixture.h"

namespace quorbal::Testing {
namespace {

const std::string kScreens = "QuorbalMonitoring/RecognitionModules/DEV1/CameraScreens/";

// args is inserted as raw JSON, not as a string, so it must be a valid value by itself.
// command("reboot") gives {"kind":"camera","cmd":"reboot","args":{}}.
std::string command(const std::string& cmd, const std::string& args = "{}") {
    return R"({"kind":"camera","cmd":")" + cmd + R"(","args":)" + args + "}";
}

class HardwareTaskTest : public TaskHandlerTest {
protected:
    // Each call makes a new provider, but the camera behind driver_ stays the same, so what one
    // command sets a later one can read. A failure leaves as an exception and the task is lost
    // with it; tests of failures call the handler themselves.
    quorbal::Utils::Models::Task run(const std::string& data) {
        auto provider = makeProvider();
        auto task = makeTask("exec_command", data);
        provider->handleHardware(task);
        return task;
    }

    // The object key behind a photo URL, checked to be a camera screen named by Unix seconds.
    std::string screenKey(const std::string& url) {
        const std::string prefix = objectUrl(kScreens);
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        // 5 is the length of ".jpeg", so the name needs at least one more character.
        EXPECT_GT(url.size(), prefix.size() + 5);
        const std::string name = url.substr(prefix.size());
        // The first character that is no digit must be the dot of the extension: in
        // "1700000000.jpeg", 15 characters long, it is at index 10 = 15 - 5.
        EXPECT_EQ(name.find_first_not_of("0123456789"), name.size() - 5) << name;
        EXPECT_EQ(name.substr(name.size() - 5), ".jpeg");
        // Cuts off only the storage part of the URL; the key for getObject keeps the kScreens
        // folder.
        return url.substr(objectUrl("").size());
    }
};

// Boost.JSON writes keys in the order they were inserted and adds no spaces, so the expected
// strings must match in key order too.
std::string text(const boost::json::value& value) {
    return boost::json::serialize(value);
}

}  // namespace

TEST_F(HardwareTaskTest, CommandsReplyAsTheLocalRoutes) {
    startCamera();
    struct Row {
        std::string name;
        std::string data;
        std::string result;  // compact JSON; empty: only "value"."code" 0 is checked
    };
    const std::vector<Row> rows = {
        {"reboot", command("reboot"), R"({"value":{"code":0,"data":null}})"},
        {"set_sync_limit", command("set_sync_limit", R"({"limit":5})"), R"({"value":{"code":0,"data":null}})"},
        {"get_sync_limit", command("get_sync_limit"), ""},
        {"get_item_list", command("get_item_list"), ""},
        {"get_calib", command("get_calib"), ""},
    };
    // All rows talk to one camera, so the limit set in the second row is still there for the check
    // after the loop.
    for (const auto& row : rows) {
        const auto task = run(row.data);
        if (row.result.empty()) {
            // One member means that "value" stands alone, with no "url" beside it.
            EXPECT_EQ(task.result.size(), 1u) << "case: " << row.name;
            EXPECT_EQ(task.result.at("value").at("code").as_int64(), 0) << "case: " << row.name;
        } else {
            EXPECT_EQ(text(task.result), row.result) << "case: " << row.name;
        }
    }
    EXPECT_EQ(run(command("get_sync_limit")).result.at("value").at("data").at("limit").as_int64(), 5);
}

TEST_F(HardwareTaskTest, RecognitionAndFeedbackAreRecordedAsLocally) {
    startCamera();
    const auto result = run(command("get_result")).result.at("value");
    // Stops the test on an error code, before sid and id are read out of the data.
    ASSERT_EQ(result.at("code").as_int64(), 0);
    const std::string sid(result.at("data").at("sid").as_string());
    const std::string id(result.at("data").at("items").at(0).at("id").as_string());

    const auto feedback = run(command("result_feedback", R"({"sid":")" + sid + R"(","id":")" + id + R"("})"));

    EXPECT_EQ(feedback.result.at("value").at("code").as_int64(), 0);
    // Held to the end of the test while the server's session is read, so both commands have to be
    // finished before it.
    std::lock_guard<std::mutex> lock(server_->storeMutex());
    // The test made a single recognition, so the oldest queued one should carry its sid.
    const auto queued = quorbal::Engine::Test::selectOldestRecognition(server_->session());
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(queued->sid, sid);
}

TEST_F(HardwareTaskTest, PicturesGoToStorageAsCameraScreens) {
    startCamera();
    const auto image = run(command("get_image"));
    // A plain picture gives only the "url", without the "value" that add_item_template returns as
    // well.
    ASSERT_EQ(image.result.size(), 1u);
    const std::string picture = getObject(screenKey(std::string(image.result.at("url").as_string())));
    ASSERT_GT(picture.size(), 2u);
    // FF D8 are the two bytes every JPEG starts with.
    EXPECT_EQ(picture.substr(0, 2), "\xFF\xD8");

    // Asks the camera for an item it already has, as the template must belong to a known id.
    const std::string item = driver_->get_item_list().second.data.at(0).id;
    const auto added = run(command("add_item_template", R"({"id":")" + item + R"("})"));
    const std::string photo = getObject(screenKey(std::string(added.result.at("url").as_string())));
    EXPECT_EQ(photo.substr(0, 2), "\xFF\xD8");
    const auto& data = added.result.at("value").at("data").as_object();
    // The picture is taken out of the reply once it is in storage; the rest of the data, such as
    // sid, stays.
    EXPECT_FALSE(data.contains("image"));
    const std::string sid(data.at("sid").as_string());
    // Asks the camera itself, so the sid in the reply is proved to be a template it now holds.
    const auto templates = driver_->get_item_template_list({item}).second.data;
    EXPECT_NE(std::find(templates.begin(), templates.end(), sid), templates.end());
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(HardwareTaskTest, Failures) {
    struct Row {
        std::string name;
        std::string data;
        std::map<std::string, int> failures;
        Failure expected;
        std::string result;  // compact JSON of the task result
        bool lost = false;
    };
    const std::string failed = "Ошибка при выполнении команды. ";
    // Bad input and unknown commands leave the result empty. A refused plain command puts code and
    // data at the top level, not under "value", while a failed picture command leaves nothing.
    // offline_upgrade is unknown here because upgrades go through the upload_update_file task.
    const std::vector<Row> rows = {
        {"kind missing", R"({"cmd":"reboot","args":{}})", {}, {"system", "", "value is not a string"}, "{}"},
        {"args not an object", R"({"kind":"k","cmd":"reboot","args":[]})", {}, {"system", "", "value is not an object"},
         "{}"},
        {"unknown command", command("reboot_now"), {}, {"hardware", "UNKNOWN_HARDWARE_COMMAND", ""}, "{}"},
        {"upgrade is not a command here", command("offline_upgrade"), {}, {"hardware", "UNKNOWN_HARDWARE_COMMAND", ""},
         "{}"},
        {"argument missing", command("delete_item"), {}, {"hardware", "-6200", failed + "Json parsing failed"},
         R"({"code":-6200,"data":null})"},
        {"camera refuses", command("reboot"), {{"reboot", -6134}}, {"hardware", "-6134", failed + "Reject reset while updating"},
         R"({"code":-6134,"data":null})"},
        {"camera down, picture", command("get_image"), {}, {"hardware", "-6103", failed + "Camera lost"}, "{}", true},
    };
    for (const auto& row : rows) {
        startCamera(row.failures, row.lost);
        auto provider = makeProvider();
        auto task = makeTask("exec_command", row.data);
        // Not done through run(): the exception would discard the task, and its result is compared
        // below.
        const Failure failure = failureOf([&] { provider->handleHardware(task); });
        expectFailure(failure, row.expected, row.name);
        EXPECT_EQ(text(task.result), row.result) << "case: " << row.name;
    }
    EXPECT_TRUE(logContains("Unknown hardware command: reboot_now"));
}

// Breaks the photo path at four points in turn: a picture that cannot be decoded, storage
// released, storage that cannot be reached, and a released driver. Each step changes fixture
// members that the next one starts from, so the order matters.
TEST_F(HardwareTaskTest, PhotoFailures) {
    // A camera whose new template comes with a picture that is no Base64.
    FakeHttpPeer camera;
    // No route is set, so this responder answers every request; other paths get a plain success.
    camera.setDefault([](const RecordedRequest& request) {
        ScriptedReply reply;
        reply.body = request.path == "/api/add_item_template"
                         ? R"({"code":0,"msg":"ok","data":{"sid":"s1","image":"@@ no base64 @@"}})"
                         : R"({"code":0,"msg":"ok","data":null})";
        return reply;
    });
    // Put in place before makeProvider, so the provider talks to the fake peer instead of the
    // simulator.
    driver_ = std::make_shared<quorbal::Engine::Driver::SightraDriver>("127.0.0.1", camera.port(),
                                                                       std::chrono::seconds(5));
    {
        auto provider = makeProvider();
        auto task = makeTask("exec_command", command("add_item_template", R"({"id":"4601"})"));
        const Failure failure = failureOf([&] { provider->handleHardware(task); });
        EXPECT_EQ(failure.code, "BASE64_DECODE_FAILED");
        EXPECT_EQ(failure.message, "Ошибка декодирования base64 изображения: Bad data format");
        // The last request is still the template one, so the failure arose while handling its
        // reply and nothing more was sent to the camera.
        EXPECT_EQ(camera.lastRequest().path, "/api/add_item_template");
    }

    startCamera();
    {
        auto provider = makeProvider();
        // Released after the provider was made: the handler has to notice the loss when it
        // uploads, not when it is built.
        storage_.reset();
        auto task = makeTask("exec_command", command("get_image"));
        const Failure failure = failureOf([&] { provider->handleHardware(task); });
        EXPECT_EQ(failure.code, "S3_INSTANCE_EXPIRED");
        EXPECT_EQ(failure.message,
                  "Истекло время жизни ресурса для отправки в файловое хранилище, требуется переинициализация");
        EXPECT_TRUE(logContains("S3ClientProvider expired; cannot upload camera's photo to S3."));
    }
    useDeadStorage();
    auto provider = makeProvider();
    auto task = makeTask("exec_command", command("get_image"));
    const Failure failure = failureOf([&] { provider->handleHardware(task); });
    EXPECT_EQ(failure.code, "S3_UPLOAD_FAILED");
    const std::string prefix = "Не удалось загрузить изображение на адрес " + kScreens;
    EXPECT_EQ(failure.message.rfind(prefix, 0), 0u) << failure.message;
    // prefix ends with kScreens, so the difference of the two lengths is the index where the
    // object key starts. Both are byte counts, so the Cyrillic text before the key does not shift
    // it.
    EXPECT_TRUE(logContains("Failed to upload image file to S3: " + failure.message.substr(prefix.size() - kScreens.size())));
    EXPECT_TRUE(task.result.empty());
    // The picture's temporary file has to go even when the upload fails.
    EXPECT_TRUE(temporaryFiles().empty());

    // The provider from the step above is used again and must not keep the driver alive, or the
    // reboot would still reach the camera.
    driver_.reset();
    auto orphan = makeTask("exec_command", command("reboot"));
    const Failure gone = failureOf([&] { provider->handleHardware(orphan); });
    EXPECT_EQ(gone.message, "Внутренняя ошибка работы с устройством");
    EXPECT_TRUE(logContains("driver_instance_ expired; cannot exec handleHardware;"));
}

}  // namespace quorbal::Testing
