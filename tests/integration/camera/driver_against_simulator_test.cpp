/*
 * Drives the camera driver over loopback against a simulator running in the same process. The
 * fixture starts the simulator first, since the driver needs its port, and each test gets a fresh
 * pair. The long test is one sequence: ids, a sid, the board name and the package bytes gained in
 * earlier steps feed the later ones, so its steps can't be reordered freely. The short test covers
 * the other direction, where the camera refuses and the driver has to hand back a negative code.
 */
#include <sstream>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "camera-sim/camera_sim_server.h"
#include "camera-sim/sim_packages.h"
#include "driver.h"
#include "log_reader.h"
#include "operation_polling.h"
#include "operation_status.h"

using quorbal::CameraSim::CameraSimServer;
using quorbal::CameraSim::SimOptions;
using quorbal::Engine::Driver::SightraDriver;
namespace Models = quorbal::Utils::Models;
namespace Errors = quorbal::Utils::Errors;

namespace {

class DriverAgainstSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        SimOptions options;
        // Port 0 lets the system choose, so the real number can be asked for only after start().
        options.port = 0;
        options.stepMs = 0;  // operations finish at once
        simulator_ = std::make_unique<CameraSimServer>(options);
        simulator_->start();
        driver_ = std::make_unique<SightraDriver>("127.0.0.1", simulator_->port(), std::chrono::seconds(5));
    }

    // Declared before the driver and so destroyed after it: the driver goes away while its camera
    // still exists.
    std::unique_ptr<CameraSimServer> simulator_;
    std::unique_ptr<SightraDriver> driver_;
};

Models::Bytes bytesOf(const std::string& text) {
    return Models::Bytes(text.begin(), text.end());
}

}  // namespace

// Every member of the driver once, against the stand-in camera: the two speak the same wire format.
TEST_F(DriverAgainstSimulator, EveryMemberSucceeds) {
    const SightraDriver& camera = *driver_;

    const auto items = camera.get_item_list();
    ASSERT_EQ(items.first, 0);
    ASSERT_FALSE(items.second.data.empty());
    const std::string item = items.second.data.front().id;

    const auto added = camera.add_item_template({item});
    ASSERT_EQ(added.first, 0);
    EXPECT_FALSE(added.second.sid.empty());
    EXPECT_FALSE(added.second.image.empty());
    const auto templates = camera.get_item_template_list({item});
    ASSERT_EQ(templates.first, 0);
    EXPECT_NE(std::find(templates.second.data.begin(), templates.second.data.end(), added.second.sid),
              templates.second.data.end());
    EXPECT_EQ(camera.delete_item_template({item, added.second.sid}), 0);

    const auto result = camera.get_result();
    ASSERT_EQ(result.first, 0);
    ASSERT_FALSE(result.second.items.empty());
    // The feedback has to name a sid the camera handed out; the other test shows that an invented
    // one is refused.
    Models::RecognitionInfo feedback;
    feedback.sid = result.second.sid;
    feedback.id = result.second.items.front().id;
    EXPECT_EQ(camera.result_feedback(feedback), 0);
    const auto image = camera.get_image();
    ASSERT_EQ(image.first, 0);
    // The size is asserted before the bytes are indexed. The casts matter too: where char is
    // signed, 0xFF reads as -1 and would not equal 255. FF D8 is how a JPEG starts.
    ASSERT_GT(image.second.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(image.second[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(image.second[1]), 0xD8);

    EXPECT_EQ(camera.set_sync_normal({true, false}), 0);
    EXPECT_EQ(camera.set_sync_master({true, true}), 0);
    EXPECT_EQ(camera.set_sync_slave({true, true, "127.0.0.1", std::string("9000")}), 0);
    EXPECT_EQ(camera.manual_sync(), 0);
    EXPECT_EQ(camera.get_sync_status().first, 0);
    EXPECT_EQ(camera.set_sync_limit({7}), 0);
    const auto limit = camera.get_sync_limit();
    EXPECT_EQ(limit.first, 0);
    EXPECT_EQ(limit.second.limit, 7);
    EXPECT_EQ(camera.set_sold_out_limit({3}), 0);
    EXPECT_EQ(camera.set_predict_speed({"fast"}), 0);
    EXPECT_EQ(camera.set_max_result({4}), 0);
    EXPECT_EQ(camera.set_time({1700000000, 0}), 0);

    Models::SetExtraInfoReq extra;
    extra.store_name = "Shop";
    EXPECT_EQ(camera.set_extra_info(extra), 0);
    const auto extraInfo = camera.get_extra_info();
    EXPECT_EQ(extraInfo.first, 0);
    EXPECT_EQ(extraInfo.second.store_name, std::optional<std::string>("Shop"));

    // Four different numbers, so that swapped fields would show: left must come back as 10 and
    // height as 400.
    EXPECT_EQ(camera.set_calib({10, 20, 300, 400}), 0);
    const auto calib = camera.get_calib();
    EXPECT_EQ(calib.first, 0);
    EXPECT_EQ(calib.second.left, 10);
    EXPECT_EQ(calib.second.height, 400);

    EXPECT_EQ(camera.set_learnmode({1}), 0);
    const auto learn = camera.get_learnmode();
    EXPECT_EQ(learn.first, 0);
    EXPECT_EQ(learn.second.mode, 1);

    const auto info = camera.get_device_info();
    EXPECT_EQ(info.first, 0);
    EXPECT_FALSE(info.second.sn.empty());
    // The 4 comes from set_max_result above, so that call has to stay ahead of this one.
    EXPECT_EQ(info.second.max_result_num, 4);
    const auto board = camera.get_board_info();
    EXPECT_EQ(board.first, 0);
    EXPECT_FALSE(board.second.board.empty());
    EXPECT_EQ(camera.enable_internet_once(), 0);

    // Export, download, wipe and import the package back.
    ASSERT_EQ(camera.export_template({{item}}), 0);
    // export_template only sets the work going. The file name to download is taken from the
    // finished poll, which is why a failure here ends the test.
    const auto exported = Errors::pollOperationStatus(
        [&camera] { return camera.export_template_status(); }, static_cast<int>(Errors::ExportStatus::Completed),
        Errors::isExportFailure, Errors::exportStatusText, "export_template", 100, 0);
    ASSERT_TRUE(exported.ok) << exported.msg;
    std::ostringstream package;
    const auto file = camera.download_template(exported.filename, package);
    ASSERT_EQ(file.first, 0);
    ASSERT_FALSE(package.str().empty());
    // The package is already held in memory, so the item and the templates can be wiped before the
    // import brings them back from those bytes.
    EXPECT_EQ(camera.delete_item({item}), 0);
    EXPECT_EQ(camera.clear_all_template(), 0);
    ASSERT_EQ(camera.import_template({bytesOf(package.str())}), 0);
    const auto imported = Errors::pollOperationStatus(
        [&camera] { return camera.import_template_status(); }, static_cast<int>(Errors::ImportStatus::Completed),
        Errors::isImportFailure, Errors::importStatusText, "import_template", 100, 0);
    EXPECT_TRUE(imported.ok) << imported.msg;

    // The firmware package is built for the board name that the simulator itself reported earlier.
    ASSERT_EQ(camera.offline_upgrade(
                  {bytesOf(quorbal::CameraSim::makeFirmwarePackage(board.second.board, "9.9.9", "image"))}),
              0);
    const auto upgraded = Errors::pollOperationStatus(
        [&camera] { return camera.offline_upgrade_status(); }, static_cast<int>(Errors::UpgradeStatus::Completed),
        Errors::isUpgradeFailure, Errors::upgradeStatusText, "offline_upgrade", 100, 0);
    EXPECT_TRUE(upgraded.ok) << upgraded.msg;

    // Reset and reboot come last, so that they can't disturb the state the steps above rely on.
    EXPECT_EQ(camera.reset_device(), 0);
    EXPECT_EQ(camera.reboot(), 0);
    // Exactly one log line for the single get_result above; a second call in this test would make
    // the count 2.
    EXPECT_EQ(quorbal::Testing::logCount("get_result() called;"), 1u);
}

TEST_F(DriverAgainstSimulator, CameraErrorsReachTheCaller) {
    Models::RecognitionInfo feedback;
    feedback.sid = "never-handed-out";
    feedback.id = "1001";
    EXPECT_LT(driver_->result_feedback(feedback), 0);
    EXPECT_LT(driver_->delete_item_template({"no-such-item", "no-such-sid"}), 0);
}
