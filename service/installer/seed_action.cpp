// Windows Installer's entry for the station's seeds.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform.h"
#include "station_seeds.h"

namespace {

// A deferred action reads its data, and nothing else of the installation, from this property.
std::string actionData(MSIHANDLE install) {
    wchar_t none[1] = L"";
    DWORD length = 0;
    if (MsiGetPropertyW(install, L"CustomActionData", none, &length) != ERROR_MORE_DATA) return {};
    std::wstring wide(length + 1, L'\0');
    length += 1;
    if (MsiGetPropertyW(install, L"CustomActionData", wide.data(), &length) != ERROR_SUCCESS) return {};
    wide.resize(length);
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

// A line of the installation's log: names only, never a value.
void logLine(MSIHANDLE install, const std::string& text) {
    const MSIHANDLE record = MsiCreateRecord(0);
    MsiRecordSetStringA(record, 0, ("Sightra Agent seeds: " + text).c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall WriteStationSeeds(MSIHANDLE install) {
    std::vector<std::string> assignments;
    if (!quorbal::installerSeedAssignments(actionData(install), assignments)) {
        logLine(install, "the action's data is not the package's list of seeds; nothing written");
        return ERROR_INSTALL_FAILURE;
    }
    std::ostringstream report;
    const int code = quorbal::writeStationSeeds(quorbal::Platform::stationSeedFile(), assignments, report);
    logLine(install, report.str());
    return code == 0 ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}
