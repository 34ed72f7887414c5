#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_server_fixture.h"
#include "log_reader.h"
#include "power_cut_mount.h"
#include "temp_home.h"

namespace quorbal::Testing {
namespace {

constexpr const char* kPlain = R"({"code":0,"data":null})";
const std::string kPicture("\xFF\xD8\xFF\xE0picture\xFF\xD9", 13);

// The recorder with its picture folder on the power-cut file system.
class RecordingOnPowerCutDisk : public CameraServerFixture {
protected:
    void SetUp() override {
        const std::string why = PowerCutMount::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        CameraServerFixture::SetUp();
        ScriptedReply feedback;
        feedback.body = R"({"code":0})";
        camera_.on("POST", "/api/result_feedback", feedback);
        ScriptedReply picture;
        picture.contentType = "image/jpeg";
        picture.body = kPicture;
        camera_.on("POST", "/api/get_image", picture);
        mount_ = std::make_unique<PowerCutMount>();
        folder_ = mount_->path() + "/images";
        ASSERT_EQ(call("POST", "/api/agent/set_config", R"({"product_prediction_data_folder_path":")" + folder_ + R"("})")
                      .body,
                  kPlain);
    }
    void TearDown() override {
        if (server_) CameraServerFixture::TearDown();
        mount_.reset();
    }
    size_t rowsOf(const std::string& table, const std::string& sid) {
        return rows("SELECT id FROM " + table + " WHERE sid = '" + sid + "'").size();
    }

    std::unique_ptr<PowerCutMount> mount_;
    std::string folder_;
};

// An acknowledged recognition's picture, and the new folder it is in, survive the power going right after.
TEST_F(RecordingOnPowerCutDisk, AnAcknowledgedPictureSurvivesAPowerCut) {
    ASSERT_EQ(call("POST", "/api/result_feedback", R"({"sid":"kept","id":"1"})").body, kPlain);
    mount_->cut();
    EXPECT_EQ(readFile(folder_ + "/kept.jpg"), kPicture);
    EXPECT_EQ(listFolder(folder_), std::vector<std::string>{"kept.jpg"});
}

// After a failed sync the system counts the picture's pages clean: trying the sync again would report
// success for bytes that never reached the disk. The recording fails instead, and the till hears it.
TEST_F(RecordingOnPowerCutDisk, AFailedPictureSyncFailsTheRecording) {
    exec("INSERT INTO predictions (created_at, updated_at, sid, response_time_ms, top1) VALUES "
         "(datetime('now'), datetime('now'), 'unsynced', 10, '1')");
    ASSERT_EQ(mount_->command("fail-sync 1"), "fail-sync 1");
    EXPECT_EQ(call("POST", "/api/result_feedback", R"({"sid":"unsynced","id":"1"})").body,
              R"({"code":-6204,"data":null})");
    EXPECT_EQ(rowsOf("recognition_queue", "unsynced"), 0u);
    EXPECT_EQ(rowsOf("predictions", "unsynced"), 1u);
    EXPECT_TRUE(rows("SELECT id FROM prediction_daily").empty());
    EXPECT_TRUE(listFolder(folder_).empty());
    EXPECT_TRUE(logContains("Failed to save image: Failed to write file: " + folder_ +
                            "/unsynced.jpg.part: fsync: Input/output error"));

    // The disk is well again: the till's second try records it.
    EXPECT_EQ(call("POST", "/api/result_feedback", R"({"sid":"unsynced","id":"1"})").body, kPlain);
    EXPECT_EQ(rowsOf("recognition_queue", "unsynced"), 1u);
    mount_->cut();
    EXPECT_EQ(readFile(folder_ + "/unsynced.jpg"), kPicture);
}

}  // namespace
}  // namespace quorbal::Testing
