/*
 * Sets up what a task handler needs, so that a test can run a task and check how it ended. The
 * usual order is startCamera() or useDeadStorage() first, then makeProvider(), which takes the
 * driver and storage as they are at that moment. failureOf() turns the outcome into plain values
 * that expectFailure() compares, and the object helpers put files into the storage and read them
 * back.
 */
#pragma once

// A task handler provider wired to a server of its own, the camera simulator and s3rver.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "camera-sim/camera_sim_server.h"
#include "data_folders.h"
#include "driver.h"
#include "s3_client_provider.h"
#include "s3rver_process.h"
#include "server.h"
#include "task_handler_provider.h"
#include "temp_home.h"

namespace quorbal::Testing {

// How a handler ended: kind is "none", "hardware", "system" (a JSON kind error), "logic" or "runtime".
struct Failure {
    std::string kind;
    std::string code;  // of a HardwareException
    std::string message;
};

// The order of the clauses matters: boost's system_error derives from std::runtime_error and would
// be reported as "runtime" if that clause came first. An exception of none of these types passes
// through to the test.
inline Failure failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const Utils::Errors::HardwareException& error) {
        return {"hardware", error.code(), error.what()};
    } catch (const boost::system::system_error& error) {
        // Takes the text of the code alone, since what() may add more around it.
        return {"system", "", error.code().message()};
    } catch (const std::logic_error& error) {
        return {"logic", "", error.what()};
    } catch (const std::runtime_error& error) {
        return {"runtime", "", error.what()};
    }
    return {"none", "", ""};
}

inline void expectFailure(const Failure& actual, const Failure& expected, const std::string& name) {
    EXPECT_EQ(actual.kind, expected.kind) << "case: " << name;
    EXPECT_EQ(actual.code, expected.code) << "case: " << name;
    EXPECT_EQ(actual.message, expected.message) << "case: " << name;
}

// The data must be the text of a JSON object; parse and as_object throw for anything else.
inline Utils::Models::Task makeTask(const std::string& type, const std::string& data) {
    Utils::Models::Task task;
    task.id = "7";
    task.type = type;
    task.data = boost::json::parse(data).as_object();
    return task;
}

class TaskHandlerTest : public ::testing::Test {
protected:
    static constexpr const char* kDeviceId = "DEV1";

    void SetUp() override {
        // Constructed but never started here: the handlers need its configuration and lock, not
        // its routes.
        server_ = std::make_unique<Engine::Test::Server>(0, getDatabasePath());
        {
            // The configuration is shared with the server, so even the set-up changes it under the
            // lock.
            std::lock_guard<std::mutex> lock(server_->storeMutex());
            server_->config()["quorbal_monitoring_device_id"] = std::string(kDeviceId);
        }
        s3rver_ = std::make_unique<S3rverProcess>();
        // Comes after the process, whose endpoint and bucket it asks for.
        storage_ = makeStorage();
        scratch_ = makeScratchFolder("task-handler");
    }

    void TearDown() override { removeTree(scratch_); }

    static Engine::Sync::S3ClientOptions quickClient() {
        Engine::Sync::S3ClientOptions options;
        options.connectTimeout = std::chrono::milliseconds(500);
        options.requestTimeout = std::chrono::milliseconds(2000);
        // Retries follow each other without a pause, so a test of a failing storage does not sit
        // through waits.
        options.backoff = [](int) {};
        return options;
    }

    std::shared_ptr<Engine::Sync::S3ClientProvider> makeStorage() const {
        return std::make_shared<Engine::Sync::S3ClientProvider>(s3rver_->endpoint(), s3rver_->bucket(),
                                                                S3rverProcess::kAccessKey, S3rverProcess::kSecretKey,
                                                                std::chrono::milliseconds(1), quickClient());
    }

    // A simulator whose operations finish at once, with the given faults.
    void startCamera(std::map<std::string, int> failures = {}, bool lost = false) {
        CameraSim::SimOptions options;
        options.port = 0;
        options.stepMs = 0;
        options.failures = std::move(failures);
        options.lost = lost;
        camera_ = std::make_unique<CameraSim::CameraSimServer>(options);
        camera_->start();
        // The simulator chooses its port in start(), so the driver can be made only afterwards.
        driver_ = std::make_shared<Engine::Driver::SightraDriver>("127.0.0.1", camera_->port(),
                                                                  std::chrono::seconds(5));
    }

    // A storage nobody listens on: every upload and download fails.
    void useDeadStorage() {
        // For a failing task, call this before makeProvider(); a provider made earlier keeps the
        // working storage. The helpers that read and write objects use the same member and fail
        // from then on.
        storage_ = std::make_shared<Engine::Sync::S3ClientProvider>("http://127.0.0.1:1", "develop", "a", "b",
                                                                    std::chrono::milliseconds(1), quickClient());
    }

    // Five status questions one millisecond apart stand for the five minutes.
    std::unique_ptr<Engine::Sync::TaskHandlerProvider> makeProvider(std::function<void()> onConfigChanged = {}) {
        return std::make_unique<Engine::Sync::TaskHandlerProvider>(
            storage_, &server_->config(), driver_, &server_->storeMutex(), server_.get(),
            std::move(onConfigChanged), Engine::Sync::StatusPolling{5, 1});
    }

    // Each call writes over the same scratch file, which is only the source of the upload.
    void putObject(const std::string& key, const std::string& content) {
        const std::string path = scratch_ + "/upload";
        writeFile(path, content);
        std::string url;
        ASSERT_TRUE(storage_->uploadFile(path, key, url)) << key;
    }

    std::string getObject(const std::string& key) {
        const auto bytes = storage_->GetObjectData(key);
        return std::string(bytes.begin(), bytes.end());
    }

    // The bucket is part of the path, not of the host name: the key a/b.jpg gives
    // endpoint/bucket/a/b.jpg.
    std::string objectUrl(const std::string& key) const {
        return s3rver_->endpoint() + "/" + s3rver_->bucket() + "/" + key;
    }

    // What is left in the private temporary folder.
    static std::vector<std::string> temporaryFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(getTemporaryFolder())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Members are destroyed from the last to the first: the driver goes before its camera, the
    // storage client before its process, and the server last.
    std::unique_ptr<Engine::Test::Server> server_;
    std::unique_ptr<S3rverProcess> s3rver_;
    std::shared_ptr<Engine::Sync::S3ClientProvider> storage_;
    std::unique_ptr<CameraSim::CameraSimServer> camera_;
    std::shared_ptr<Engine::Driver::SightraDriver> driver_;
    std::string scratch_;
};

}  // namespace quorbal::Testing
