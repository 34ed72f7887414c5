/*
 * Builds the station's attribute list as key/value objects, asking the camera driver for device,
 * extra and board data in turn and then adding the host's own values. Device and extra fields are
 * taken only when their request returned code 0, so a failed request shortens the list instead of
 * ending it. Entries keep the order of the add calls.
 */
#include "device_data_provider.h"

#include <boost/json/object.hpp>

#include "agent_utils.h"
#include "build_constants.h"
#include "driver.h"

namespace quorbal::Engine::Sync {
namespace {

void add(boost::json::array& list, const char* key, boost::json::value value) {
    list.push_back(boost::json::object{{"key", key}, {"value", std::move(value)}});
}

}  // namespace

// The driver is held weakly, so this object does not keep it alive.
DeviceDataProvider::DeviceDataProvider(const std::shared_ptr<Driver::SightraDriver>& driver) : driver_(driver) {}

boost::json::array DeviceDataProvider::attributes() const {
    boost::json::array list;
    // The locked pointer keeps the driver alive through the requests below, even if its owner lets
    // go meanwhile. With the driver already gone, the host values are left out too.
    const auto driver = driver_.lock();
    if (!driver) return list;

    const auto [deviceCode, device] = driver->get_device_info();
    if (deviceCode == 0) {
        // Texts pass through c_str(), so a value would end at an embedded zero character.
        add(list, "app", device.app.c_str());
        add(list, "engine", device.engine.c_str());
        add(list, "firmware", device.firmware.c_str());
        add(list, "item_count", device.item_count);
        add(list, "learnMode", device.learnMode);
        add(list, "masterIP", device.masterIP.c_str());
        add(list, "masterSN", device.masterSN.c_str());
        add(list, "soldOutLimit", device.soldOutLimit);
        add(list, "max_result_num", device.max_result_num);
        add(list, "predict_speed", device.predict_speed.c_str());
        add(list, "sn", device.sn.c_str());
        add(list, "sync", device.sync.c_str());
        add(list, "sync_mode", device.sync_mode.c_str());
        add(list, "sync_limit", device.sync_limit);
        add(list, "upload", device.upload);
        add(list, "download", device.download);
        add(list, "mastersyncPort", device.mastersyncPort.c_str());
    }

    const auto [extraCode, extra] = driver->get_extra_info();
    if (extraCode == 0) {
        // An unset store member leaves its key out of the list rather than sending an empty value.
        if (extra.store_name) add(list, "store_name", extra.store_name->c_str());
        if (extra.store_id) add(list, "store_id", extra.store_id->c_str());
        if (extra.store_dep) add(list, "store_dep", extra.store_dep->c_str());
    }

    const auto [boardCode, board] = driver->get_board_info();
    if (boardCode == 0) add(list, "clientID", board.clientID.c_str());
    add(list, "board", board.board.c_str());

    add(list, "Ip", Utils::getLocalAddress().c_str());
    add(list, "Port", SERVER_PORT.c_str());
    add(list, "ServiceVersion", APP_VERSION.c_str());
    add(list, "ServiceBuildDate", Utils::formatBuildTimestamp(BUILD_DATE, false).c_str());
    add(list, "Manufacturer", "Quorbal");
    add(list, "OS", OS_NAME.c_str());
    return list;
}

}  // namespace quorbal::Engine::Sync
