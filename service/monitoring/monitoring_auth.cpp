#include <algorithm>
#include <iostream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "credential_transport.h"
#include "delivery_memory.h"
#include "log_holder.h"
#include "log_text.h"
#include "monitoring_driver.h"
#include "monitoring_text.h"

namespace quorbal::Engine::Sync {
namespace {

// A tick is 100 ns, as in systemTicks(); a clock passed in through the options must count in the
// same unit.
constexpr std::int64_t kTicksPerSecond = 10000000;
// Tokens count as run out this long before the lifetime the service gave.
constexpr std::int64_t kExpiryMarginTicks = 60 * kTicksPerSecond;
// A lifetime beyond this is taken as this: it keeps the tick arithmetic far from overflowing.
constexpr std::int64_t kLongestLifetimeSeconds = 365LL * 24 * 3600;

}  // namespace

std::string MonitoringDriver::tokenPath() const {
    return developer_mode_ ? "/realms/Quorbal/protocol/openid-connect/token"
                           : "/auth/realms/Quorbal/protocol/openid-connect/token";
}

boost::json::object MonitoringDriver::tokenForm(bool withRefreshToken) const {
    boost::json::object form;
    form["grant_type"] = "client_credentials";
    form["client_id"] = "device";
    form["client_secret"] = settings_.client_secret;
    if (withRefreshToken) form["refresh_token"] = token_.refresh_token;
    return form;
}

void MonitoringDriver::storeTokenReply(const std::string& body) {
    // The flag follows the access token even when a later member fails to read.
    try {
        readTokenReply(body, token_);
    } catch (...) {
        token_held_ = !token_.access_token.empty();
        throw;
    }
    token_held_ = !token_.access_token.empty();
}

// Callers hold token_mutex_, and clients_mutex_ is taken inside it; keep that order elsewhere to
// avoid a deadlock.
void MonitoringDriver::applyToken() {
    const std::int64_t lifetime = std::clamp<std::int64_t>(token_.expires_in, 0, kLongestLifetimeSeconds);
    // A lifetime of 300 s puts the expiry 240 s ahead. With 60 s or less it is not in the future,
    // so the next check refreshes at once.
    token_expiry_ = options_.clock() + lifetime * kTicksPerSecond - kExpiryMarginTicks;
    std::unique_lock<std::shared_mutex> clients(clients_mutex_);
    main_client_.setToken(token_.access_token);
    if (developer_mode_) service_client_.setToken(token_.access_token);
}

bool MonitoringDriver::authenticate() {
    auto logger = LogHolder::instance().logger();
    if (credentials_withheld_) {
        // Start said so in the log once; the pass reports it each time.
        noteError(std::string("Failed to auth: ") + Utils::kCredentialsWithheld);
        return false;
    }
    try {
        const REST::RawResponse reply = paced(true,
            [&](const REST::RestClient& client) { return client.postForm(tokenPath(), tokenForm(false)); });
        if (reply.status != 200) {
            logger->warn("Auth error, http response code: {}, reason: {}", reply.status, Utils::logText(reply.reason));
            throw std::runtime_error("Authentication failed: " + reply.reason);
        }
        if (reply.body.empty()) {
            logger->error("Empty response from auth server");
            return false;
        }
        storeTokenReply(reply.body);
        logger->info("Access token received and have size: {}", token_.access_token.size());
    } catch (const std::exception& error) {
        std::lock_guard<std::mutex> taskLock(task_mutex_);
        logger->info("Failed to auth: {}, try again on the next loop...", errorText(error));
        delivery_memory_->countLoginFailure();
        noteError("Failed to auth: " + errorText(error));
    }
    std::lock_guard<std::mutex> tokenLock(token_mutex_);
    applyToken();
    return true;
}

bool MonitoringDriver::refreshTokenIfNeeded() {
    if (!token_held_) return authenticate();
    std::unique_lock<std::mutex> tokenLock(token_mutex_);
    // Checked under the lock, which stays held during the request: a second caller waits here and
    // then finds the new expiry instead of refreshing again.
    if (options_.clock() < token_expiry_) return true;

    std::cout << "enter in token update, token not empty" << std::endl;
    // An exception from here on leaves the old expiry in place, so a later call tries again.
    const REST::RawResponse reply = paced(true,
        [&](const REST::RestClient& client) { return client.postForm(tokenPath(), tokenForm(true)); });
    if (reply.status == 200) {
        storeTokenReply(reply.body);
        applyToken();
        return true;
    }
    LogHolder::instance().logger()->warn(
        "refresh token fails with http code: {}, reason: {}, try to authenticate() again...", reply.status,
        Utils::logText(reply.reason));
    // authenticate() locks token_mutex_ itself, and a std::mutex is not recursive, so keeping it
    // here would deadlock.
    tokenLock.unlock();
    return authenticate();
}

}  // namespace quorbal::Engine::Sync
