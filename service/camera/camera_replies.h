/*
 * Declares one reader per result model, told apart only by the type of the output parameter. The
 * driver's fetch template relies on this: its Res argument selects the overload, so a new model
 * needs its own read() here before it can be fetched.
 */
#pragma once

#include <boost/json/object.hpp>

#include "camera_models.h"

// Copies a camera reply (the envelope's root, code 0) into its result model with strict types;
// throws on a missing or mistyped member.
namespace quorbal::Engine::Driver::CameraReplies {

void read(const boost::json::object& root, Utils::Models::AddItemTemplateRes& out);
// A missing list is accepted as empty, here and in the item list and result readers.
void read(const boost::json::object& root, Utils::Models::GetItemTemplateListRes& out);
void read(const boost::json::object& root, Utils::Models::GetItemListRes& out);
void read(const boost::json::object& root, Utils::Models::ExportTemplateStatusRes& out);
void read(const boost::json::object& root, Utils::Models::ImportTemplateStatusRes& out);
void read(const boost::json::object& root, Utils::Models::OfflineUpgradeStatusRes& out);
void read(const boost::json::object& root, Utils::Models::GetSyncStatusRes& out);
void read(const boost::json::object& root, Utils::Models::GetSyncLimitRes& out);
void read(const boost::json::object& root, Utils::Models::GetResultRes& out);
void read(const boost::json::object& root, Utils::Models::GetDeviceInfoRes& out);
// The lenient one: a reply without a "data" object leaves the model untouched and does not throw.
void read(const boost::json::object& root, Utils::Models::GetExtraInfoRes& out);
void read(const boost::json::object& root, Utils::Models::GetCalibRes& out);
void read(const boost::json::object& root, Utils::Models::GetLearnmodeRes& out);
void read(const boost::json::object& root, Utils::Models::GetBoardInfoRes& out);

}  // namespace quorbal::Engine::Driver::CameraReplies
