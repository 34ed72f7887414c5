#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorbal::CameraSim {

// Template ids (sids) per item id.
using TemplateSet = std::map<std::string, std::vector<std::string>>;

// Template package ("SIGHTRA-EVO/1 crc=<crc32 hex>" line, then a JSON document with the items).
std::string makeTemplatePackage(const std::string& serial, const TemplateSet& items);

struct TemplatePackage {
    bool verified = false;  // header and checksum good
    bool readable = false;  // content could be taken into the template store
    TemplateSet items;
};
TemplatePackage readTemplatePackage(const std::string& bytes);

// Firmware package ("SIGHTRA-FW/1 board=<b> version=<v> crc=<crc32 hex>" line, then the image).
std::string makeFirmwarePackage(const std::string& board, const std::string& version, const std::string& image);

struct FirmwarePackage {
    bool verified = false;
    std::string board;
    std::string version;
};
FirmwarePackage readFirmwarePackage(const std::string& bytes);

}  // namespace quorbal::CameraSim
