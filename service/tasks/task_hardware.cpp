// The hardware command task: one camera command run as the local API runs it.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <Poco/Base64Decoder.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/LocalDateTime.h>
#include <boost/json/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "agent_utils.h"
#include "camera_commands.h"
#include "data_folders.h"
#include "driver.h"
#include "log_holder.h"
#include "log_text.h"
#include "s3_client_provider.h"
#include "store_access.h"
#include "task_conventions.h"
#include "task_handler_provider.h"

namespace quorbal::Engine::Sync {
namespace {

using Utils::Errors::HardwareException;

constexpr const char* kCommandFailed = "Ошибка при выполнении команды. ";

// A missing member and one of another type fail alike, with Boost.JSON's not_object error. The
// result refers into `data`, so it must not be used after `data` changes or goes away.
const boost::json::object& objectParameter(const boost::json::object& data, const char* name) {
    const boost::json::value* value = data.if_contains(name);
    if (value == nullptr || !value->is_object()) {
        throw boost::system::system_error(boost::json::make_error_code(boost::json::error::not_object));
    }
    return value->get_object();
}

// Standard Base64; throws the decoder's Poco::DataFormatException on anything else.
std::string decodeBase64(const std::string& text) {
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    decoder.exceptions(std::ios::badbit);  // the stream would otherwise swallow the decoder's error
    std::string bytes;
    char chunk[4096];
    // The last read usually fills only part of the chunk and sets failbit, so gcount() is tested
    // as well. For example, 5000 decoded bytes arrive as 4096 and then 904; without the second
    // test those 904 would be lost.
    while (decoder.read(chunk, sizeof(chunk)) || decoder.gcount() > 0) {
        bytes.append(chunk, static_cast<size_t>(decoder.gcount()));
    }
    return bytes;
}

}  // namespace

void TaskHandlerProvider::handleHardware(Utils::Models::Task& task) {
    auto logger = LogHolder::instance().logger();
    stringParameter(task.data, "kind");
    const std::string name = stringParameter(task.data, "cmd");
    const Poco::Dynamic::Var args = Utils::convertJsonBoost2Poco(objectParameter(task.data, "args"));

    auto driver = lockOrFail(driver_instance_, "driver_instance_ expired; cannot exec handleHardware;", kDriverGone);

    if (name == "get_image") {
        const auto [code, bytes] = driver->get_image();
        if (code != 0) throw commandFailure(code, kCommandFailed);
        task.result = {{"url", uploadCameraPhoto(std::string(bytes.begin(), bytes.end()), false)}};
        return;
    }
    const Test::CameraCommand* command = Test::findCameraCommand(name);
    if (command == nullptr) {
        logger->warn("Unknown hardware command: {}", Utils::logText(name));
        throw HardwareException("UNKNOWN_HARDWARE_COMMAND", "");
    }

    // The worker that runs this task posts the attributes again on its next pass.
    const Test::CommandContext context{driver, *store_mutex_, store_->session(), store_->groupCommit(), *config_, [this] {
                                           if (attributes_update_) attributes_update_();
                                       }, false};
    const Poco::JSON::Object::Ptr reply =
        Test::runCameraCommand(*command, *args.extract<Poco::JSON::Object::Ptr>(), context).reply;
    const int code = reply->getValue<int>("code");

    boost::json::object result;
    if (name == "add_item_template" && code == 0) {
        // The camera keeps the template even when its picture cannot be stored.
        Poco::JSON::Object::Ptr data = reply->getObject("data");
        result["url"] = uploadCameraPhoto(data->getValue<std::string>("image"), true);
        data->remove("image");
    }
    const boost::json::value value = Utils::convertJsonPoco2Boost(reply);
    if (code != 0) {
        task.result = value.as_object();
        throw commandFailure(code, kCommandFailed);
    }
    result["value"] = value;
    task.result = std::move(result);
}

// Takes the picture through a temporary file because uploadFile works from a path. The storage is
// locked first, so an expired one fails before anything is decoded or written. `base64` tells
// whether `picture` is text to decode or already the image bytes.
std::string TaskHandlerProvider::uploadCameraPhoto(const std::string& picture, bool base64) {
    auto logger = LogHolder::instance().logger();
    auto storage = s3_client_provider_.lock();
    if (!storage) {
        logger->error("S3ClientProvider expired; cannot upload camera's photo to S3.");
        throw HardwareException("S3_INSTANCE_EXPIRED",
                                "Истекло время жизни ресурса для отправки в файловое хранилище, требуется "
                                "переинициализация");
    }

    std::string bytes = picture;
    if (base64) {
        try {
            bytes = decodeBase64(picture);
        } catch (const Poco::Exception& error) {
            const std::string text = error.displayText();
            logger->error("Failed to decode base64 image: {}", Utils::logText(text));
            throw HardwareException("BASE64_DECODE_FAILED", "Ошибка декодирования base64 изображения: " + text);
        }
    }

    // A fresh owner-only file in the private folder; it is removed however this ends.
    const std::string path =
        createTemporaryFile("sightra_" + Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y%m%d_%H%M%S") + "_",
                            ".jpg");
    // Declared before the stream: locals are destroyed in reverse order, so the stream is closed
    // before the file is removed, also when an exception is thrown.
    FileRemoval removal(path);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (path.empty() || !file) {
        logger->error("Failed to open image file for writing: {}", path);
        throw HardwareException("IMAGE_ACCESS_ERROR", "Не удалось открыть изображение для записи: " + path);
    }
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes to the file; uploadFile opens it by path and could
    // otherwise meet a truncated picture.
    file.close();
    if (!std::filesystem::exists(path)) {
        logger->error("Image file not found: {}", path);
        throw HardwareException("IMAGE_NOT_FOUND", "Изображение не найдено по пути: " + path);
    }

    const std::string deviceId = readDeviceId(*config_, *store_mutex_);
    // The object name carries Unix seconds, unlike the local time in the temporary name: at second
    // 1700000000 the part passed on is "CameraScreens/1700000000.jpeg".
    const std::string key = makeObjectKey(deviceId, "CameraScreens/" + unixSeconds() + ".jpeg");
    std::string url;
    if (!storage->uploadFile(path, key, url)) {
        logger->error("Failed to upload image file to S3: {}", Utils::logText(key));
        throw HardwareException("S3_UPLOAD_FAILED", "Не удалось загрузить изображение на адрес " + key);
    }
    return url;
}

}  // namespace quorbal::Engine::Sync
