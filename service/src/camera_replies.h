#pragma once

#include <boost/json/object.hpp>

#include "camera_models.h"

// Copies a camera reply (the envelope's root, code 0) into its result model with strict types;
// throws on a missing or mistyped member.
namespace quorbal::Engine::Driver::CameraReplies {

using namespace quorbal::Utils::Models;

void read(const boost::json::object& root, AddItemTemplateRes& out);
void read(const boost::json::object& root, GetItemTemplateListRes& out);
void read(const boost::json::object& root, GetItemListRes& out);
void read(const boost::json::object& root, ExportTemplateStatusRes& out);
void read(const boost::json::object& root, ImportTemplateStatusRes& out);
void read(const boost::json::object& root, OfflineUpgradeStatusRes& out);
void read(const boost::json::object& root, GetSyncStatusRes& out);
void read(const boost::json::object& root, GetSyncLimitRes& out);
void read(const boost::json::object& root, GetResultRes& out);
void read(const boost::json::object& root, GetDeviceInfoRes& out);
void read(const boost::json::object& root, GetExtraInfoRes& out);
void read(const boost::json::object& root, GetCalibRes& out);
void read(const boost::json::object& root, GetLearnmodeRes& out);
void read(const boost::json::object& root, GetBoardInfoRes& out);

}  // namespace quorbal::Engine::Driver::CameraReplies
