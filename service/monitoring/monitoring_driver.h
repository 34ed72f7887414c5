#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "restclient.h"
#include "service_pace.h"
#include "storage_limits.h"
#include "token_reply.h"
#include "task.h"

namespace quorbal::Engine::Test {
class StoreAccess;
}
namespace quorbal::Utils::Models {
struct RecognitionQueueEntry;
}
namespace quorbal::Engine::REST {
class CallAbort;
}

namespace quorbal::Engine::Sync {

class DeliveryMemory;
class DeviceDataProvider;
class S3ClientProvider;
class ITaskHandlerProvider;

struct MonitoringSettings {
    std::string service_address;
    std::string service_port;
    bool getting_tasks = false;
    bool image_sending = false;
    std::int64_t request_frequency = 0;  // milliseconds between passes
    std::string client_secret;           // secret: never logged
    std::string device_id;
    std::string prediction_data_folder;
};

// How many queued recognitions a pass may deliver, and how much the station keeps meanwhile.
struct DeliverySettings {
    std::int64_t recognitions_per_pass = 1;  // below 1 counts as 1
    Test::StorageLimits limits;
    std::int64_t rejected_max_count = 1000;  // refused recognitions kept; 0 or less: no limit
};

using TaskHandler = std::function<void(Utils::Models::Task&)>;

// Seams of the worker: where "now" comes from for token expiry and holds, where chance comes from for
// the spread of passes, and how long a request may take.
struct MonitoringOptions {
    // 100-nanosecond ticks of the system clock since 1970-01-01 UTC.
    using Clock = std::function<std::int64_t()>;
    Clock clock;  // empty: the system clock
    std::chrono::milliseconds requestTimeout = REST::RestClient::kDefaultTimeout;
    ServicePace::Random random;  // uniform in [0, 1); empty: a seeded generator
};

// The station's client of the cloud monitoring service: a worker thread that keeps a token,
// reports attributes and recognitions, and runs remote tasks.
class MonitoringDriver {
public:
    using Clock = MonitoringOptions::Clock;

    using Options = MonitoringOptions;

    // How long a stop lets a pass in progress end by itself before its call is ended.
    static constexpr std::chrono::seconds kStopGrace{2};

    static std::int64_t systemTicks();

    // `store` holds the recognition queue; null: the worker has no queue to send.
    explicit MonitoringDriver(Test::StoreAccess* store, Options options = {});
    ~MonitoringDriver();
    MonitoringDriver(const MonitoringDriver&) = delete;
    MonitoringDriver& operator=(const MonitoringDriver&) = delete;

    // Stops a running worker, stores the settings, rebuilds the clients and starts the worker when the
    // address is not empty. Throws on a port text that is not a number; no worker runs then.
    void start(const std::string& serviceAddress, const std::string& servicePort, bool gettingTasks,
               bool imageSending, std::int64_t requestFrequency, const std::string& clientSecret,
               const std::string& deviceId, const std::string& predictionDataFolder,
               const std::shared_ptr<S3ClientProvider>& s3ClientProvider,
               const std::shared_ptr<ITaskHandlerProvider>& taskHandlerProvider,
               const std::shared_ptr<DeviceDataProvider>& deviceDataProvider);
    // Used from the next pass on.
    void setDeliverySettings(const DeliverySettings& settings);
    // Lets the login go over plain HTTP to a host off this PC (test rigs). Call before start.
    void allowPlainHttpCredentials(bool allowed);
    // Replaces the worker's own memory with one that the workers replacing it share. Call before start.
    void shareDeliveryMemory(std::shared_ptr<DeliveryMemory> memory);
    // Ends the worker and waits for it. Never call it on the worker itself.
    void stop() noexcept;

    // Has the device attributes posted again on the next pass. Any thread.
    void attributes_update();
    // 0 while an access token is held, else -10002. Any thread.
    int connectionStatus() const;

    // How the worker fares, for people: error texts are those of its log lines, so they hold no secret.
    struct Health {
        bool connected = false;
        std::optional<std::chrono::system_clock::time_point> lastPass;  // a pass that reached the service
        std::string lastError;                                          // empty: none yet
        std::optional<std::chrono::system_clock::time_point> lastErrorAt;
        std::optional<ServicePace::Hold> hold;  // the service asked for a pause until then
        int consecutiveFailures = 0;            // passes in a row that failed: the backoff's exponent
    };
    // Any thread.
    Health health() const;
    // Why the worker fails, shown as its lastError: also what kept it from starting. Any thread.
    void noteFailure(const std::string& text);
    bool developerMode() const { return developer_mode_; }

    // Worker-thread operations, public so that they can be driven one at a time.
    bool authenticate();
    bool refreshTokenIfNeeded();
    void loop();
    void dispatchTask(Utils::Models::Task& task);
    void confirmTask(const Utils::Models::Task& task);
    void rejectTask(const Utils::Models::Task& task, const std::string& reason);
    void reportTaskError(const Utils::Models::Task& task, const std::string& description,
                         const std::string& errorName, const std::string& value);
    void registerTaskHandler(const std::string& type, TaskHandler handler);

    // Catalogue of the service's registry: one request each on the loop client with the current token.
    // Code 0 on the operation's success status, else -6207 with the reply (an empty one when the body
    // text is not a JSON object or the exchange failed). Any thread; never throws.
    using CatalogueResult = std::pair<int, REST::RawResponse>;
    using Params = REST::QueryParams;
    CatalogueResult get_stores_list(const Params& params) const;
    CatalogueResult get_stores_types_list(const Params& params) const;
    CatalogueResult get_stores_departments_list(const Params& params) const;
    CatalogueResult get_stores_regions_list(const Params& params) const;
    CatalogueResult get_devices_models_list(const Params& params) const;
    CatalogueResult create_device_model(const std::string& body, const Params& params) const;
    CatalogueResult get_device_list(const Params& params) const;
    CatalogueResult get_device_info(const std::string& deviceId, const Params& params) const;
    CatalogueResult create_device(const std::string& body, const Params& params) const;
    CatalogueResult get_device_attributes(const std::string& deviceId, const Params& params) const;
    CatalogueResult get_device_attributes_list(const std::string& body, const Params& params) const;
    CatalogueResult update_device_data(const std::string& deviceId, const std::string& body,
                                       const Params& params) const;
    CatalogueResult delete_device(const std::string& deviceId, const Params& params) const;

    // "/api/v1/devices/<id>" (or "/v1/devices/<id>" in developer mode) and the segments.
    std::string devicePath(std::initializer_list<std::string> segments) const;

private:
    struct CatalogueCall;
    CatalogueResult runCatalogue(const CatalogueCall& call, const Params& params) const;

    void initTaskHandlers();
    // Marks the running pass failed and keeps the text for health().
    void noteError(const std::string& text);
    void applyToken();  // token lock held
    void storeTokenReply(const std::string& body);
    std::string tokenPath() const;
    boost::json::object tokenForm(bool withRefreshToken) const;
    // Runs `call` on the loop client (the service client in developer mode), excluded from rebuilds.
    REST::RawResponse onLoopClient(const std::function<REST::RawResponse(const REST::RestClient&)>& call) const;
    REST::RawResponse onMainClient(const std::function<REST::RawResponse(const REST::RestClient&)>& call) const;
    // The worker's own calls: refused before they leave while the service holds them, and their
    // replies kept for the pace of the passes.
    REST::RawResponse paced(bool mainClient, const std::function<REST::RawResponse(const REST::RestClient&)>& call);
    bool held() const;
    // Waits until the next pass is due or until stop; false once the worker should end.
    bool waitInterval(std::unique_lock<std::mutex>& loopLock);
    void sendAttributes(DeviceDataProvider& provider);
    // Drops the oldest stored items beyond the limits, logging and counting what went.
    void enforceStorageLimits();
    std::shared_ptr<DeviceDataProvider> deviceDataProvider() const;
    // True when the pass may go on to the task step.
    bool sendRecognitions();
    // Nothing: the queue is empty or could not be used. Rejected: refused for good and set aside.
    enum class Delivery { Sent, Rejected, NotSent, Nothing };
    Delivery sendOldestRecognition();
    REST::RawResponse postRecognition(const boost::json::value& payload);
    // Moves the refused record out of the queue; false when the store could not be told.
    bool setAside(const Utils::Models::RecognitionQueueEntry& record, const REST::RawResponse& reply);
    // One pass of the loop; each step catches its own failures.
    void runPass();
    // Uploads the record's picture and stores its URL in the record and the queue; the local picture
    // goes once its URL is stored. False when the storage asked to slow down: the record waits.
    bool uploadImage(Utils::Models::RecognitionQueueEntry& record);
    void fetchTask();

    REST::RestClient main_client_;
    REST::RestClient service_client_;
    std::weak_ptr<S3ClientProvider> s3_client_provider_;
    std::weak_ptr<ITaskHandlerProvider> task_handler_provider_;
    std::weak_ptr<DeviceDataProvider> device_data_provider_;  // under device_mutex_: read by any thread
    mutable std::mutex device_mutex_;
    Test::StoreAccess* store_;
    MonitoringSettings settings_;
    DeliverySettings delivery_;
    std::shared_ptr<DeliveryMemory> delivery_memory_;
    TokenState token_;
    std::thread worker_;
    std::future<void> loop_ended_;                 // ready once the worker's loop returned
    std::shared_ptr<REST::CallAbort> call_abort_;  // the worker's calls; both set by start()
    std::atomic<bool> running_{false};
    std::unordered_map<std::string, TaskHandler> task_handlers_;
    std::int64_t token_expiry_ = 0;
    std::atomic<bool> developer_mode_{true};
    std::mutex task_mutex_;
    std::mutex token_mutex_;
    std::mutex loop_mutex_;
    std::condition_variable loop_wake_;
    // Requests from other threads take it shared; token changes and client rebuilds take it exclusive.
    mutable std::shared_mutex clients_mutex_;
    // False until start has built the clients for a service address: the placeholders reach nothing.
    bool clients_ready_ = false;
    bool plain_http_credentials_ = false;
    // Set by start: the service's address may not have the client secret, so no pass calls it.
    std::atomic<bool> credentials_withheld_{false};
    std::atomic<bool> token_held_{false};
    std::atomic<bool> pass_failed_{false};
    mutable std::mutex health_mutex_;
    std::optional<std::chrono::system_clock::time_point> last_pass_;
    std::string last_error_;
    std::optional<std::chrono::system_clock::time_point> last_error_at_;
    Options options_;
    std::unique_ptr<ServicePace> pace_;
};

}  // namespace quorbal::Engine::Sync
