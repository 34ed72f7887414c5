#pragma once

#include <memory>

#include <Poco/JSON/Object.h>

#include "config_store.h"
#include "recognition_info.h"

namespace quorbal::Engine::Driver {
class SightraDriver;
}

// Recording of recognitions handed out (get_result) and of the cashier's feedback on them
// (result_feedback), for the local routes and the hardware command task alike. Both write through
// the store's group commit (concurrent recordings share one synced commit); the caller must not hold
// the store lock.
namespace quorbal::Engine::Test {

class GroupCommit;

// The feedback body as the camera receives it; ArgumentError (replied as -6200) when "sid" or "id" is
// missing, or a member cannot take its type.
Utils::Models::RecognitionInfo readFeedback(const Poco::JSON::Object& body);

// Relays get_result; with code 0 replies {"code":0,"data":{"items":[..],"sid":..}} and remembers the
// first five candidates under the sid, also when they cannot be stored (the failure is counted in the
// group commit's health and logged at most once a minute). Otherwise {"code":<code>,"data":null},
// nothing recorded.
Poco::JSON::Object::Ptr handleGetResult(const std::shared_ptr<Driver::SightraDriver>& driver, GroupCommit& writes);

// Relays the feedback; with code 0 queues the recognition with its ranked candidates, counts it in the
// statistics (one transaction) and saves the camera's picture under the sid into the folder setting
// "product_prediction_data_folder_path" of `config`: written and synced under a pending name, renamed
// into place and the folder synced, all before the commit, so that a committed recognition always has
// its whole picture. Replies {"code":<code>,"data":null}; -6200 for a body that cannot be mapped (the
// camera is then not contacted); -6204 when a sync of the picture or its folder failed (nothing is
// recorded). A database failure rolls the whole recording back and escapes; a picture the camera has
// not, or that cannot be named or written in the folder, is only logged.
Poco::JSON::Object::Ptr handleResultFeedback(const Poco::JSON::Object& body,
                                             const std::shared_ptr<Driver::SightraDriver>& driver,
                                             GroupCommit& writes, ConfigMap config);

}  // namespace quorbal::Engine::Test
