#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recognition_info.h"

// Request and result records of the camera's commands. A default-constructed result is the
// empty model that goes with every non-zero code.
namespace quorbal::Utils::Models {

using Bytes = std::vector<char>;

// Requests

struct AddItemTemplateReq {
    std::string id;
};

struct GetItemTemplateListReq {
    std::string id;
};

struct DeleteItemTemplateReq {
    std::string id;
    std::string sid;
};

struct DeleteItemReq {
    std::string id;
};

struct ExportTemplateReq {
    std::vector<std::string> ids;
};

struct ImportTemplateReq {
    Bytes file;  // a template package
};

struct OfflineUpgradeReq {
    Bytes file;  // a firmware package
};

struct SetSyncNormalReq {
    bool upload = false;
    bool download = false;
};

struct SetSyncMasterReq {
    bool upload = false;
    bool download = false;
};

struct SetSyncSlaveReq {
    bool upload = false;
    bool download = false;
    std::string masterIP;
    std::optional<std::string> mastersyncPort;
};

struct SetSyncLimitReq {
    int limit = 0;
};

struct SetSoldOutLimitReq {
    int day = 0;
};

struct SetPredictSpeedReq {
    std::string speed;
};

struct SetMaxResultReq {
    int num = 0;
};

struct SetTimeReq {
    int sec = 0;
    int usec = 0;
};

struct SetExtraInfoReq {
    std::optional<std::string> store_name;
    std::optional<std::string> store_id;
    std::optional<std::string> store_dep;
};

struct SetCalibReq {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

struct SetLearnmodeReq {
    int mode = 0;
};

// Results

struct AddItemTemplateRes {
    std::string sid;    // the new template's id
    std::string image;  // base64 JPEG of the captured template
};

struct GetItemTemplateListRes {
    std::vector<std::string> data;  // template sids
    int max = 0;
};

struct ItemCount {
    std::string id;
    int count = 0;
};

struct GetItemListRes {
    std::vector<ItemCount> data;
};

struct ExportTemplateStatusRes {
    std::string msg;
    std::string filename;
    int status = 0;  // an ExportStatus
};

struct ImportTemplateStatusRes {
    std::string msg;
    int status = 0;  // an ImportStatus
};

struct OfflineUpgradeStatusRes {
    std::string msg;
    int status = 0;  // an UpgradeStatus
};

struct GetSyncStatusRes {
    int count = 0;
    std::string message;
    std::string synctime;
};

struct GetSyncLimitRes {
    int limit = 0;
};

struct ResultItem {
    std::string id;
    double score = 0;
};

struct GetResultRes {
    std::vector<ResultItem> items;
    std::string sid;  // the id of this recognition
};

struct GetDeviceInfoRes {
    std::string app;
    std::string engine;
    std::string firmware;
    int item_count = 0;
    int learnMode = 0;
    std::string masterIP;
    std::string masterSN;
    int soldOutLimit = 0;
    int max_result_num = 0;
    std::string predict_speed;
    std::string sn;
    std::string sync;
    std::string sync_mode;
    bool upload = false;
    bool download = false;
    int sync_limit = 0;
    std::string board;           // empty when the camera leaves it out
    std::string mastersyncPort;  // empty when the camera leaves it out
};

struct GetExtraInfoRes {
    std::optional<std::string> store_name;
    std::optional<std::string> store_id;
    std::optional<std::string> store_dep;
};

struct GetCalibRes {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

struct GetLearnmodeRes {
    int mode = 0;
};

struct GetBoardInfoRes {
    std::string board;
    std::string clientID;
    std::string engine;
    std::string firmware;
    std::string sn;
    std::string syncMode;
};

}  // namespace quorbal::Utils::Models
