// The recognition backup tasks: templates from the camera to the file storage and back.
#include <filesystem>
#include <fstream>
#include <optional>

#include <Poco/Exception.h>
#include <spdlog/spdlog.h>

#include "agent_utils.h"
#include "archive_reader.h"
#include "driver.h"
#include "operation_polling.h"
#include "operation_status.h"
#include "s3_client_provider.h"
#include "log_holder.h"
#include "log_text.h"
#include "task_conventions.h"
#include "task_handler_provider.h"
#include "uri_text.h"

namespace quorbal::Engine::Sync {
namespace {

namespace Errors = Utils::Errors;
namespace Models = Utils::Models;

// Shared by the export, download and import commands; clearing the templates has a text of its
// own.
constexpr const char* kCommandFailed = "Ошибка при выполнении команды: ";

// The string elements of "productCodes", in order; anything else there means no list.
std::vector<std::string> productCodes(const boost::json::object& data) {
    std::vector<std::string> ids;
    const boost::json::value* codes = data.if_contains("productCodes");
    if (codes == nullptr || !codes->is_array()) return ids;
    for (const auto& code : codes->get_array()) {
        // Elements of another type are skipped without failing the task: ["a", 7, "b"] gives "a"
        // and "b".
        if (code.is_string()) ids.emplace_back(code.get_string());
    }
    return ids;
}

// The template file to import: the fetched bytes, or from an ".evom" archive its last entry named ".evo".
// The archive's other entries are checked and dropped as they are read, never all held at once.
Models::Bytes importContent(const std::string& filePath, Models::Bytes fetched) {
    // The name decides, not the content: "x/b.evom" is read as an archive, while "x/b.evo" is
    // returned as fetched.
    if (filePath.find(".evom") == std::string::npos) return fetched;
    std::optional<Utils::ArchiveEntry> entry;
    try {
        entry = Utils::lastArchiveEntry(fetched, ".evo");
    } catch (const Poco::Exception& error) {
        // what() of a Poco exception gives only the name of its kind; displayText() adds the
        // message, which would be lost to a handler that knows only std::exception.
        throw std::runtime_error(error.displayText());
    }
    // An archive without a matching entry is no error here: the fetched bytes go on unchanged.
    if (!entry) return fetched;
    LogHolder::instance().logger()->info("Importing {} from evom archive (size={})", Utils::logText(entry->name),
                                         entry->bytes.size());
    // A member of a local object is not moved by a plain return, so without std::move the whole
    // template would be copied.
    return std::move(entry->bytes);
}

}  // namespace

// Has the camera export its templates to a file, waits for that, fetches the file to disk and
// uploads it to the storage. Each stage throws on failure, and the URL is written to the result
// last, so a task that has one went through all of them.
void TaskHandlerProvider::handleDownloadRecognitionBackupFile(Utils::Models::Task& task) {
    auto logger = LogHolder::instance().logger();
    requireParameters(task);
    // Both values are read and dropped; nothing further down depends on them.
    stringParameter(task.data, "recognitionType");
    stringParameter(task.data, "extension");
    // A missing list does not fail the task: the request then carries an empty one.
    Models::ExportTemplateReq request{productCodes(task.data)};

    auto driver = lockOrFail(driver_instance_,
                             "driver_instance_ expired; cannot download recognition file from camera;", kDriverGone);
    if (const int code = driver->export_template(request); code != 0) {
        logger->error("Error to send export_template command to camera, so make it failed, code={};", code);
        throw commandFailure(code, kCommandFailed);
    }
    // A code of 0 from the command does not mean that the file exists yet. The status calls tell
    // when it does and bring its name in poll.filename, which the download needs; polling_ bounds
    // the number of attempts and sets the interval between them.
    const auto poll = Errors::pollOperationStatus([&driver] { return driver->export_template_status(); }, 3,
                                                  Errors::isExportFailure, Errors::exportStatusText,
                                                  "export template", polling_.maxAttempts, polling_.intervalMs);
    if (!poll.ok) throw std::runtime_error("Ошибка создания файла на устройстве: " + poll.msg);

    // The file goes straight to a private temporary file; it is removed however this ends.
    const std::string path = createTemporaryOrFail("backup_", ".evo", "Writing temporary evo-file to: {}",
                                                   "Unable to open evo-file to write: {}");
    // Declared before the stream and therefore destroyed after it: when something below throws,
    // the file is closed first and then removed.
    FileRemoval removal(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        logger->error("Unable to open evo-file to write: {}", path);
        throw std::runtime_error(kFileUnusable);
    }
    // The name comes from the camera and becomes a single segment of a request path, so characters
    // with a meaning in a path have to be encoded.
    auto [downloadCode, file] = driver->download_template(REST::encodePathSegment(poll.filename), out);
    // Closing flushes the last buffered bytes. It has to come before the out.fail() check, which
    // would otherwise miss a failure in that flush, and before the upload, which reads the file by
    // its path.
    out.close();
    if (downloadCode != 0) {
        logger->error("Error to send download_template() to camera, or it have error, so make it failed;");
        throw commandFailure(downloadCode, kCommandFailed);
    }
    // A download can report success and still bring nothing; without this check an empty file
    // would be uploaded as the backup.
    if (file.bodyBytes == 0) {
        logger->error("Error to send download file after export command to camera, so make it failed;");
        throw std::runtime_error("Полученный .evo файл пуст");
    }
    // The stream keeps its failed state, so one check after closing covers every write of the
    // download, for instance on a full disk.
    if (out.fail()) {
        logger->error("Unable to open evo-file to write: {}", path);
        throw std::runtime_error(kFileUnusable);
    }

    const std::string deviceId = readDeviceId(*config_, *store_mutex_);
    auto storage = lockOrFail(s3_client_provider_, "S3ClientProvider expired; cannot upload evo-file to S3;",
                              kStorageGone);

    // The name depends on the device alone: for the id "cam7" it is "Backups/cam7.evo", with no
    // date or counter in it.
    const std::string key = makeObjectKey(deviceId, "Backups/" + deviceId + ".evo");
    const std::string url = uploadOrFail(*storage, path, key, "evo-file");
    logger->info("evo-file was uploaded to S3: {};", Utils::logText(url));
    // Removed here as well as by the guard, because here a failure counts: the task then fails
    // although the upload succeeded, and its result gets no URL.
    try {
        std::filesystem::remove(path);
        logger->info("Temporary evo-file removed: {}", path);
    } catch (const std::exception& error) {
        logger->warn("Failed to delete temporary evo-file {}: {}", path, error.what());
        throw std::runtime_error("Ошибка удаления временного файла");
    }
    task.result["url"] = url;
}

// Checks the parameters, clears the camera's templates if asked to, fetches the backup from the
// storage, unpacks it where needed and has the camera import it. Nothing is put into the result:
// returning without an exception is the success.
void TaskHandlerProvider::handleUploadRecognitionBackupFile(Utils::Models::Task& task) {
    auto logger = LogHolder::instance().logger();
    logger->info("handleUploadRecognitionBackupFile()");
    requireParameters(task);
    auto driver = lockOrFail(driver_instance_,
                             "driver_instance_ expired; cannot upload recognition file from camera;", kDriverGone);

    const std::string exportType = stringParameter(task.data, "exportType");
    stringParameter(task.data, "recognitionType");
    const std::string filePath = stringParameter(task.data, "filePath");
    // Checked before the camera is sent anything, so an unsupported storage changes nothing there.
    // The exception is a std::logic_error, unlike the std::runtime_error for a missing file or a
    // failed import, and the log speaks of a canceled task rather than a failed one.
    if (exportType != "s3") {
        logger->error("Unable to handle upload recognition backup file with export type={}, so task will be canceled;",
                      Utils::logText(exportType));
        throw std::logic_error(kUnsupportedStorage);
    }

    // Clearing is done only on a readable "true". If the parameter is absent, or reading it
    // throws, the flag stays false and the templates on the camera are kept.
    bool cleanFirst = false;
    if (task.data.contains("cleanBeforeInstallation")) {
        try {
            cleanFirst = boolParameter(task.data, "cleanBeforeInstallation");
        } catch (const std::exception& error) {
            logger->info("error when get \"cleanBeforeInstallation\", so make it false, exception: {};",
                         Utils::logText(error.what()));
        }
    }
    if (cleanFirst) {
        auto camera = lockOrFail(driver_instance_, "Driver instance is expired and cleanup was requested.",
                                 kDriverGone);
        // A failed clearing ends the task, so the import does not run on top of templates that
        // were meant to go.
        if (const int code = camera->clear_all_template(); code != 0) {
            logger->error("Error calling clear_all_template(): code={}", code);
            throw commandFailure(code, "Ошибка при выполнении команды форматирования : ");
        }
    }

    auto storage = lockOrFail(s3_client_provider_,
                              "S3ClientProvider expired; cannot download recognition backup file from S3;",
                              kStorageGone);
    Models::Bytes fetched = storage->GetObjectData(filePath);
    // An empty answer stands for a missing object as well as an empty one, so the message names
    // the path and the connection as possible causes.
    if (fetched.empty()) {
        logger->error("handleUploadRecognitionBackupFile: incoming data empty or file not found in S3: {}",
                      Utils::logText(filePath));
        throw std::runtime_error("Файл не существует: неправильный путь к файлу или нет подключения к Интернету");
    }
    // The bytes are moved through importContent() into the request, which saves a copy of the
    // whole backup; `fetched` must not be used after this.
    Models::ImportTemplateReq request{importContent(filePath, std::move(fetched))};

    if (const int code = driver->import_template(request); code != 0) {
        logger->error("Error to send import_template() command to camera, so make it failed, code={};", code);
        throw commandFailure(code, kCommandFailed);
    }
    // As with the export, the command only starts the work; whether the templates were taken shows
    // in the status, so poll.ok decides the task.
    const auto poll = Errors::pollOperationStatus([&driver] { return driver->import_template_status(); }, 4,
                                                  Errors::isImportFailure, Errors::importStatusText,
                                                  "import template", polling_.maxAttempts, polling_.intervalMs);
    if (!poll.ok) throw std::runtime_error("Ошибка загрузки файла на устройство: " + poll.msg);
    logger->info("Import recognition backup success, received msg: {};", Utils::logText(poll.msg));
}

}  // namespace quorbal::Engine::Sync
