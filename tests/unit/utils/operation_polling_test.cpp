/*
 * Tests the loop that polls a long camera operation until it completes, fails, loses the camera or
 * runs out of attempts, together with the status texts and failure tests it relies on.
 * StatusScript stands in for the camera and hands out prepared replies while counting the
 * requests. Each poll is judged by its result, by the number of requests and by the log lines it
 * adds. Because the log is shared, tests that compare whole lines note the number of messages
 * first and look only at what follows.
 */
#include "operation_polling.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "camera_error.h"
#include "log_reader.h"
#include "operation_status.h"

namespace {

using namespace quorbal::Utils::Errors;
using namespace quorbal::Utils::Models;
using Lines = std::vector<std::string>;

// This code ends a poll at once, unlike other failing codes, which let it go on.
constexpr int kCameraLost = -6103;

// Status replies handed out in order; the last one repeats.
template <class Res>
class StatusScript {
public:
    // The list must not be empty: with no replies, the index calculation below would wrap around
    // and read outside the vector.
    explicit StatusScript(std::vector<std::pair<int, Res>> replies) : replies_(std::move(replies)) {}

    std::pair<int, Res> operator()() {
        // Once the replies run out, the index stays on the last one while the call count keeps
        // rising. With two replies, the third call returns index 1 again.
        const size_t index = calls_ < replies_.size() ? calls_ : replies_.size() - 1;
        ++calls_;
        // A failing status request carries an empty model, as the driver returns it.
        return replies_[index].first == 0 ? replies_[index] : std::pair<int, Res>{replies_[index].first, Res{}};
    }
    size_t calls() const { return calls_; }

private:
    std::vector<std::pair<int, Res>> replies_;
    size_t calls_ = 0;
};

// Returns the messages logged since the caller took the count passed as from. That count must not
// exceed the present number of messages, or the range would be invalid.
Lines newLines(size_t from) {
    const Lines all = quorbal::Testing::logMessages();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// The script is taken by reference so that the caller can read its call count after the poll.
// Status 4 is the one that means completed for an upgrade.
PollResult pollUpgrade(StatusScript<OfflineUpgradeStatusRes>& script, int maxAttempts) {
    // A plain lambda picks its overload, as the task handlers pass one.
    return pollOperationStatus([&script] { return script(); }, 4, isUpgradeFailure, upgradeStatusText,
                               "offline upgrade", maxAttempts, 0);
}

TEST(OperationPollingTest, CompletedAtOnceEndsAfterOneAttempt) {
    StatusScript<OfflineUpgradeStatusRes> script({{0, {"done", 4}}});
    const size_t start = quorbal::Testing::logMessages().size();
    const PollResult result = pollUpgrade(script, 300);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.msg, "done");
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(script.calls(), 1u);
    // Attempts are numbered from 0, so a single request logs attempt #0.
    EXPECT_EQ(newLines(start),
              (Lines{"Checking offline upgrade status (attempt #0)...", "offline upgrade completed successfully"}));
}

TEST(OperationPollingTest, FailureStatusEndsThePollWithItsText) {
    // An export completes at status 3, so the 4 in the second reply is a failure, although 4 means
    // completed for imports and upgrades. The first reply, with status 1, keeps the poll going.
    StatusScript<ExportTemplateStatusRes> exportScript({{0, {"busy", "", 1}}, {0, {"broken", "x.evo", 4}}});
    const size_t start = quorbal::Testing::logMessages().size();
    const ExportPollResult exported =
        pollOperationStatus(std::function<std::pair<int, ExportTemplateStatusRes>()>(std::ref(exportScript)), 3,
                            isExportFailure, exportStatusText, "export template", 300, 0);
    EXPECT_FALSE(exported.ok);
    EXPECT_EQ(exported.msg, "broken");
    EXPECT_EQ(exported.filename, "x.evo");
    EXPECT_EQ(exported.status, 4);
    // Export status 4 has no text of its own, so the log says "unknown" while the poll still ends
    // as failed.
    EXPECT_EQ(newLines(start), (Lines{"Checking export template status (attempt #0)...",
                                      "Checking export template status (attempt #1)...",
                                      "export template failed with status 4: unknown"}));

    StatusScript<ImportTemplateStatusRes> importScript({{0, {"bad", 7}}});
    // Status 7 counts as a failure on the first reply, so this poll ends without another request.
    const PollResult imported =
        pollOperationStatus(std::function<std::pair<int, ImportTemplateStatusRes>()>(std::ref(importScript)), 4,
                            isImportFailure, importStatusText, "import template", 300, 0);
    EXPECT_FALSE(imported.ok);
    EXPECT_EQ(imported.status, 7);
    EXPECT_TRUE(quorbal::Testing::logContains("import template failed with status 7: fail to verify"));
}

TEST(OperationPollingTest, UnknownAndFailedRequestsKeepThePollGoing) {
    // Import statuses 1 and 6 have no text, an HTTP error and a camera error count as running.
    StatusScript<ImportTemplateStatusRes> script(
        {{0, {"a", 1}}, {0, {"b", 6}}, {500, {}}, {-6117, {}}, {0, {"importing", 2}}, {0, {"ok", 4}}});
    // std::function copies what it is given; std::ref makes it call the script itself, so that the
    // call count checked below is the real one. The limit of -1 does not stop the poll before the
    // sixth reply completes it.
    const PollResult result =
        pollOperationStatus(std::function<std::pair<int, ImportTemplateStatusRes>()>(std::ref(script)), 4,
                            isImportFailure, importStatusText, "import template", -1, 0);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.msg, "ok");
    EXPECT_EQ(script.calls(), 6u);
    EXPECT_TRUE(quorbal::Testing::logContains("Checking import template status (attempt #5)..."));
}

TEST(OperationPollingTest, EveryAttemptFailingGivesUpAfterTheLimit) {
    // The first reply is a good reading and the 299 after it repeat the HTTP error, which counts
    // as still running, so only the attempt limit ends this poll.
    StatusScript<OfflineUpgradeStatusRes> script({{0, {"moving", 1}}, {500, {}}});
    const size_t start = quorbal::Testing::logMessages().size();
    const PollResult result = pollUpgrade(script, 300);
    EXPECT_FALSE(result.ok);
    // Running out of attempts does not report the earlier reading: "moving" with status 1 was
    // received, yet the message is empty and the status 0.
    EXPECT_EQ(result.msg, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(script.calls(), 300u);
    const Lines lines = newLines(start);
    // The 300 attempts log one line each, #0 to #299, and the closing message is the 301st, at
    // index 300.
    ASSERT_EQ(lines.size(), 301u);
    EXPECT_EQ(lines[299], "Checking offline upgrade status (attempt #299)...");
    EXPECT_EQ(lines[300], "offline upgrade status check exceeded max attempts (300)");
}

TEST(OperationPollingTest, LostCameraEndsWithTheLastReading) {
    std::vector<std::pair<int, OfflineUpgradeStatusRes>> replies;
    // Nine good readings alternate between statuses 1 and 2. The last has i = 8, which is even, so
    // it reads "step 8" with status 1.
    for (int i = 0; i < 9; ++i) replies.push_back({0, {"step " + std::to_string(i), i % 2 == 0 ? 1 : 2}});
    replies.push_back({kCameraLost, {}});
    StatusScript<OfflineUpgradeStatusRes> script(replies);
    const PollResult result = pollUpgrade(script, 300);
    EXPECT_FALSE(result.ok);
    // Losing the camera keeps the last good reading, in contrast to running out of attempts. The
    // tenth request is the one that reports the loss.
    EXPECT_EQ(result.msg, "step 8");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(script.calls(), 10u);
    // The count is taken before the second script below loses its camera as well.
    EXPECT_EQ(quorbal::Testing::logCount("offline upgrade failed: camera lost"), 1u);

    using Replies = std::vector<std::pair<int, OfflineUpgradeStatusRes>>;
    StatusScript<OfflineUpgradeStatusRes> lostAtOnce(Replies{{kCameraLost, {}}});
    const PollResult first = pollUpgrade(lostAtOnce, 300);
    EXPECT_FALSE(first.ok);
    // With no reading before the loss, the message stays empty and the status 0.
    EXPECT_EQ(first.msg, "");
    EXPECT_EQ(first.status, 0);
}

TEST(OperationStatusTest, TextsAndFailureTests) {
    struct Row {
        const char* name;
        std::string (*text)(int);
        bool (*isFailure)(int);
        int status;
        std::string expectedText;
        bool failure;
    };
    // The text and the failure test are separate: export 4 is "unknown" but fails, while export 2
    // is "unknown" and does not. An unknown text therefore must not be used to decide whether an
    // operation has failed.
    const Row rows[] = {
        {"export none", exportStatusText, isExportFailure, 0, "no export task", false},
        {"export running", exportStatusText, isExportFailure, 1, "in progress", false},
        {"export completed", exportStatusText, isExportFailure, 3, "completed", false},
        {"export 4 fails without a text", exportStatusText, isExportFailure, 4, "unknown", true},
        {"export generate failure", exportStatusText, isExportFailure, 6, "fail to generate", true},
        {"export 2", exportStatusText, isExportFailure, 2, "unknown", false},
        {"import none", importStatusText, isImportFailure, 0, "no import task", false},
        {"import 1", importStatusText, isImportFailure, 1, "unknown", false},
        {"import importing", importStatusText, isImportFailure, 2, "importing", false},
        {"import verifying", importStatusText, isImportFailure, 3, "verifying package integrity", false},
        {"import completed", importStatusText, isImportFailure, 4, "completed", false},
        {"import failed", importStatusText, isImportFailure, 5, "fail to import", true},
        {"import 6", importStatusText, isImportFailure, 6, "unknown", false},
        {"import verify failed", importStatusText, isImportFailure, 7, "fail to verify", true},
        {"upgrade none", upgradeStatusText, isUpgradeFailure, 0, "no upgrade task", false},
        {"upgrade transferring", upgradeStatusText, isUpgradeFailure, 1, "transferring", false},
        {"upgrade upgrading", upgradeStatusText, isUpgradeFailure, 2, "upgrading", false},
        {"upgrade verifying", upgradeStatusText, isUpgradeFailure, 3, "verifying", false},
        {"upgrade completed", upgradeStatusText, isUpgradeFailure, 4, "completed", false},
        {"upgrade failed", upgradeStatusText, isUpgradeFailure, 5, "fail to upgrade", true},
        {"upgrade transfer failed", upgradeStatusText, isUpgradeFailure, 6, "fail to transfer", true},
        {"upgrade verify failed", upgradeStatusText, isUpgradeFailure, 7, "fail to verify", true},
        {"upgrade -1", upgradeStatusText, isUpgradeFailure, -1, "unknown", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.text(row.status), row.expectedText) << "case: " << row.name;
        EXPECT_EQ(row.isFailure(row.status), row.failure) << "case: " << row.name;
    }
}

TEST(OperationStatusTest, CameraErrorTexts) {
    // Codes without a text of their own, including 0 and an HTTP status such as 404, share one
    // fallback. The codes -6203 and -6204 deliberately map to the same text.
    const std::pair<int, std::string> rows[] = {
        {0, "Unrecognized CameraError"},
        {404, "Unrecognized CameraError"},
        {-6204, "Failed to write file"},
        {-6203, "Failed to write file"},
        {-6103, "Camera lost"},
        {-6207, "Network error"},
        {-6144, "App update faild"},
        {-10002, "Monitoring server not available"},
        {-6104, "Unrecognized CameraError"},
    };
    for (const auto& [code, text] : rows) EXPECT_EQ(cameraErrorText(code), text) << "case: " << code;
    EXPECT_EQ(cameraErrorText(static_cast<int>(CameraError::SyncRequestTimedOut)), "Sync request timed out");
}

}  // namespace
