// Camera replies read strictly into their models: the first byte picks the model, the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "camera_replies.h"
#include "strict_json.h"

namespace Models = quorbal::Utils::Models;
namespace Replies = quorbal::Engine::Driver::CameraReplies;
namespace Json = quorbal::Engine::Driver::StrictJson;

template <class Model>
void readAs(const boost::json::object& root) {
    Model model;
    Replies::read(root, model);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without this check an empty input would have no byte to pick a model, and size - 1 would
    // wrap around to a huge length.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const boost::json::object root = Json::parseObject(text);
        // Read before the model is chosen, so a reply refused here never reaches readAs; the value
        // itself is dropped.
        Json::readInt(root, "code");
        // The remainder is 0 to 13, and default takes 13: byte 14 gives 0 and reads
        // AddItemTemplateRes, byte 27 gives 13 and reads GetBoardInfoRes. Another model needs both
        // a larger divisor and its own case, and a new divisor makes saved inputs pick different
        // models.
        switch (data[0] % 14) {
            case 0: readAs<Models::AddItemTemplateRes>(root); break;
            case 1: readAs<Models::GetItemTemplateListRes>(root); break;
            case 2: readAs<Models::GetItemListRes>(root); break;
            case 3: readAs<Models::ExportTemplateStatusRes>(root); break;
            case 4: readAs<Models::ImportTemplateStatusRes>(root); break;
            case 5: readAs<Models::OfflineUpgradeStatusRes>(root); break;
            case 6: readAs<Models::GetSyncStatusRes>(root); break;
            case 7: readAs<Models::GetSyncLimitRes>(root); break;
            case 8: readAs<Models::GetResultRes>(root); break;
            case 9: readAs<Models::GetDeviceInfoRes>(root); break;
            case 10: readAs<Models::GetExtraInfoRes>(root); break;
            case 11: readAs<Models::GetCalibRes>(root); break;
            case 12: readAs<Models::GetLearnmodeRes>(root); break;
            default: readAs<Models::GetBoardInfoRes>(root); break;
        }
    } catch (const std::exception&) {
        // Every refusal is an exception the driver turns into its code.
    }
    return 0;
}
