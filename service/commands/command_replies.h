#pragma once

#include <string>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "camera_models.h"

// The local API's JSON form of the camera's result models ("data" members or flat members).
namespace quorbal::Engine::Test::CommandReplies {

Poco::JSON::Object::Ptr toJson(const Utils::Models::AddItemTemplateRes& result);
// The one overload here that gives an array; it becomes the value of data as it is.
Poco::JSON::Array::Ptr toJson(const Utils::Models::GetItemListRes& result);
Poco::JSON::Object::Ptr toJson(const Utils::Models::GetSyncStatusRes& result);
Poco::JSON::Object::Ptr toJson(const Utils::Models::GetSyncLimitRes& result);
Poco::JSON::Object::Ptr toJson(const Utils::Models::GetResultRes& result);
Poco::JSON::Object::Ptr toJson(const Utils::Models::GetDeviceInfoRes& result);
Poco::JSON::Object::Ptr toJson(const Utils::Models::GetExtraInfoRes& result);
Poco::JSON::Object::Ptr toJson(const Utils::Models::GetCalibRes& result);
Poco::JSON::Object::Ptr toJson(const Utils::Models::GetLearnmodeRes& result);
Poco::JSON::Object::Ptr toJson(const Utils::Models::GetBoardInfoRes& result);

// Flat shapes: "code" 0 beside the members.
Poco::JSON::Object::Ptr toFlatJson(const Utils::Models::GetItemTemplateListRes& result);
// This shape carries filename besides msg and status, the two below do not.
Poco::JSON::Object::Ptr toFlatJson(const Utils::Models::ExportTemplateStatusRes& result);
Poco::JSON::Object::Ptr toFlatJson(const Utils::Models::ImportTemplateStatusRes& result);
Poco::JSON::Object::Ptr toFlatJson(const Utils::Models::OfflineUpgradeStatusRes& result);

// The whole reply as compact JSON, written straight from the result for the replies made of plain
// values: the same text as the object forms above inside their envelope ({"code":0,"data":...}) or
// flat, without building the objects.
std::string toReplyText(const Utils::Models::AddItemTemplateRes& result);
std::string toReplyText(const Utils::Models::GetSyncStatusRes& result);
std::string toReplyText(const Utils::Models::GetSyncLimitRes& result);
std::string toReplyText(const Utils::Models::GetDeviceInfoRes& result);
std::string toReplyText(const Utils::Models::GetExtraInfoRes& result);
std::string toReplyText(const Utils::Models::GetCalibRes& result);
std::string toReplyText(const Utils::Models::GetLearnmodeRes& result);
std::string toReplyText(const Utils::Models::GetBoardInfoRes& result);
std::string toFlatReplyText(const Utils::Models::ExportTemplateStatusRes& result);
std::string toFlatReplyText(const Utils::Models::ImportTemplateStatusRes& result);
std::string toFlatReplyText(const Utils::Models::OfflineUpgradeStatusRes& result);

}  // namespace quorbal::Engine::Test::CommandReplies
