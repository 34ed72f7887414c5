/*
 * Writes and reads the two package formats, each a header line with a CRC-32 followed by the
 * payload. The make functions compute the checksum over the payload bytes and put it in the
 * header; the read functions share splitPackage, which recomputes it before anything in the
 * payload is used. Failures are reported through the flags of the returned struct, not by
 * exceptions.
 */
#include "sim_packages.h"

#include <sstream>

#include <Poco/Checksum.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/NumberFormatter.h>
#include <Poco/StringTokenizer.h>

namespace quorbal::CameraSim {
namespace {

const std::string kTemplateMagic = "SIGHTRA-EVO/1";
const std::string kFirmwareMagic = "SIGHTRA-FW/1";

// Padded with zeros to 8 digits, so an empty payload gives "00000000". splitPackage compares the
// text itself, so padding and letter case must match exactly.
std::string crcOf(const std::string& payload) {
    Poco::Checksum checksum(Poco::Checksum::TYPE_CRC32);
    checksum.update(payload.data(), static_cast<unsigned>(payload.size()));
    return Poco::NumberFormatter::formatHex(checksum.checksum(), 8);
}

// Splits "<magic> key=value ...\n<payload>"; false when the magic or the checksum does not match.
bool splitPackage(const std::string& bytes, const std::string& magic, std::map<std::string, std::string>& fields,
                  std::string& payload) {
    // Only the first newline separates header from payload, so the payload may contain more of
    // them. The limit of 512 keeps arbitrary data from being taken for a very long header.
    const auto newline = bytes.find('\n');
    if (newline == std::string::npos || newline > 512) return false;
    Poco::StringTokenizer words(bytes.substr(0, newline), " ",
                                Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    if (words.count() == 0 || words[0] != magic) return false;
    for (size_t i = 1; i < words.count(); ++i) {
        // Cuts at the first '=', so a value may contain further ones. A word without '=' makes the
        // whole header invalid; a repeated key keeps its last value.
        const auto eq = words[i].find('=');
        if (eq == std::string::npos) return false;
        fields[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    payload = bytes.substr(newline + 1);
    return fields.count("crc") != 0 && fields["crc"] == crcOf(payload);
}

}  // namespace

std::string makeTemplatePackage(const std::string& serial, const TemplateSet& items) {
    Poco::JSON::Object root;
    root.set("sn", serial);
    Poco::JSON::Array list;
    for (const auto& [id, sids] : items) {
        Poco::JSON::Object item;
        item.set("id", id);
        Poco::JSON::Array templates;
        for (const auto& sid : sids) templates.add(sid);
        item.set("templates", templates);
        list.add(item);
    }
    root.set("items", list);
    std::ostringstream payload;
    root.stringify(payload);
    return kTemplateMagic + " crc=" + crcOf(payload.str()) + "\n" + payload.str();
}

// Has three outcomes: not verified when header or checksum is bad, verified but not readable when
// the JSON has the wrong shape, or both. An early return can leave some items filled in, so items
// counts only when readable is true.
TemplatePackage readTemplatePackage(const std::string& bytes) {
    TemplatePackage package;
    std::map<std::string, std::string> fields;
    std::string payload;
    if (!splitPackage(bytes, kTemplateMagic, fields, payload)) return package;
    package.verified = true;
    try {
        const auto root = Poco::JSON::Parser().parse(payload).extract<Poco::JSON::Object::Ptr>();
        const auto items = root->getArray("items");
        if (!items) return package;
        for (size_t i = 0; i < items->size(); ++i) {
            const auto item = items->getObject(static_cast<unsigned>(i));
            const auto templates = item ? item->getArray("templates") : nullptr;
            // A null item gives null templates, so the first test also protects the call on item.
            // Ids must be JSON strings; a number is refused.
            if (!templates || !item->get("id").isString()) return package;
            // An id that occurs twice gathers the templates of both entries in one list.
            auto& sids = package.items[item->getValue<std::string>("id")];
            for (size_t j = 0; j < templates->size(); ++j) {
                const auto sid = templates->get(static_cast<unsigned>(j));
                if (!sid.isString()) return package;
                sids.push_back(sid.toString());
            }
        }
        package.readable = true;
    } catch (const Poco::Exception&) {
        package.items.clear();
    }
    return package;
}

// board and version must not contain spaces or newlines, because the header is split at them: the
// version "1.2 beta" would leave the word "beta" without '=' and the package could not be read
// back.
std::string makeFirmwarePackage(const std::string& board, const std::string& version, const std::string& image) {
    return kFirmwareMagic + " board=" + board + " version=" + version + " crc=" + crcOf(image) + "\n" + image;
}

// A version is required, while a missing board is returned as an empty string. The image is only
// checksummed, not returned.
FirmwarePackage readFirmwarePackage(const std::string& bytes) {
    FirmwarePackage package;
    std::map<std::string, std::string> fields;
    std::string payload;
    if (!splitPackage(bytes, kFirmwareMagic, fields, payload) || fields["version"].empty()) return package;
    package.verified = true;
    package.board = fields["board"];
    package.version = fields["version"];
    return package;
}

}  // namespace quorbal::CameraSim
