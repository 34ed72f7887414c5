#include "s3_client_provider.h"

#include <filesystem>
#include <iostream>
#include <thread>

#include <spdlog/spdlog.h>

#include "log_holder.h"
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
    session_->client = std::make_unique<S3Client>(S3Credentials{login, password}, address, std::move(clientOptions));
}

S3ClientProvider::~S3ClientProvider() = default;

bool S3ClientProvider::putObject(const std::string& localPath, const std::string& objectKey) {
    std::error_code ignored;
    if (!std::filesystem::exists(std::filesystem::symlink_status(localPath, ignored))) return false;
    // A link put in the file's place could send any file of this user to the storage.
    std::string refusal;
    const auto file = Platform::openReadNoFollow(localPath, refusal);
    if (!file) {
        logger_->error("PutObject refused {}: {}", localPath, refusal);
        return false;
    }
    const S3PutOutcome outcome = session_->client->putObject(session_->bucket, objectKey, *file);
    if (!outcome.ok) {
        std::cerr << "PutObject failed: " << outcome.error.name << " - " << outcome.error.message << std::endl;
        return false;
    }
    return true;
}

bool S3ClientProvider::uploadFile(const std::string& localPath, const std::string& objectKey, std::string& url) {
    for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
        try {
            if (putObject(localPath, objectKey)) {
                url = makeObjectUrl(session_->address, session_->bucket, objectKey);
                logger_->info("Success download file in S3. URL: {};", url);
                std::error_code error;
                std::filesystem::remove(localPath, error);
                if (error || std::filesystem::exists(localPath, error))
                    logger_->warn("Can't delete local file: {};", localPath);
                return true;
            }
            logger_->error("S3 PutObject failed: bucket={}, key={}, path={}", bucket_, objectKey, localPath);
            logger_->warn("Attempt {}: can't upload file in S3 (key={});", attempt, objectKey);
        } catch (const std::exception& e) {
            logger_->error("Exception uploadFile: {}", e.what());
        }
        std::this_thread::sleep_for(retry_pause_);
    }
    logger_->error("uploadFile: all {} attempts out, object key={};", kUploadAttempts, objectKey);
    return false;
}

std::vector<char> S3ClientProvider::GetObjectData(const std::string& objectKey) {
    try {
        S3GetOutcome outcome = session_->client->getObject(session_->bucket, objectKey);
        if (outcome.ok) return std::move(outcome.bytes);
        logger_->error("GetObjectData failed: {} - {}", outcome.error.name, outcome.error.message);
    } catch (const std::exception& e) {
        // The client reports failures as outcomes; this only guards against the unexpected (memory).
        logger_->error("GetObjectData failed: {} - {}", "Exception", e.what());
    }
    return {};
}

}  // namespace quorbal::Engine::Sync
