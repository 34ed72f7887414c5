/*
 * Calls the recognition backup handlers directly, with no monitoring worker in between. An export
 * goes from the camera through a temporary file to one storage key, and an import goes from a
 * storage key, through a ZIP archive for ".evom", to the camera. Failure cases are tables whose
 * rows restart the camera with scripted failures. They compare the failure raised by the handler
 * with the expected one, then check what was left in storage, in temporary files or on the camera.
 */
#include <algorithm>
#include <sstream>

#include <Poco/Zip/Compress.h>

#include "camera-sim/sim_packages.h"
#include "fake_http_peer.h"
#include "log_reader.h"
#include "task_handler_fixture.h"

namespace quorbal::Testing {
namespace {

const std::string kBackupKey = "QuorbalMonitoring/RecognitionModules/DEV1/Backups/DEV1.evo";
// A fragment without braces, so that a test can append further members such as productCodes before
// closing the object.
const std::string kExport = R"("recognitionType":"templates","extension":"evo")";

// A ZIP archive of the given entries, as the service packs ".evom" files.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Binary mode keeps the bytes unchanged, and the true passed below tells Compress that this
    // stream can seek.
    std::ostringstream out(std::ios::binary);
    Poco::Zip::Compress compress(out, true);
    for (const auto& [name, content] : entries) {
        std::istringstream in(content, std::ios::binary);
        compress.addFile(in, Poco::DateTime(), Poco::Path(name, Poco::Path::PATH_UNIX));
    }
    // Writes the central directory at the end of the archive. Without it the returned bytes would
    // not be a complete ZIP file.
    compress.close();
    return out.str();
}

// Adds a view of what the camera holds. The helpers ask through driver_, so a test has to start a
// camera before using them.
class BackupTaskTest : public TaskHandlerTest {
protected:
    // Keeps the order in which the camera lists its items. The export test relies on it when it
    // compares ids[0] and ids[2] with the package.
    std::vector<std::string> itemIds() const {
        const auto items = driver_->get_item_list();
        std::vector<std::string> ids;
        for (const auto& item : items.second.data) ids.push_back(item.id);
        return ids;
    }

    // Asks for the templates of one item at a time and adds up the sizes, so the cost is one
    // request per item plus one for the list.
    size_t templateCount() const {
        size_t count = 0;
        for (const auto& id : itemIds()) count += driver_->get_item_template_list({id}).second.data.size();
        return count;
    }

    // Two templates for 4601 and one for 4602 make three, the number that the import tests count
    // on.
    std::string templatePackage() const {
        return quorbal::CameraSim::makeTemplatePackage("SIM0000000001", {{"4601", {"s1", "s2"}}, {"4602", {"s3"}}});
    }
};

}  // namespace

TEST_F(BackupTaskTest, ExportAsksForTheStringProductCodesAndStoresTheFile) {
    startCamera();
    const auto ids = itemIds();
    ASSERT_GE(ids.size(), 3u);
    auto provider = makeProvider();
    // The codes mix two strings with the number 7, and only the strings may reach the camera. Item
    // ids[1] is left out, which is why at least three items are required: a handler that ignored
    // the list and exported everything would be noticed.
    auto task = makeTask("download_recognition_backup_file",
                         "{" + kExport + R"(,"productCodes":[")" + ids[0] + R"(",7,")" + ids[2] + R"("]})");

    provider->handleDownloadRecognitionBackupFile(task);

    EXPECT_EQ(task.result.at("url").as_string(), objectUrl(kBackupKey));
    // The file is read back from storage and unpacked, so the check covers what was really stored
    // and not just the reported URL.
    const auto package = quorbal::CameraSim::readTemplatePackage(getObject(kBackupKey));
    ASSERT_TRUE(package.verified);
    std::vector<std::string> exported;
    for (const auto& entry : package.items) exported.push_back(entry.first);
    EXPECT_EQ(exported, (std::vector<std::string>{ids[0], ids[2]}));
    EXPECT_TRUE(logContains("evo-file was uploaded to S3: " + objectUrl(kBackupKey) + ";"));
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(BackupTaskTest, ExportFailures) {
    // failures maps a camera command to the value it should answer with. The two flags come last
    // and have defaults, so a row that needs only wipeFirst still has to spell out deadStorage, as
    // in "false, true".
    struct Row {
        std::string name;
        std::map<std::string, int> failures;
        std::string data;
        Failure expected;
        bool deadStorage = false;
        bool wipeFirst = false;
    };
    const std::string data = "{" + kExport + "}";
    // The rows follow an export from its input to storage. A refused command keeps the camera's
    // code: export_template answering -6213 gives kind "hardware" with code "-6213". A failure
    // seen while polling the status becomes a "runtime" failure without a code, and its message
    // may end right after the colon.
    const std::vector<Row> rows = {
        {"empty data", {}, "{}", {"runtime", "", "Ошибка обработки входных параметров"}},
        {"recognition type missing", {}, R"({"extension":"evo"})", {"system", "", "value is not a string"}},
        {"extension a number", {}, R"({"recognitionType":"t","extension":1})", {"system", "", "value is not a string"}},
        {"export refused", {{"export_template", -6213}}, data,
         {"hardware", "-6213", "Ошибка при выполнении команды: Parameter error"}},
        {"nothing to export", {}, data, {"runtime", "", "Ошибка создания файла на устройстве: no templates to export"},
         false, true},
        {"camera lost while exporting", {{"export_template_status", -6103}}, data,
         {"runtime", "", "Ошибка создания файла на устройстве: "}},
        {"export never finishes", {{"export_template_status", 500}}, data,
         {"runtime", "", "Ошибка создания файла на устройстве: "}},
        {"download fails", {{"download", 404}}, data,
         {"hardware", "-6207", "Ошибка при выполнении команды: Network error"}},
        {"storage down", {}, data,
         {"runtime", "", "Ошибка подключения к файловому хранилищу " + kBackupKey + " и загрузки файла в него"}, true},
    };
    for (const auto& row : rows) {
        startCamera(row.failures);
        // Wiping has to come after startCamera(), because it goes through the driver to the camera
        // of this row.
        if (row.wipeFirst) {
            ASSERT_EQ(driver_->clear_all_template(), 0);
        }
        // Done before makeProvider(), so that the provider is built on the dead storage.
        if (row.deadStorage) useDeadStorage();
        auto provider = makeProvider();
        auto task = makeTask("download_recognition_backup_file", row.data);
        const Failure failure = failureOf([&] { provider->handleDownloadRecognitionBackupFile(task); });
        expectFailure(failure, row.expected, row.name);
        // A failed export must not report a URL, nor leave its temporary file behind.
        EXPECT_TRUE(task.result.empty()) << "case: " << row.name;
        EXPECT_TRUE(temporaryFiles().empty()) << "case: " << row.name;
        // With dead storage there is nothing to read back, so the key is checked only in the other
        // rows.
        if (!row.deadStorage) {
            EXPECT_TRUE(getObject(kBackupKey).empty()) << "case: " << row.name;
        }
        // Puts working storage back for the next row, whichever kind this row used.
        storage_ = makeStorage();
    }
    // Checked once after the loop, because each of these lines comes from particular rows and not
    // from all of them.
    EXPECT_TRUE(logContains("export template status check exceeded max attempts (5)"));
    EXPECT_TRUE(logContains("Error to send export_template command to camera, so make it failed, code=-6213;"));
    EXPECT_TRUE(logContains("Error to send download_template() to camera, or it have error, so make it failed;"));
    EXPECT_TRUE(logContains("Failed to upload evo-file to S3: " + kBackupKey));
}

TEST_F(BackupTaskTest, ImportFromPlainFileAndFromArchive) {
    struct Row {
        std::string name;
        std::string key;
        std::string content;
        std::string logLine;
    };
    const std::string package = templatePackage();
    // Both rows carry the same package, so they must end with the same templates. In the archive a
    // text file comes first, which shows that the handler looks for the ".evo" entry and does not
    // simply take the first one. An empty logLine means that no line is checked.
    const std::vector<Row> rows = {
        {"plain file", "backups/plain.evo", package, ""},
        {"archive", "backups/set.evom", zipOf({{"readme.txt", "not templates"}, {"DEV9.evo", package}}),
         "Importing DEV9.evo from evom archive (size=" + std::to_string(package.size()) + ")"},
    };
    for (const auto& row : rows) {
        startCamera();
        putObject(row.key, row.content);
        auto provider = makeProvider();
        auto task = makeTask("upload_recognition_backup_file",
                             R"({"exportType":"s3","recognitionType":"t","filePath":")" + row.key +
                                 R"(","cleanBeforeInstallation":true})");
        provider->handleUploadRecognitionBackupFile(task);
        EXPECT_TRUE(task.result.empty()) << "case: " << row.name;
        // Wiped first, then the package's three templates.
        EXPECT_EQ(templateCount(), 3u) << "case: " << row.name;
        if (!row.logLine.empty()) {
            EXPECT_TRUE(logContains(row.logLine)) << "case: " << row.name;
        }
    }
    EXPECT_TRUE(logContains("Import recognition backup success, received msg: import completed: 3 templates;"));
    // The size is the length of "not templates", 13, so this is the exact line that would appear
    // if the text file had been imported.
    EXPECT_FALSE(logContains("Importing readme.txt from evom archive (size=13)"));
}

TEST_F(BackupTaskTest, ImportFailures) {
    putObject("backups/good.evo", templatePackage());
    const std::string archive = zipOf({{"DEV9.evo", templatePackage()}});
    // The content is plain text, yet the row below expects a ZIP error: the ".evom" ending alone
    // makes the handler open the file as an archive.
    putObject("backups/not-zip.evom", "this is no archive");
    // A ZIP file keeps its directory at the end, so the first half still begins like an archive
    // but cannot be read as a whole one.
    putObject("backups/truncated.evom", archive.substr(0, archive.size() / 2));
    putObject("backups/no-evo.evom", zipOf({{"readme.txt", "not templates"}}));
    struct Row {
        std::string name;
        std::map<std::string, int> failures;
        std::string data;
        Failure expected;
        // Unchanged compares with the count taken before the call, and Wiped expects zero.
        // NotChecked is for rows that fail after the camera has accepted the import, when the
        // count is no longer fixed by the test.
        enum { Unchanged, Wiped, NotChecked } templates = Unchanged;  // the camera's templates afterwards
    };
    // The extra text lands right after the closing quote of the path, so it has to bring its own
    // leading comma.
    const auto upload = [](const std::string& key, const std::string& extra = "") {
        return R"({"exportType":"s3","recognitionType":"t","filePath":")" + key + "\"" + extra + "}";
    };
    // The two rows with cleanBeforeInstallation show the order of steps. If the wipe is refused,
    // the import is not tried and the templates stay. If the wipe succeeds and the import is then
    // refused with -6140, the wipe is not undone and the camera ends up empty.
    const std::vector<Row> rows = {
        {"empty data", {}, "{}", {"runtime", "", "Ошибка обработки входных параметров"}},
        {"file path missing", {}, R"({"exportType":"s3","recognitionType":"t"})",
         {"system", "", "value is not a string"}},
        {"not s3", {}, R"({"exportType":"ftp","recognitionType":"t","filePath":"backups/good.evo"})",
         {"logic", "", "Неподдерживаемый тип файлового хранилища"}},
        {"object missing", {}, upload("backups/none.evo"),
         {"runtime", "", "Файл не существует: неправильный путь к файлу или нет подключения к Интернету"}},
        {"wipe refused", {{"clear_all_template", -6210}}, upload("backups/good.evo", R"(,"cleanBeforeInstallation":true)"),
         {"hardware", "-6210", "Ошибка при выполнении команды форматирования : Unknown mistake"}},
        {"wiped, then import refused", {{"import_template", -6140}},
         upload("backups/good.evo", R"(,"cleanBeforeInstallation":true)"),
         {"hardware", "-6140", "Ошибка при выполнении команды: File format mismatch"}, Row::Wiped},
        {"not an archive", {}, upload("backups/not-zip.evom"), {"runtime", "", "ZIP Exception: Not a ZIP archive"}},
        // The library's own message, whatever it says.
        {"truncated archive", {}, upload("backups/truncated.evom"), {"runtime", "", ""}},
        {"archive without a template file", {}, upload("backups/no-evo.evom"),
         {"runtime", "", "Ошибка загрузки файла на устройство: package verification failed"}},
        {"camera lost while importing", {{"import_template_status", -6103}}, upload("backups/good.evo"),
         {"runtime", "", "Ошибка загрузки файла на устройство: "}, Row::NotChecked},
        {"import never finishes", {{"import_template_status", 500}}, upload("backups/good.evo"),
         {"runtime", "", "Ошибка загрузки файла на устройство: "}, Row::NotChecked},
    };
    for (const auto& row : rows) {
        startCamera(row.failures);
        // Taken after the restart, since each row has a fresh camera. It must be above zero, or
        // Unchanged and Wiped would both expect 0 and could not be told apart.
        const size_t before = templateCount();
        ASSERT_GT(before, 0u);
        auto provider = makeProvider();
        auto task = makeTask("upload_recognition_backup_file", row.data);
        const Failure failure = failureOf([&] { provider->handleUploadRecognitionBackupFile(task); });
        EXPECT_EQ(failure.kind, row.expected.kind) << "case: " << row.name;
        EXPECT_EQ(failure.code, row.expected.code) << "case: " << row.name;
        // An empty expected message stands for any text that is not empty. The truncated archive
        // needs this, as its wording comes from the library.
        if (row.expected.message.empty()) {
            EXPECT_FALSE(failure.message.empty()) << "case: " << row.name;
        } else {
            EXPECT_EQ(failure.message, row.expected.message) << "case: " << row.name;
        }
        if (row.templates != Row::NotChecked) {
            EXPECT_EQ(templateCount(), row.templates == Row::Wiped ? 0u : before) << "case: " << row.name;
        }
    }
    EXPECT_TRUE(logContains("Error calling clear_all_template(): code=-6210"));
    EXPECT_TRUE(logContains("Error to send import_template() command to camera, so make it failed, code=-6140;"));
}

// The flag is the string "true" and not a boolean. The handler logs this, treats the flag as false
// and goes on with the import, so the task still succeeds.
TEST_F(BackupTaskTest, CleanFlagOfAnotherKindIsLoggedAndMeansNoWipe) {
    startCamera();
    putObject("backups/good.evo", templatePackage());
    const size_t before = templateCount();
    auto provider = makeProvider();
    auto task = makeTask("upload_recognition_backup_file",
                         R"({"exportType":"s3","recognitionType":"t","filePath":"backups/good.evo",)"
                         R"("cleanBeforeInstallation":"true"})");
    provider->handleUploadRecognitionBackupFile(task);
    const std::string logged = "error when get \"cleanBeforeInstallation\", so make it false, exception: value is not boolean";
    const auto lines = logMessages();
    // Only the start and the closing semicolon are compared, because the exception text may
    // continue after the known words. The prefix test comes first, so back() is not called on an
    // empty line.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(logged, 0) == 0 && line.back() == ';';
    }));
    // After a wipe there would be exactly the package's three templates, so more than three means
    // that the camera kept its own.
    EXPECT_GT(templateCount(), 3u);
    EXPECT_GE(templateCount(), before);
}

// A camera whose export ends well but whose file comes back empty; it never asks for an unsafe path.
TEST_F(BackupTaskTest, EmptyExportedFileFailsAndReportedNameStaysOneSegment) {
    FakeHttpPeer camera;
    // Scripts just what the export needs: a finished status naming the file, a download with no
    // body, and a plain success for any other path.
    camera.setDefault([](const RecordedRequest& request) {
        ScriptedReply reply;
        if (request.path == "/api/export_template_status") {
            reply.body = R"({"code":0,"msg":"export completed","filename":"../a b?.evo","status":3})";
        } else if (request.path.rfind("/download/", 0) == 0) {
            reply.contentType = "application/octet-stream";
        } else {
            reply.body = R"({"code":0,"msg":"ok","data":null})";
        }
        return reply;
    });
    // Replaces the driver by hand instead of calling startCamera(), so the handler talks to the
    // scripted peer.
    driver_ = std::make_shared<quorbal::Engine::Driver::SightraDriver>("127.0.0.1", camera.port(),
                                                                       std::chrono::seconds(5));
    auto provider = makeProvider();
    auto task = makeTask("download_recognition_backup_file", "{" + kExport + "}");

    const Failure failure = failureOf([&] { provider->handleDownloadRecognitionBackupFile(task); });

    EXPECT_EQ(failure.kind, "runtime");
    EXPECT_EQ(failure.message, "Полученный .evo файл пуст");
    EXPECT_TRUE(logContains("Error to send download file after export command to camera, so make it failed;"));
    // In the name "../a b?.evo" the slash becomes %2F, the space %20 and the question mark %3F, so
    // the whole name stays one path segment below /download/. As this is the last request, nothing
    // more was asked of the camera after the empty file.
    EXPECT_EQ(camera.lastRequest().uri, "/download/..%2Fa%20b%3F.evo");
    EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace quorbal::Testing
