#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "camera_exchange.h"
#include "camera_health.h"
#include "camera_models.h"
#include "restclient.h"

namespace quorbal::Engine::Driver {

namespace Models = quorbal::Utils::Models;

// Client of one recognition camera's HTTP/JSON API: one member per camera command.
// Results: 0 on success, the HTTP status of a reply other than 200, the camera's own code, or
// -6103 when the exchange failed; with any non-zero code the model is empty. No member throws.
// A JSON reply larger than 16 MiB, or an exchange that outlasts its deadline, is a failed exchange
// like a lost connection. The driver keeps the camera's health (CameraHealth): while the camera is
// not answering, quick calls return -6103 at once, bar one trial call at a time.
class SightraDriver {
public:
    // Every quick command (all but the transfers, exports, imports and the upgrade) gets this long in all.
    static constexpr std::chrono::milliseconds kQuickDeadline{10000};

    // `timeout` bounds connecting, sending and receiving of every call; `quickDeadline` the whole
    // exchange of a quick command. A driver made for one check logs no change of the camera's health
    // (`healthLines` false): it is not the one the calls go through.
    SightraDriver(const std::string& address, int port,
                  std::chrono::milliseconds timeout = REST::RestClient::kDefaultTimeout,
                  std::chrono::milliseconds quickDeadline = kQuickDeadline, bool healthLines = true);
    SightraDriver(const SightraDriver&) = delete;
    SightraDriver& operator=(const SightraDriver&) = delete;

    CameraHealth::Snapshot health() const { return health_.snapshot(); }

    std::pair<int, Models::AddItemTemplateRes> add_item_template(const Models::AddItemTemplateReq& request) const;
    std::pair<int, Models::GetItemTemplateListRes> get_item_template_list(
        const Models::GetItemTemplateListReq& request) const;
    int delete_item_template(const Models::DeleteItemTemplateReq& request) const;
    std::pair<int, Models::GetItemListRes> get_item_list() const;
    int delete_item(const Models::DeleteItemReq& request) const;
    int clear_all_template() const;

    int export_template(const Models::ExportTemplateReq& request) const;
    std::pair<int, Models::ExportTemplateStatusRes> export_template_status() const;
    int import_template(const Models::ImportTemplateReq& request) const;
    // The same, the package read from the disk as it is sent.
    int import_template(const REST::FileRange& package) const;
    std::pair<int, Models::ImportTemplateStatusRes> import_template_status() const;
    // The camera's file, written to `file` as it arrives (at most 512 MiB; the body of a reply other
    // than 200 as well): 0 with status 200, -6207 otherwise, a file too large included. The reply's
    // body member stays empty; its size is in bodyBytes. After a failure the caller discards `file`.
    std::pair<int, REST::RawResponse> download_template(const std::string& fileName, std::ostream& file) const;

    int set_sync_normal(const Models::SetSyncNormalReq& request) const;
    int set_sync_master(const Models::SetSyncMasterReq& request) const;
    int set_sync_slave(const Models::SetSyncSlaveReq& request) const;
    int manual_sync() const;
    std::pair<int, Models::GetSyncStatusRes> get_sync_status() const;
    std::pair<int, Models::GetSyncLimitRes> get_sync_limit() const;
    int set_sync_limit(const Models::SetSyncLimitReq& request) const;
    int set_sold_out_limit(const Models::SetSoldOutLimitReq& request) const;
    int set_predict_speed(const Models::SetPredictSpeedReq& request) const;

    std::pair<int, Models::GetResultRes> get_result() const;
    int set_max_result(const Models::SetMaxResultReq& request) const;
    int result_feedback(const Models::RecognitionInfo& request) const;

    int set_time(const Models::SetTimeReq& request) const;
    std::pair<int, Models::GetDeviceInfoRes> get_device_info() const;
    int set_extra_info(const Models::SetExtraInfoReq& request) const;
    std::pair<int, Models::GetExtraInfoRes> get_extra_info() const;
    int set_calib(const Models::SetCalibReq& request) const;
    std::pair<int, Models::GetCalibRes> get_calib() const;
    int reset_device() const;
    int reboot() const;
    int offline_upgrade(const Models::OfflineUpgradeReq& request) const;
    // The same, the package read from the disk as it is sent.
    int offline_upgrade(const REST::FileRange& package) const;
    std::pair<int, Models::OfflineUpgradeStatusRes> offline_upgrade_status() const;
    int enable_internet_once() const;
    int set_learnmode(const Models::SetLearnmodeReq& request) const;
    std::pair<int, Models::GetLearnmodeRes> get_learnmode() const;
    std::pair<int, Models::GetBoardInfoRes> get_board_info() const;
    // The camera's current picture (JPEG bytes, at most 32 MiB); a JSON reply is the camera's error
    // code. A larger picture is a failed exchange: -6103, like every other one.
    std::pair<int, std::vector<char>> get_image() const;

private:
    REST::RestClient client_;
    mutable CameraHealth health_;
    CameraLink quick_;
    CameraLink operation_;
};

}  // namespace quorbal::Engine::Driver
