/*
 * Runs the agent's local HTTP server around one database and one set of camera and monitoring
 * objects. The constructor binds the port, opens the store, loads the configuration and sets up
 * monitoring; start() then opens the front door. A request enters through the gate into
 * HandleSession, which admits it, times it and gives it to dispatch. The session and configuration
 * are shared under store_mutex_, the replaceable components under components_mutex_. Teardown
 * stops the front door, closes the gate and then stops the worker, so that nothing still uses the
 * members being destroyed.
 */
#include "server.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <memory>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <spdlog/spdlog.h>

#include "agent_migrations.h"
#include "build_constants.h"
#include "config_key.h"
#include "data_folders.h"
#include "database.h"
#include "database_salvage.h"
#include "delivery_memory.h"
#include "local_reply.h"
#include "agent_utils.h"
#include "client_tls_context.h"
#include "config_readers.h"
#include "log_holder.h"
#include "log_text.h"
#include "device_data_provider.h"
#include "migration_runner.h"
#include "monitoring_driver.h"
#include "pending_pictures.h"
#include "platform.h"
#include "request_body.h"
#include "request_gate.h"
#include "s3_client_provider.h"
#include "seed_defaults.h"
#include "seed_values.h"
#include "setting_guard.h"
#include "set_aside_files.h"
#include "task_handler_provider.h"
#include "ui_refusal.h"
#include "ui_route.h"
#include "wal_checkpointer.h"

namespace quorbal::Engine::Test {
namespace {

using Gate = RequestGate<Server>;

// The reply goes out before the console lines are written. The signature is the caller's own
// function name, printed as a prefix.
void replyNotFound(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                   const char* signature) {
    sendNotFound(response);
    // Escaped and cut like the log's lines: what a client sends must not drive the terminal.
    std::cout << "[" << signature << "] Received request for endpoint: " << Utils::logTextCut(request.getURI()) << "\n";
    std::cout << "[" << signature << "] Content-Type: "
              << (request.getContentType().empty() ? std::string("not specified")
                                                   : Utils::logTextCut(request.getContentType()))
              << std::endl;
}

// The reply has failed already; what the client still sends is of no use.
void discardQuietly(RequestBody& body) {
    try {
        body.discard();
    } catch (...) {
        // the connection closes after the reply anyway
    }
}

// Copies the server's timings into the front door's own settings; one limit is derived here.
FrontDoorSettings frontDoorSettings(const ServerTimings& timings) {
    FrontDoorSettings settings;
    settings.limits.requestDeadline = timings.requestDeadline;
    settings.limits.headDeadline = timings.headDeadline;
    settings.limits.replyDeadline = timings.replyDeadline;
    settings.limits.perPeer = timings.connectionsPerPeer;
    settings.limits.perRemotePeer = timings.connectionsPerRemotePeer;
    // What is left after the reserve for this PC. Remote connections are limited to that number,
    // so they cannot take up all the request threads.
    settings.limits.remoteConnections = FrontDoor::kRequestThreads - FrontDoor::kReservedForThisPc;
    settings.stopGrace = timings.stopGrace;
    settings.refusalPeriod = timings.refusalLogPeriod;
    return settings;
}

// The seeds of a new database: the build's values, overridden by the station's seed file and environment.
SeedValues stationSeeds() {
    auto logger = LogHolder::instance().logger();
    const char* fileOverride = std::getenv("SIGHTRA_SEED_FILE");
    // The environment variable wins over the build's choice. It is compared with null first,
    // because building a std::string from a null pointer is undefined.
    const std::string file = fileOverride != nullptr  ? std::string(fileOverride)
                             : READ_STATION_SEED_FILE ? Platform::stationSeedFile()
                                                      : std::string();
    // An unset variable gives nullopt and one set to nothing gives an empty string, so the
    // resolver can tell the two apart.
    const SeedSources sources{file, [](const std::string& name) -> std::optional<std::string> {
                                  const char* value = std::getenv(name.c_str());
                                  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
                              }};
    const ResolvedSeeds seeds = resolveSeeds(buildSeeds(seedCameraAddress(OS_NAME, SEED_CAMERA_ADDRESS)), sources);
    for (const auto& warning : seeds.warnings) logger->warn("Seed file {}: {};", file, warning);
    // Names only: the storage login is a credential.
    std::string keys;
    // Builds a list such as "a, b" from the key names; with no seeds from the station the line
    // below logs nothing.
    for (const auto& key : seeds.fromStation) keys += (keys.empty() ? "" : ", ") + key;
    if (!keys.empty()) logger->info("Seeded from the station: {};", keys);
    return seeds.values;
}

constexpr char kNoSuchPage[] = "The station's page has no file at this address.";

// Turns the socket library's error into PortUnavailable, so whoever builds the server can tell a
// port that cannot be bound from other failures.
Poco::Net::ServerSocket bindLocalPort(std::uint16_t port) {
    try {
        return bindListeningSocket(port);
    } catch (const Poco::Exception& error) {
        throw PortUnavailable(error.displayText());
    }
}

std::string keyPath() {
    return getAppDataFolder() + "config.key";
}

// The credential cipher. A store in memory comes up without one where no key file can be made: its
// credentials count as unset, and nothing can be saved there anyway.
ConfigCipher storeCipher(Poco::Data::Session& session, bool lasting) {
    // For a lasting store a failure is passed on to the caller: carrying on without the key would
    // leave its saved credentials unreadable.
    if (lasting) return openConfigCipher(session, keyPath());
    try {
        return openConfigCipher(session, keyPath());
    } catch (const std::exception& error) {
        LogHolder::instance().logger()->warn("No configuration key for the store in memory: {};", error.what());
        return ConfigCipher();
    }
}

// Handed to openAgentStore, which runs it on the session before this server owns it.
void migrateAgentStore(Poco::Data::Session& session, bool lasting) {
    // The constructor does not share the session yet: migrations run without the store lock.
    MigrationRunner migrations(session);
    // Seeds and cipher are passed as functions, not as results, so neither is worked out at this
    // point. The flag is captured by value and stays valid after this call.
    addAgentMigrations(migrations, getImagesFolder(), stationSeeds,
                       [lasting](Poco::Data::Session& migrated) { return storeCipher(migrated, lasting); });
    migrations.run();
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here,
// so store_ must be declared before session_, which is built from it. The body then goes from
// cipher to configuration to monitoring, each needing the one before. The front door is created
// here but serves nothing until start().
Server::Server(std::uint16_t port, const std::string& databasePath, ServerTimings timings)
    : port_(port),
      socket_(bindLocalPort(port)),
      database_path_(databasePath),
      store_(openAgentStore(databasePath, migrateAgentStore)),
      session_(store_.session),
      started_(std::chrono::steady_clock::now()),
      camera_waiters_(timings.cameraWaiters),
      timings_(timings),
      gate_(std::make_shared<RequestGate<Server>>(this)),
      delivery_memory_(std::make_shared<Sync::DeliveryMemory>()) {
    auto logger = LogHolder::instance().logger();
    if (port_ < 1024)
        logger->warn("server port 1024<, server might fail by non-root launch, current port: {};", port_);

    logger->info("Saved images location: {};", getImagesFolder());
    // Only now can the table tell whether values were encrypted under a key file that has gone.
    cipher_ = storeCipher(session_, !store_.recordingOff);
    // Damage can be noticed by group commits, by the checkpointer and by a request; all of them
    // end in storeDamaged, which acts on the first report alone.
    group_commit_.onDamage([this](const std::string& reason) { storeDamaged(reason); });
    // A store in memory gets no checkpointer. The pointer then stays null, which the destructor
    // allows for.
    if (!store_.recordingOff) {
        checkpointer_ = std::make_unique<WalCheckpointer>(database_path_, session_, store_mutex_);
        // Installed before start(), so that damage found in the very first run has somewhere to
        // go.
        checkpointer_->onDamage([this](const std::string& reason) { storeDamaged(reason); });
        checkpointer_->start();
    }

    // Holds a share of the gate instead of a pointer to the server: a call that comes late still
    // finds a live gate, gets null from it and returns false.
    auto serve = [gate = gate_](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        Server* server = gate->enter();
        if (server == nullptr) return false;
        // Used as a scope guard: its deleter calls leave() and frees nothing. It runs even when
        // HandleSession throws; an entry without its leave() would keep the destructor waiting.
        const std::unique_ptr<Gate, void (*)(Gate*)> inside(gate.get(), [](Gate* entered) { entered->leave(); });
        server->HandleSession(request, response);
        return true;
    };
    front_door_ = std::make_unique<FrontDoor>(socket_, frontDoorSettings(timings_), std::move(serve));
    // The port is ours, so no other agent of this user runs: what the temporary folder holds was left
    // by one that ended without cleaning up.
    if (const std::size_t leftovers = emptyTemporaryFolder(); leftovers > 0)
        logger->info("Removed {} leftover entries from the temporary folder;", leftovers);

    {
        // The checkpointer already shares the session, so loading needs the lock. The block ends
        // before the calls below, which pass the same mutex to the configuration readers; a
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(store_mutex_);
        config_ = loadConfiguration(session_, cipher_);
    }
    applyLogCap();
    // Comes before monitoring, so leftovers are settled before a worker starts sending.
    settleStorage();

    // Reports its own errors instead of throwing them, so the server still comes up when
    // monitoring cannot.
    initMonitoring();
    logger->info("Monitoring class started;");
}

// The order matters. No new requests come in once the front door has stopped, and the closed gate
// also turns away a late rebuild callback, which could otherwise install a fresh worker after the
// old one was removed.
Server::~Server() {
    stop();
    // Requests still running use this object: wait for them before members go away.
    gate_->close();
    // The worker uses the session and the store lock, which are destroyed before it otherwise.
    replaceMonitoringDriver(nullptr);
    // Null for a store in memory. It works on the session and the store lock, so it has to end
    // while both still exist.
    if (checkpointer_) checkpointer_->stop();
    std::lock_guard<std::mutex> lock(components_mutex_);
    device_data_provider_.reset();
    task_handler_provider_.reset();
    s3_client_provider_.reset();
}

// Logs a Poco error and throws it on, so the owner learns that nothing is being served.
void Server::start() {
    try {
        front_door_->start();
    } catch (const Poco::Exception& error) {
        LogHolder::instance().logger()->error("Failed to start server: {};", error.displayText());
        throw;
    }
    LogHolder::instance().logger()->info("Server started on port {};", port_);
}

// The destructor calls this too, so after an explicit stop the front door is asked to stop a
// second time.
void Server::stop() {
    front_door_->stop();
    LogHolder::instance().logger()->info("Server stopped;");
}

// Deals with what the last run left: first it finishes or removes pending pictures, then it drops
// the oldest entries above the limits. A failure is logged as a warning and start-up goes on.
void Server::settleStorage() {
    auto logger = LogHolder::instance().logger();
    try {
        const std::string folder = readConfigText(config_, store_mutex_, kImagesFolderKey);
        {
            // Held for the recovery alone. The calls after this block are given the mutex itself,
            // so it must be free by then.
            std::lock_guard<std::mutex> lock(store_mutex_);
            const PendingPictureRecovery recovery = recoverPendingPictures(session_, folder);
            if (recovery.published + recovery.removed > 0)
                logger->info("Pending pictures at start-up: {} put in place, {} removed;", recovery.published,
                             recovery.removed);
        }
        const StorageDrops drops = enforceStorageLimits(session_, store_mutex_, folder, readStorageLimits());
        storage_counters_.add(drops);
        if (drops.any()) {
            logger->warn("Storage limits reached at start-up: dropped {} oldest pictures ({} bytes) and {} oldest "
                         "queued recognitions;",
                         drops.pictures, drops.picture_bytes, drops.recognitions);
        }
    } catch (const std::exception& error) {
        logger->warn("Stored recognitions not settled at start-up: {};", error.what());
    }
}

StorageLimits Server::readStorageLimits() {
    StorageLimits limits;
    limits.max_queued_recognitions = readConfigInt64(config_, store_mutex_, "recognition_queue_max_count");
    // The setting is in megabytes and the limit in bytes: 500 becomes 524288000. A setting of 4096
    // gives 4294967296, which no longer fits in 32 bits, so the product must stay 64 bits wide.
    limits.max_picture_bytes = readConfigInt64(config_, store_mutex_, "recognition_images_max_mb") * 1024 * 1024;
    return limits;
}

// Builds the camera driver, storage client, task handler and device provider in the order they
// depend on each other, and starts the worker last. Used at start-up and again by reinit(). An
// exception ends the set-up where it occurs: what was installed earlier stays, and the failure
// goes to the log and the worker's status.
void Server::initMonitoring() {
    auto logger = LogHolder::instance().logger();
    logger->info("initMonitoring() called;");
    // Keeps two rebuilds from interleaving. It is separate from components_mutex_, which is taken
    // just for each swap, so readers of the components do not wait for a whole rebuild.
    std::lock_guard<std::mutex> initLock(init_mutex_);
    try {
        // Installed before any setting is read, so a failure below has a worker to be noted on.
        // Installing it also stops the previous one.
        auto worker = std::make_shared<Sync::MonitoringDriver>(this);
        // The memory belongs to the server and is shared with each new worker, so it survives a
        // rebuild.
        worker->shareDeliveryMemory(delivery_memory_);
        replaceMonitoringDriver(worker);

        // Settings are read into locals first and published under components_mutex_ afterwards, so
        // the store lock is not taken while that one is held.
        const std::string host = readConfigText(config_, store_mutex_, "device_ip");
        const auto port = static_cast<std::uint16_t>(
            Utils::parseDecimalInt(readConfigText(config_, store_mutex_, "device_port")));
        {
            std::lock_guard<std::mutex> lock(components_mutex_);
            camera_host_ = host;
            camera_port_ = port;
        }
        logger->info("Init camera connection {}:{};", Utils::logText(host), port);
        auto driver = std::make_shared<Driver::SightraDriver>(host, port, REST::RestClient::kDefaultTimeout,
                                                              readCameraRequestTimeout());
        {
            // The camera driver is in place before the monitoring settings are checked, so an
            // error in those still leaves the camera usable.
            std::lock_guard<std::mutex> lock(components_mutex_);
            driver_ = driver;
        }

        requireConfigKeys(config_, store_mutex_,
                          {"monitoring_service_type", "monitoring_service_address", "monitoring_service_port",
                           "monitoring_getting_tasks", "recognition_image_sending_enable",
                           "monitoring_request_frequency", "quorbal_monitoring_client_secret"});
        // Read only so that a missing or mistyped value fails the start-up.
        readConfigText(config_, store_mutex_, "monitoring_service_type");
        const std::string address = readConfigText(config_, store_mutex_, "monitoring_service_address");
        const std::string servicePort = readConfigText(config_, store_mutex_, "monitoring_service_port");
        const bool gettingTasks = readConfigBool(config_, store_mutex_, "monitoring_getting_tasks");
        const bool imageSending = readConfigBool(config_, store_mutex_, "recognition_image_sending_enable");
        std::int64_t frequency = readConfigInt64(config_, store_mutex_, "monitoring_request_frequency");
        const std::int64_t shortestPass = timings_.shortestMonitoringPass.count();
        // The configured pause can be raised but not lowered: with a shortest pass of 1000 ms, a
        // setting of 200 runs every 1000 ms and one of 5000 is kept.
        if (frequency < shortestPass) {
            logger->warn("monitoring_request_frequency {} ms is below {} ms: passes run every {} ms;", frequency,
                         shortestPass, shortestPass);
            frequency = shortestPass;
        }
        const std::string secret = readConfigText(config_, store_mutex_, "quorbal_monitoring_client_secret");
        const std::string deviceId = readConfigText(config_, store_mutex_, "quorbal_monitoring_device_id");
        const std::string imagesFolder = readConfigText(config_, store_mutex_, kImagesFolderKey);
        Sync::DeliverySettings delivery;
        delivery.recognitions_per_pass = readConfigInt64(config_, store_mutex_, "monitoring_recognitions_per_pass");
        delivery.limits = readStorageLimits();
        delivery.rejected_max_count = readConfigInt64(config_, store_mutex_, "rejected_recognitions_max_count");
        const std::string storageAddress = readConfigText(config_, store_mutex_, "file_storage_service_address");
        const std::string bucket = readConfigText(config_, store_mutex_, "file_storage_service_bucket");
        const std::string login = readConfigText(config_, store_mutex_, "file_storage_service_login");
        const std::string password = readConfigText(config_, store_mutex_, "file_storage_service_password");
        // Read once and given to both the storage client and the worker, so the two follow the
        // same rule within one set-up.
        const bool plainHttpCredentials = plainHttpCredentialsAllowed();

        // The storage client trusts what the REST clients trust, through the same loaded context.
        Sync::S3ClientOptions storageOptions;
        storageOptions.tlsContext = REST::clientTlsContext();
        storageOptions.plainHttpCredentials = plainHttpCredentials;
        auto storage = std::make_shared<Sync::S3ClientProvider>(
            storageAddress, bucket, login, password, Sync::S3ClientProvider::kDefaultRetryPause, std::move(storageOptions));
        {
            std::lock_guard<std::mutex> lock(components_mutex_);
            s3_client_provider_ = storage;
        }
        // The callback may run on a thread of its own after this server began to go: enter through the gate.
        auto rebuild = [gate = gate_] {
            // A non-null result keeps the server alive until leave(), because the destructor waits
            // at the gate. After null nothing was entered, so leave() must not be called.
            Server* server = gate->enter();
            if (server == nullptr) return;
            try {
                server->reinit();
            } catch (...) {
                // initMonitoring reports its own failures; the gate must open again whatever happens
            }
            gate->leave();
        };
        // Receives raw pointers to the configuration, the store lock and this server, so it must
        // not be used once they are gone.
        auto tasks = std::make_shared<Sync::TaskHandlerProvider>(storage, &config_, driver, &store_mutex_, this,
                                                                 std::move(rebuild));
        {
            std::lock_guard<std::mutex> lock(components_mutex_);
            task_handler_provider_ = tasks;
        }
        auto device = std::make_shared<Sync::DeviceDataProvider>(driver);
        {
            std::lock_guard<std::mutex> lock(components_mutex_);
            device_data_provider_ = device;
        }

        // The settings go in before start(), so the first pass already runs with them.
        worker->setDeliverySettings(delivery);
        worker->allowPlainHttpCredentials(plainHttpCredentials);
        worker->start(address, servicePort, gettingTasks, imageSending, frequency, secret, deviceId, imagesFolder,
                      storage, tasks, device);
        logger->info("Loaded monitoring settings from config;");
    } catch (const std::exception& error) {
        const std::string why = "Unable to start monitoring: " + Utils::logText(error.what());
        // The text is passed as an argument, not as the format, so braces in an error message are
        // printed as they are.
        logger->error("{}", why);
        // The worker installed above never started: the status says why instead of a bare "not connected".
        if (const auto worker = monitoringDriver()) worker->noteFailure(why);
    }
}

// Falls back instead of throwing, so a bad setting cannot stop the camera from being set up. A
// value that cannot be read gives kQuickDeadline, 50 gives the floor of 100 ms, and 250 is used as
// it stands.
std::chrono::milliseconds Server::readCameraRequestTimeout() {
    constexpr std::int64_t kShortest = 100;
    std::int64_t configured = 0;
    try {
        configured = readConfigInt64(config_, store_mutex_, kCameraRequestTimeoutKey);
    } catch (const std::exception&) {
        // A value that is no integer must not leave the station without its camera.
        LogHolder::instance().logger()->warn("{} is no integer: quick camera calls get {} ms;", kCameraRequestTimeoutKey,
                                             Driver::SightraDriver::kQuickDeadline.count());
        return Driver::SightraDriver::kQuickDeadline;
    }
    if (configured >= kShortest) return std::chrono::milliseconds(configured);
    LogHolder::instance().logger()->warn("{} {} ms is below {} ms: quick camera calls get {} ms;",
                                         kCameraRequestTimeoutKey, configured, kShortest, kShortest);
    return std::chrono::milliseconds(kShortest);
}

bool Server::plainHttpCredentialsAllowed() {
    // A database from before the setting, or a value that is no bool, allows nothing.
    try {
        return readConfigBool(config_, store_mutex_, kPlainHttpCredentialsKey);
    } catch (const std::exception&) {
        return false;
    }
}

// Installs a worker, or removes the current one when given null. The old worker is stopped before
// this returns.
void Server::replaceMonitoringDriver(std::shared_ptr<Sync::MonitoringDriver> worker) {
    {
        std::lock_guard<std::mutex> lock(components_mutex_);
        // After the swap the parameter holds the old worker, which is then stopped outside the
        // lock.
        std::swap(monitoring_driver_, worker);
    }
    // Joining waits for the worker, which takes the store lock: no lock of ours may be held here.
    if (worker) worker->stop();
}

// Returns a shared copy taken under the lock, so a caller can go on using the worker while a
// rebuild replaces it. It can be null, so callers must test it.
std::shared_ptr<Sync::MonitoringDriver> Server::monitoringDriver() const {
    std::lock_guard<std::mutex> lock(components_mutex_);
    return monitoring_driver_;
}

// Null until initMonitoring has built a driver. During a rebuild it returns the previous one until
// the new one is installed.
std::shared_ptr<Driver::SightraDriver> Server::cameraDriver() const {
    std::lock_guard<std::mutex> lock(components_mutex_);
    return driver_;
}

void Server::requestAttributesUpdate() {
    if (const auto worker = monitoringDriver()) worker->attributes_update();
}

void Server::applyLogCap() {
    try {
        // Megabytes to bytes: 50 becomes 52428800. If the setting cannot be read, setDayCap is not
        // called and the earlier cap stays.
        LogHolder::instance().setDayCap(readConfigInt64(config_, store_mutex_, kLogDayCapKey) * 1024 * 1024);
    } catch (const std::exception& error) {
        LogHolder::instance().logger()->warn("The day's log keeps its cap: {};", Utils::logText(error.what()));
    }
}

// Storing the handler and reading the flag under one lock leaves no gap. Damage reported earlier
// makes the handler run here, on the caller's thread; damage reported later finds the handler
// stored and runs it from storeDamaged.
void Server::onStoreDamaged(std::function<void()> handler) {
    bool seen = false;
    {
        std::lock_guard<std::mutex> lock(damage_mutex_);
        on_store_damaged_ = handler;
        seen = damage_reported_;
    }
    // Found while this server was being built: the owner hears of it now.
    if (seen && handler) handler();
}

// Several threads may report damage at once. The flag lets the first through and the others
// return, so the mark, the log line and the handler call happen once.
void Server::storeDamaged(const std::string& reason) {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(damage_mutex_);
        if (damage_reported_) return;
        damage_reported_ = true;
        // Copied so that it can be called after the lock is released; a handler that calls back
        // into this server then does not block on damage_mutex_.
        handler = on_store_damaged_;
    }
    // Written before the handler runs, because the handler may lead to the restart that looks for
    // the mark.
    const bool marked = markDamage(database_path_);
    LogHolder::instance().logger()->error("The database is damaged ({}); {}the agent restarts to set it aside;",
                                          Utils::logText(reason), marked ? "" : "the mark for the next start could not be written; ");
    if (handler) handler();
}

// Applies the configuration as it now stands in memory; nothing is loaded from the database again.
void Server::reinit() {
    applyLogCap();
    initMonitoring();
    LogHolder::instance().logger()->info("Monitoring started after reinit;");
}

std::uint16_t Server::boundPort() const {
    return front_door_->boundPort();
}

// Takes one request from admission through dispatch to the unread rest of its body. Errors other
// than an oversized body are thrown on after the clean-up, so their reply is not made here.
void Server::HandleSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    RequestBody body(request);
    LocalRequest local{request, request.getMethod(), {}, body, OriginVerdict::None, {}};
    if (!admitPage(local, response)) {
        // Nothing of a refused request is read: the connection closes after the reply.
        body.abandon();
        return;
    }
    // Parsed after admission, so a refused request gets no further than the host and origin
    // checks.
    local.target = parseRequestTarget(request.getURI());

    response.setChunkedTransferEncoding(false);
    response.setKeepAlive(request.getKeepAlive());
    // A default for handlers that set no type of their own; dispatch replaces it for the camera,
    // agent and monitoring routes.
    response.setContentType("application/octet-stream");

    const auto started = std::chrono::steady_clock::now();
    const RouteGroup group = routeGroupFor(local.segments());
    // Counted however the request ends.
    struct Timing {
        // A reference to the server's own counters; the destructor below adds this request to them
        // on every way out of the function. Requests refused by admitPage have returned before
        // this and are not counted.
        RouteMetrics& metrics;
        RouteGroup group;
        std::chrono::steady_clock::time_point started;
        // May run while an exception is passing through, where a second one would end the process;
        // record() is noexcept for that.
        ~Timing() { metrics.record(group, std::chrono::steady_clock::now() - started); }
    } timing{route_metrics_, group, started};
    try {
        // False means no route took the request, so the not-found reply is still to be sent.
        if (!dispatch(local, response)) {
            static const char* const kSignature = __PRETTY_FUNCTION__;
            replyNotFound(request, response, kSignature);
        }
    } catch (const PayloadTooLarge&) {
        // Read no further: the connection closes after the reply.
        body.abandon();
        // A handler may have begun its reply before the body proved too large, and a second set of
        // headers cannot follow the first.
        if (!response.sent()) sendEmptyStatus(response, Poco::Net::HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, "Payload Too Large");
        return;
    } catch (const std::exception& error) {
        // Damage is reported first and the exception still travels on, so the request fails like
        // any other.
        if (isDatabaseDamage(error)) storeDamaged(failureText(error));
        // The quiet form matters here: an exception from reading the rest would leave this handler
        // in place of the original error.
        if (body.framedAndUnread()) discardQuietly(body);
        throw;
    } catch (...) {
        if (body.framedAndUnread()) discardQuietly(body);
        throw;
    }
    // A client still sending would see its connection reset instead of the reply.
    if (body.framedAndUnread()) body.discard();
}

// The right to administer is checked before the file is looked up, so a stranger gets the same 403
// whether or not the file exists.
void Server::answerPageRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (refusedAsNotAdmin(request.http)) {
        sendRefusalPage(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN, "Not from this computer",
                        "The station's page opens on the station's own PC, and on the computers listed under "
                        "\"Administrator hosts\" (admin_allowed_hosts). Open it on the station, or add this "
                        "computer's address there from the station's own PC.");
        return;
    }
    // False means no file was sent, so the reply is still free for the not-found page.
    if (!sendUiFile(request, response))
        sendRefusalPage(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "No such page", kNoSuchPage);
}

// Tests from the special cases to the general: redirect, unknown page address, unknown route,
// origin, then the handler of the group. True means a reply was made; on false HandleSession sends
// the not-found reply.
bool Server::dispatch(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    const bool reading = request.method == "GET" || request.method == "HEAD";
    // Other methods are not redirected and go on to the route tests.
    if (reading && redirectsToUi(request.http.getURI())) {
        sendUiRedirect(response);
        return true;
    }
    const RouteGroup group = routeGroupFor(request.segments());
    // routeGroupFor accepts at most two segments for the page, so ui/a/b comes back as None. It is
    // caught here to get a readable page instead of the plain not-found reply.
    if (group == RouteGroup::None && !request.segments().empty() && request.segments()[0] == "ui") {
        sendRefusalPage(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "No such page", kNoSuchPage);
        return true;
    }
    if (group == RouteGroup::None) return false;
    // Stands before all the handlers, so a listed origin cannot reach a group closed to it. When
    // it returns false, the CORS headers are already on the response.
    if (request.page == OriginVerdict::Listed && answerListedOrigin(request, group, response)) return true;
    if (group == RouteGroup::Download) return handleDownloadRoute(request, response);
    // The page is for whoever may administer the agent; others learn nothing of it.
    if (group == RouteGroup::Ui) {
        answerPageRoute(request, response);
        return true;
    }
    // Set after the download and page routes have left, so those keep the default type or choose
    // their own.
    response.setContentType("application/json");
    switch (group) {
        case RouteGroup::Camera:
            return handleCameraRoute(request, response);
        case RouteGroup::Agent:
            return handleAgentRoute(request, response);
        case RouteGroup::Monitoring:
            return handleMonitoringRoute(request, response);
        // The remaining groups have all returned above; a group added later ends here as not found
        // until it gets a case.
        default:
            return false;
    }
}

}  // namespace quorbal::Engine::Test
