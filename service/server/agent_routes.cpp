#include <set>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <spdlog/spdlog.h>

#include "admin_access.h"
#include "log_holder.h"
#include "local_reply.h"
#include "log_text.h"
#include "monitoring_driver.h"
#include "request_args.h"
#include "server.h"
#include "setting_check.h"
#include "setting_guard.h"
#include "statistic_route.h"

namespace quorbal::Engine::Test {
namespace {

constexpr int kUnknownMistake = -6210;
constexpr int kSettingMisfit = -6200;

// {"key": the first misfit, "reason": why, "refused": every misfit}: a page marks each field.
Poco::JSON::Object::Ptr misfitData(const std::vector<SettingMisfit>& misfits) {
    Poco::JSON::Array::Ptr refused = new Poco::JSON::Array();
    for (const auto& misfit : misfits) {
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object();
        entry->set("key", misfit.key);
        entry->set("reason", misfit.reason);
        refused->add(entry);
    }
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object();
    data->set("key", misfits.front().key);
    data->set("reason", misfits.front().reason);
    data->set("refused", refused);
    return data;
}

}  // namespace

bool Server::handleAgentRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    const std::string& command = request.segments()[2];
    const bool post = request.method == "POST";
    if (post && command == "set_config") {
        if (!refuseUnlessAdmin(request.http, response) && !refuseUnlessJson(request.http, response))
            setConfig(request, response);
        return true;
    }
    if (post && command == "get_config") {
        if (!refuseUnlessAdmin(request.http, response)) getConfig(request, response);
        return true;
    }
    if (post && command == "get_statistic") {
        sendJson(response, statisticReply(*parseRequestObject(request.body.text()), readers_));
        return true;
    }
    if (request.method == "GET" && command == "check_connect") {
        checkConnect(response);
        return true;
    }
    if (request.method == "GET" && command == "status") {
        agentStatus(response);
        return true;
    }
    if (request.method == "GET" && command == "log") {
        if (!refuseUnlessAdmin(request.http, response)) agentLog(request, response);
        return true;
    }
    if (request.method == "GET" && command == "metrics") {
        agentMetrics(response);
        return true;
    }
    if (post && command == "retry_rejected") {
        if (!refuseUnlessAdmin(request.http, response)) retryRejected(request, response);
        return true;
    }
    if (request.method == "GET" && command == "rejected") {
        if (!refuseUnlessAdmin(request.http, response)) listRejected(response);
        return true;
    }
    return false;
}

void Server::setConfig(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    const auto values = parseRequestObject(request.body.text());
    // Who may administer the agent, and where its credentials may go in clear, is decided on this PC only.
    if (!localOnlySettingsIn(*values).empty() && refuseUnlessAdmin(request.http, response, true)) return;
    // A value its readers cannot use would stop the camera link or the monitoring until someone looks.
    const auto misfits = misfitSettingsIn(*values);
    if (!misfits.empty()) {
        LogHolder::instance().logger()->warn("set_config refused, nothing saved: {};", Utils::logText(describeMisfits(misfits)));
        sendData(response, kSettingMisfit, misfitData(misfits));
        return;
    }
    std::vector<std::string> cleared;
    try {
        // Any account on this PC may send this: a secret stays with the address it was entered for.
        cleared = saveConfiguration(*values, store_mutex_, session_, cipher_, config_, AddressChange::ClearsCredentials);
    } catch (const Poco::NotFoundException&) {
        sendCode(response, kUnknownMistake);
        return;
    }
    if (!cleared.empty())
        LogHolder::instance().logger()->warn("Address changed without its credentials, cleared: {};",
                                             joinedKeys(cleared));
    const auto unknown = unknownSettingsIn(*values);
    if (!unknown.empty())
        LogHolder::instance().logger()->warn("Stored keys that are no setting of this agent: {};", Utils::logText(joinedKeys(unknown)));
    reinit();
    sendCode(response, 0);
}

void Server::checkConnect(Poco::Net::HTTPServerResponse& response) {
    constexpr int kMonitoringNotAvailable = -10002;
    const auto worker = monitoringDriver();
    sendCode(response, worker ? worker->connectionStatus() : kMonitoringNotAvailable);
}

// An absent or empty "keys" array selects every entry; otherwise unknown names are left out of the
// reply without an error.
void Server::getConfig(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    const auto query = parseRequestObject(request.body.text());
    std::set<std::string> requested;
    if (query->isArray("keys")) {
        for (const auto& key : *query->getArray("keys")) requested.insert(key.convert<std::string>());
    }

    // Copied under the lock so that building and sending the reply do not hold up other users of
    // config_.
    ConfigMap entries;
    {
        std::lock_guard<std::mutex> lock(store_mutex_);
        if (requested.empty()) {
            entries = config_;
        } else {
            for (const auto& key : requested) {
                const auto found = config_.find(key);
                if (found != config_.end()) entries.insert(*found);
            }
        }
    }

    Poco::JSON::Object::Ptr data = new Poco::JSON::Object();
    for (const auto& [key, value] : entries) {
        // Filters both selections, so a credential is left out even when asked for by name, and
        // the code stays 0.
        if (!isCredentialKey(key)) data->set(key, value);
    }
    sendData(response, 0, data);
}

}  // namespace quorbal::Engine::Test
