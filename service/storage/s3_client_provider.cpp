/*
 * Moves files between the local disk and an S3-compatible store through one client made at
 * construction. An upload goes from uploadFile to upload, which repeats putObject until the file
 * is stored, then builds the URL and removes the local copy; a download is a single request
 * without a loop here. If the client can't be made, the reason is kept as text, and both
 * directions test for the client before using it. Storage failures reach the caller as return
 * values, with the details in the log.
 */
#include "s3_client_provider.h"

#include <filesystem>
#include <iostream>
#include <thread>

#include <Poco/Exception.h>
#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "log_text.h"
#include "platform.h"

namespace quorbal::Engine::Sync {

std::string makeObjectUrl(const std::string& address, const std::string& bucket, const std::string& key) {
    const size_t end = address.find_last_not_of("/.");
    const std::string base = end == std::string::npos ? std::string() : address.substr(0, end + 1);
    return base + "/" + bucket + "/" + key;
}

S3ClientProvider::S3ClientProvider(const std::string& address, const std::string& bucket, const std::string& login,
                                   const std::string& password, std::chrono::milliseconds retryPause,
                                   S3ClientOptions clientOptions)
    : session_(std::make_unique<S3Session>()),
      bucket_(bucket),
      logger_(LogHolder::instance().logger()),
      retry_pause_(retryPause) {
    session_->address = address;
    session_->bucket = bucket;
    session_->login = login;
    session_->password = password;
    try {
        session_->client =
            std::make_unique<S3Client>(S3Credentials{login, password}, address, std::move(clientOptions));
    } catch (const Poco::Exception& error) {
        // Poco's what() gives only the kind of exception, while displayText() adds its message.
        // Poco::Exception derives from std::exception, so this handler has to come first.
        unusable_ = error.displayText();
    } catch (const std::exception& error) {
        unusable_ = error.what();
    }
    // The null client marks the failure, not the text, because an exception may carry an empty
    // message.
    if (!session_->client) {
        // The rest of monitoring does not depend on the storage: only transfers fail.
        if (unusable_.empty()) unusable_ = "unusable storage address";
        logger_->error("S3ClientProvider() exception: {};", Utils::logText(unusable_));
    }
}

S3ClientProvider::~S3ClientProvider() = default;

// One attempt; the caller must have checked that the client exists. A missing or refused local
// file returns false without touching `failure`, so only an answer from the client fills it.
bool S3ClientProvider::putObject(const std::string& localPath, const std::string& objectKey, S3Error& failure) {
    std::error_code ignored;
    // symlink_status looks at the link itself, so a link with no target still counts as present
    // and is left to the opening step below.
    if (!std::filesystem::exists(std::filesystem::symlink_status(localPath, ignored))) return false;
    // A link put in the file's place could send any file of this user to the storage.
    std::string refusal;
    const auto file = Platform::openReadNoFollow(localPath, refusal);
    if (!file) {
        logger_->error("PutObject refused {}: {}", localPath, refusal);
        return false;
    }
    // The file is opened anew on each call, so a repeated attempt reads it from the start and not
    // from where the last one stopped.
    const S3PutOutcome outcome = session_->client->putObject(session_->bucket, objectKey, *file);
    if (!outcome.ok) {
        failure = outcome.error;
        std::cerr << "PutObject failed: " << outcome.error.name << " - " << outcome.error.message << std::endl;
        return false;
    }
    return true;
}

// Gives upload() an error object to write to, so that callers may pass none. `failure` is written
// only when the upload fails, and stays at its defaults (httpStatus 0) if the last attempt failed
// before the client answered; `url` is set only on success.
bool S3ClientProvider::uploadFile(const std::string& localPath, const std::string& objectKey, std::string& url,
                                  S3Error* failure) {
    S3Error last;
    const bool stored = upload(localPath, objectKey, url, last);
    if (!stored && failure != nullptr) *failure = last;
    return stored;
}

bool S3ClientProvider::upload(const std::string& localPath, const std::string& objectKey, std::string& url,
                              S3Error& failure) {
    if (!session_->client) {
        logger_->error("uploadFile: file storage not usable ({}), object key={};", Utils::logText(unusable_),
                       Utils::logText(objectKey));
        return false;
    }
    for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
        // Cleared for each round, so an attempt that fails locally or throws doesn't report the
        // error of the one before.
        failure = S3Error{};
        try {
            if (putObject(localPath, objectKey, failure)) {
                url = makeObjectUrl(session_->address, session_->bucket, objectKey);
                logger_->info("Success download file in S3. URL: {};", Utils::logText(url));
                std::error_code error;
                // The overloads with an error code don't throw. An exception here would land in
                // the catch below and start another attempt for an object already stored; a file
                // that can't be deleted only earns a warning.
                std::filesystem::remove(localPath, error);
                if (error || std::filesystem::exists(localPath, error))
                    logger_->warn("Can't delete local file: {};", Utils::logText(localPath));
                return true;
            }
            logger_->error("S3 PutObject failed: bucket={}, key={}, path={}", Utils::logText(bucket_), Utils::logText(objectKey),
                           Utils::logText(localPath));
            logger_->warn("Attempt {}: can't upload file in S3 (key={});", attempt, Utils::logText(objectKey));
            // The storage sheds load: trying again at once would only add to it.
            if (failure.httpStatus == 503) return false;
        } catch (const std::exception& e) {
            logger_->error("Exception uploadFile: {}", Utils::logText(e.what()));
        }
        // Blocks the calling thread after each failed round, the last included: five rounds at the
        // default 300 ms wait 1.5 s in all. A missing local file goes through the same rounds.
        std::this_thread::sleep_for(retry_pause_);
    }
    logger_->error("uploadFile: all {} attempts out, object key={};", kUploadAttempts, Utils::logText(objectKey));
    return false;
}

// An object of zero bytes also comes back as an empty vector; only a failure writes an error line.
std::vector<char> S3ClientProvider::GetObjectData(const std::string& objectKey) {
    if (!session_->client) {
        logger_->error("GetObjectData failed: {} - {}", "InvalidStorageAddress", Utils::logText(unusable_));
        return {};
    }
    try {
        S3GetOutcome outcome = session_->client->getObject(session_->bucket, objectKey);
        // A member of a local isn't moved implicitly on return; without std::move the whole object
        // would be copied.
        if (outcome.ok) return std::move(outcome.bytes);
        logger_->error("GetObjectData failed: {} - {}", Utils::logText(outcome.error.name), Utils::logText(outcome.error.message));
    } catch (const std::exception& e) {
        // The client reports failures as outcomes; this only guards against the unexpected (memory).
        logger_->error("GetObjectData failed: {} - {}", "Exception", Utils::logText(e.what()));
    }
    return {};
}

}  // namespace quorbal::Engine::Sync
