#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Data/Session.h>

#include "camera_link_status.h"
#include "camera_probe.h"
#include "camera_waiters.h"
#include "fresh_answer.h"
#include "group_commit.h"
#include "config_cipher.h"
#include "driver.h"
#include "front_door.h"
#include "config_store.h"
#include "local_request.h"
#include "request_gate.h"
#include "request_origin_policy.h"
#include "route_group.h"
#include "read_sessions.h"
#include "route_metrics.h"
#include "statement_cache.h"
#include "status_route.h"
#include "storage_limits.h"
#include "store_access.h"
#include "store_opening.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}

namespace quorbal::Engine::Sync {
class DeliveryMemory;
class DeviceDataProvider;
class MonitoringDriver;
class S3ClientProvider;
class TaskHandlerProvider;
}  // namespace quorbal::Engine::Sync

namespace quorbal::Engine::Test {

class WalCheckpointer;

// How long clients may take.
struct ServerTimings {
    // A request must arrive whole (header and body) within this, else its connection is closed.
    std::chrono::milliseconds requestDeadline{30000};
    // The request line and headers must arrive within this; the body may take the rest of the above.
    std::chrono::milliseconds headDeadline{5000};
    // A reply that its client does not take within this (time blocked in sending) has its connection closed.
    std::chrono::milliseconds replyDeadline{30000};
    // Connections one peer address may hold at once; more are answered 503 and closed.
    std::size_t connectionsPerPeer = 16;
    // The same for a peer that is not this PC: as many as a browser opens to one host, so that the
    // page works from an admin host, and few enough that two or three addresses cannot fill the
    // threads other hosts may hold together (all but those kept for this PC).
    std::size_t connectionsPerRemotePeer = 6;
    // At stop, requests being served get this long before their connections are aborted; connections
    // that wait for or still receive a request are closed at once.
    std::chrono::milliseconds stopGrace{2000};
    // A peer's refusals after the first are summarised once per this period.
    std::chrono::milliseconds refusalLogPeriod{60000};
    // The shortest time between monitoring passes, whatever the setting says: 0 would spin a core and
    // fill the log.
    std::chrono::milliseconds shortestMonitoringPass{1000};
    // Request threads that may wait on the camera at once (of 32): the rest keep the status, the
    // metrics, the page and the admin routes answering whatever the camera does.
    int cameraWaiters = 24;
};

// The local port cannot be had (taken by another program, or not allowed): nothing else was touched.
class PortUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The local HTTP API and the owner of the agent's long-lived objects.
class Server : public StoreAccess {
public:
    // Binds the listening socket (port 0 picks a free one; PortUnavailable when it cannot), opens and
    // migrates the database (a damaged one set aside and salvaged, an unwritable one replaced by a store
    // in memory that records nothing) and loads the configuration; does not accept requests until
    // `start`. Throws when any of that fails.
    Server(std::uint16_t port, const std::string& databasePath, ServerTimings timings = {});
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void start();
    // Stops accepting, then aborts the connections still open after the grace period.
    void stop();
    void HandleSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    // The port actually bound.
    std::uint16_t boundPort() const;

    // Called, once and from any thread, when the database turns out damaged while running (at once when
    // that happened before it was set): the owner restarts the agent, whose start sets the database aside.
    void onStoreDamaged(std::function<void()> handler);

    // The database session and the configuration map: use them only while holding storeMutex().
    Poco::Data::Session& session() override { return session_; }
    ConfigMap& config() override { return config_; }
    std::mutex& storeMutex() override { return store_mutex_; }
    GroupCommit& groupCommit() override { return group_commit_; }
    const ConfigCipher& cipher() const override { return cipher_; }
    StorageCounters& storageCounters() override { return storage_counters_; }

    // The current camera driver; the caller's copy keeps it alive through a concurrent rebuild.
    std::shared_ptr<Driver::SightraDriver> cameraDriver() const;
    // The current monitoring worker; the caller's copy keeps it from being destroyed under it by a
    // rebuild (a replaced worker is stopped, so a late call only finds it idle).
    std::shared_ptr<Sync::MonitoringDriver> monitoringDriver() const;
    // Asks the monitoring worker to post the device attributes again on its next pass.
    void requestAttributesUpdate();
    // Where the storage bounds count what they removed; reported by the status route.

    // True when the request comes from this PC or from a host of the admin allow-list.
    bool isAdminRequest(const Poco::Net::HTTPServerRequest& request);
    // Unless the peer may use an admin route (with `loopbackOnly`, only this PC may), replies 403
    // without a body, logs one warning naming the peer and the route, and returns true.
    bool refuseUnlessAdmin(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                           bool loopbackOnly = false);
    // Unless the body is declared JSON, replies 415 without a body, logs one warning and returns true:
    // a page can send text/plain or a form to any address without asking, but not JSON.
    bool refuseUnlessJson(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

private:
    // Whether the peer may not use an admin route (see refuseUnlessAdmin); a refusal is logged.
    bool refusedAsNotAdmin(const Poco::Net::HTTPServerRequest& request, bool loopbackOnly = false);
    // The page and its files, or a short HTML page saying why not.
    void answerPageRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    // Each route group replies and returns true, or returns false when no route of it matches.
    bool handleDownloadRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    bool handleCameraRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    bool handleAgentRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    bool handleMonitoringRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    bool dispatch(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);

    void setConfig(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    void getConfig(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    void checkConnect(Poco::Net::HTTPServerResponse& response);
    std::vector<std::string> adminAllowedHosts();
    // The entries of a list setting (admin hosts, allowed names and origins); none when unset.
    std::vector<std::string> settingList(const char* key);
    // This machine and its settings as the Host and Origin rules see them.
    StationIdentity stationIdentity();
    // The Host and Origin rules, before routing and before any of the body is read: a refused request
    // is answered (400 or 403, one warning) and gets false; else `request` learns its page.
    bool admitPage(LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    // A listed origin reaches the camera routes only; true when the request was answered here.
    bool answerListedOrigin(const LocalRequest& request, RouteGroup group, Poco::Net::HTTPServerResponse& response);
    void agentStatus(Poco::Net::HTTPServerResponse& response);
    CameraLinkFigures cameraLinkFigures() const;
    void agentMetrics(Poco::Net::HTTPServerResponse& response);
    // The last lines of today's log, at a level and above (?level=); -6200 for an unknown level.
    void agentLog(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    void retryRejected(const LocalRequest& request, Poco::Net::HTTPServerResponse& response);
    void listRejected(Poco::Net::HTTPServerResponse& response);

    // Settles the pictures a killed process left pending and applies the storage limits; never throws.
    void settleStorage();
    // The storage limit settings; throws when one is missing or not an integer.
    StorageLimits readStorageLimits();
    // Builds the camera driver, the providers and the monitoring worker from config_ and starts the
    // worker. Never throws; failures are logged. Must not run on the monitoring worker's thread.
    void initMonitoring();
    // Installs `worker` and stops the one it replaces, outside components_mutex_.
    void replaceMonitoringDriver(std::shared_ptr<Sync::MonitoringDriver> worker);
    // The quick camera calls' time-out setting, at least 100 ms.
    std::chrono::milliseconds readCameraRequestTimeout();
    // Whether credentials may go over plain HTTP to a host off this PC.
    bool plainHttpCredentialsAllowed();
    // initMonitoring again after the configuration changed.
    void reinit();
    // The day's log cap from the settings; never throws.
    void applyLogCap();
    // Remembers the damage for the next start and tells the owner.
    void storeDamaged(const std::string& reason);
    // The status route's block about the database.
    StoreStatus storeStatus();

    std::uint16_t port_;
    // Bound first: while another program holds the port, the database is left alone.
    Poco::Net::ServerSocket socket_;
    std::string database_path_;
    OpenedStore store_;
    Poco::Data::Session session_;
    // Finalized before the session closes.
    StatementCache statements_{session_};
    ConfigMap config_;
    ConfigCipher cipher_;
    // Guards the replacement of the objects that initMonitoring builds (not the store).
    mutable std::mutex components_mutex_;
    std::shared_ptr<Driver::SightraDriver> driver_;
    std::shared_ptr<Sync::S3ClientProvider> s3_client_provider_;
    std::shared_ptr<Sync::TaskHandlerProvider> task_handler_provider_;
    std::shared_ptr<Sync::DeviceDataProvider> device_data_provider_;
    std::shared_ptr<Sync::MonitoringDriver> monitoring_driver_;
    // One rebuild at a time (set_config requests and the configuration-upload task may overlap).
    std::mutex init_mutex_;
    std::string camera_host_;
    std::uint16_t camera_port_ = 0;
    std::chrono::steady_clock::time_point started_;
    CameraProbe camera_probe_;
    Driver::CameraWaiters camera_waiters_;
    FreshAnswer<std::string, PictureSummary> picture_summary_{kPictureSummaryMaxAge};
    ServerTimings timings_;
    std::shared_ptr<RequestGate<Server>> gate_;
    std::unique_ptr<FrontDoor> front_door_;
    std::mutex store_mutex_;
    GroupCommit group_commit_{store_mutex_, session_};
    // The statistics and the status figures read beside the writer (on the store in memory, under the lock).
    ReadSessions readers_{store_.recordingOff ? std::nullopt : std::optional<std::string>(database_path_), session_,
                          store_mutex_};
    StorageCounters storage_counters_;
    RouteMetrics route_metrics_;
    // Outlives the monitoring workers, so that a rebuild never posts a delivered recognition again.
    std::shared_ptr<Sync::DeliveryMemory> delivery_memory_;
    std::mutex damage_mutex_;
    bool damage_reported_ = false;
    std::function<void()> on_store_damaged_;
    // Checkpoints the database file's write-ahead log off the store lock (none for the store in memory);
    // stopped in the destructor before the session closes.
    std::unique_ptr<WalCheckpointer> checkpointer_;
};

}  // namespace quorbal::Engine::Test
