/*
 * Translates a numeric error code into display text by looking it up in a constant table keyed by
 * plain integers. The keys repeat the values of CameraError by hand, so a code added to the enum
 * has no text until a row is added here too.
 */
#include "camera_error.h"

#include <unordered_map>

namespace quorbal::Utils::Errors {

std::string cameraErrorText(int code) {
    // Built once, on the first call, and never changed afterwards, so concurrent lookups need no
    // lock. Keys must stay unique: a repeated code would compile, yet only one of its texts would
    // be kept.
    static const std::unordered_map<int, std::string> kTexts = {
        {-10002, "Monitoring server not available"},
        {-10001, "Error on monitoring server"},
        {-6500, "Algorithm API error"},
        {-6214, "Sync request timed out"},
        {-6213, "Parameter error"},
        {-6212, "Login failed"},
        {-6211, "File verification failed"},
        {-6210, "Unknown mistake"},
        {-6209, "Algorithm API timeout"},
        {-6207, "Network error"},
        {-6204, "Failed to write file"},
        {-6203, "Failed to write file"},
        {-6202, "File does not exist"},
        {-6200, "Json parsing failed"},
        {-6144, "App update faild"},
        {-6143, "Engine version mismatch"},
        {-6142, "Device mismatch"},
        {-6141, "Store mismatch"},
        {-6140, "File format mismatch"},
        {-6138, "Device firmware mismatch, function limited"},
        {-6137, "Unknown error while updating"},
        {-6134, "Reject reset while updating"},
        {-6133, "Download failed"},
        {-6132, "Download verification failed"},
        {-6131, "The device is already the latest version"},
        {-6130, "Download not started"},
        {-6128, "Device not activated"},
        {-6127, "The server failed to verify the store"},
        {-6126, "Store id format error"},
        {-6124, "Device is activated"},
        {-6117, "Device communication unknown command"},
        {-6109, "Update faild"},
        {-6103, "Camera lost"},
    };
    // Zero is not in the table, so a success code also gets the fallback text. Codes -6204 and
    // -6203 share one text, so a text cannot be mapped back to its code.
    const auto found = kTexts.find(code);
    return found == kTexts.end() ? "Unrecognized CameraError" : found->second;
}

}  // namespace quorbal::Utils::Errors
