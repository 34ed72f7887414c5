/*
 * Runs upload_update_file tasks against a simulated camera. A test puts firmware packages into
 * object storage, starts the camera, makes a provider and calls handleUploadUpdateFile. The
 * outcome is then read from several places: the version the device reports, the thrown failure,
 * the task result and the log.
 */
#include "camera-sim/sim_packages.h"
#include "log_reader.h"
#include "task_handler_fixture.h"

namespace quorbal::Testing {
namespace {

const std::string kBoard = "SIM-BOARD-A1";  // the simulator's board, on firmware 1.8.0

// The arguments are pasted in without JSON escaping, so they must hold no quotes or backslashes.
// update("a", "ftp") gives {"exportType":"ftp","filePath":"a","isDowngrade":false}.
std::string update(const std::string& key, const std::string& exportType = "s3") {
    return R"({"exportType":")" + exportType + R"(","filePath":")" + key + R"(","isDowngrade":false})";
}

}  // namespace

TEST_F(TaskHandlerTest, FirmwarePackageIsInstalled) {
    startCamera();
    putObject("firmware/1.9.0.bin", quorbal::CameraSim::makeFirmwarePackage(kBoard, "1.9.0", "image bytes"));
    auto provider = makeProvider();
    auto task = makeTask("upload_update_file", update("firmware/1.9.0.bin"));

    provider->handleUploadUpdateFile(task);

    EXPECT_TRUE(task.result.empty());
    EXPECT_TRUE(logContains("Offline upgrade completed: upgrade completed: firmware 1.9.0"));
    EXPECT_EQ(driver_->get_device_info().second.firmware, "1.9.0");
}

TEST_F(TaskHandlerTest, FirmwareFailures) {
    putObject("firmware/same.bin", quorbal::CameraSim::makeFirmwarePackage(kBoard, "1.8.0", "image"));
    // The version is newer than the camera's, so only the board name can be the ground for
    // refusal.
    putObject("firmware/other-board.bin", quorbal::CameraSim::makeFirmwarePackage("OTHER-B2", "2.0.0", "image"));
    putObject("firmware/good.bin", quorbal::CameraSim::makeFirmwarePackage(kBoard, "1.9.0", "image"));
    struct Row {
        std::string name;
        std::map<std::string, int> failures;
        std::string data;
        Failure expected;
    };
    const std::string missingKey = "Файл не существует: неправильный путь к файлу или нет подключения к сети Интернет";
    // An absent or non-boolean isDowngrade is expected as "system", while an empty object is
    // "runtime". The "not s3" row names a key that was never stored, so the storage type has to be
    // judged before the object is looked up.
    const std::vector<Row> rows = {
        {"empty data", {}, "{}", {"runtime", "", "Ошибка обработки входных параметров"}},
        {"downgrade flag missing", {}, R"({"exportType":"s3","filePath":"firmware/good.bin"})",
         {"system", "", "value is not boolean"}},
        {"downgrade flag a string", {}, R"({"exportType":"s3","filePath":"firmware/good.bin","isDowngrade":"no"})",
         {"system", "", "value is not boolean"}},
        {"not s3", {}, update("a", "ftp"), {"logic", "", "Неподдерживаемый тип файлового хранилища"}},
        {"package missing", {}, update("firmware/none.bin"), {"runtime", "", missingKey}},
        {"already the latest", {}, update("firmware/same.bin"),
         {"hardware", "-6131", "Ошибка при выполнении команды: The device is already the latest version"}},
        {"built for another board", {}, update("firmware/other-board.bin"),
         {"runtime", "", "Ошибка загрузки файла на устройство: firmware is built for board OTHER-B2"}},
        {"camera lost while upgrading", {{"offline_upgrade_status", -6103}}, update("firmware/good.bin"),
         {"runtime", "", "Ошибка загрузки файла на устройство: "}},
        {"upgrade never finishes", {{"offline_upgrade_status", 500}}, update("firmware/good.bin"),
         {"runtime", "", "Ошибка загрузки файла на устройство: "}},
    };
    for (const auto& row : rows) {
        startCamera(row.failures);
        auto provider = makeProvider();
        auto task = makeTask("upload_update_file", row.data);
        // The task is captured by reference, so its result can still be checked after the handler
        // has thrown.
        const Failure failure = failureOf([&] { provider->handleUploadUpdateFile(task); });
        expectFailure(failure, row.expected, row.name);
        EXPECT_TRUE(task.result.empty()) << "case: " << row.name;
    }
    // These lines come from different rows, so they are checked after the loop. The last two rows
    // expect the same failure text; the line about 5 attempts shows that the status polling ran
    // out.
    EXPECT_TRUE(logContains("Unable to handle upload update file with export type=ftp, so task will be canceled;"));
    EXPECT_TRUE(logContains("handleUploadUpdateFile: incoming data empty or file not found in S3: firmware/none.bin"));
    EXPECT_TRUE(logContains("Error to send offline_upgrade() command to camera, so make it failed, code=-6131;"));
    EXPECT_TRUE(logContains("offline upgrade status check exceeded max attempts (5)"));
}

}  // namespace quorbal::Testing
