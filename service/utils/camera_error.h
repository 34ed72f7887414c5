#pragma once

#include <string>

namespace quorbal::Utils::Errors {

// Error codes that the camera reports in its envelope and that the agent uses itself.
enum class CameraError : int {
    MonitoringServerNotAvailable = -10002,
    MonitoringServerError = -10001,
    AlgorithmApiError = -6500,
    SyncRequestTimedOut = -6214,
    ParameterError = -6213,
    LoginFailed = -6212,
    FileVerificationFailed = -6211,
    UnknownMistake = -6210,
    AlgorithmApiTimeout = -6209,
    NetworkError = -6207,
    FailedToWriteFile = -6204,
    WriteFileFailed = -6203,
    FileDoesNotExist = -6202,
    JsonParsingFailed = -6200,
    AppUpdateFailed = -6144,
    EngineVersionMismatch = -6143,
    DeviceMismatch = -6142,
    StoreMismatch = -6141,
    FileFormatMismatch = -6140,
    DeviceFirmwareMismatch = -6138,
    UnknownErrorWhileUpdating = -6137,
    RejectResetWhileUpdating = -6134,
    DownloadFailed = -6133,
    DownloadVerificationFailed = -6132,
    AlreadyLatestVersion = -6131,
    DownloadNotStarted = -6130,
    DeviceNotActivated = -6128,
    StoreVerificationFailed = -6127,
    StoreIdFormatError = -6126,
    DeviceIsActivated = -6124,
    UnknownCommand = -6117,
    UpdateFailed = -6109,
    CameraLost = -6103,
};

// English text of a code; "Unrecognized CameraError" for any code not in the table.
std::string cameraErrorText(int code);

}  // namespace quorbal::Utils::Errors
