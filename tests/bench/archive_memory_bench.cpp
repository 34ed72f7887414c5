// Peak memory of reading a backup archive: every entry kept (the reference) against the import's way,
// which keeps the last template entry only. Linux only (reads VmHWM); not a test.
// Usage: archive_memory_bench --make FILE ENTRIES MIB | --read FILE keep-all|import
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Zip/Compress.h>

#include "archive_reader.h"

namespace {

using quorbal::Utils::readArchive;

// The process's peak resident memory so far, in KiB.
long peakKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Stored entries of pseudo-random bytes: the archive is as big as what it unpacks to.
int make(const std::string& path, int entries, int mebibytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    Poco::Zip::Compress compress(file, true, true);
    std::uint32_t state = 2463534242u;
    for (int i = 0; i < entries; ++i) {
        std::string content(static_cast<std::size_t>(mebibytes) << 20, '\0');
        for (char& c : content) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = static_cast<char>(state);
        }
        std::istringstream in(content, std::ios::binary);
        const std::string name = "part" + std::to_string(i) + (i == entries - 1 ? ".evo" : ".bin");
        compress.addFile(in, Poco::DateTime(), Poco::Path(name, Poco::Path::PATH_UNIX), Poco::Zip::ZipCommon::CM_STORE);
    }
    compress.close();
    return file ? 0 : 1;
}

int read(const std::string& path, const std::string& mode) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    // The whole archive in memory, as the storage client hands it over, in a buffer of its exact size
    // so that no slack of its own growth hides what the reading adds.
    std::vector<char> archive(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    if (!file.read(archive.data(), static_cast<std::streamsize>(archive.size()))) {
        std::cerr << "cannot read " << path << "\n";
        return 1;
    }
    const long before = peakKib();
    std::uint64_t held = 0;
    if (mode == "keep-all") {
        std::vector<std::vector<char>> files;
        readArchive(archive, {}, [&files](const std::string&) {
            files.emplace_back();
            return &files.back();
        });
        for (const auto& entry : files) held += entry.size();
    } else if (mode == "import") {
        const auto entry = quorbal::Utils::lastArchiveEntry(archive, ".evo");
        held = entry ? entry->bytes.size() : 0;
    } else {
        std::cerr << "unknown mode " << mode << "\n";
        return 2;
    }
    const long after = peakKib();
    std::cout << mode << " archive_kib=" << archive.size() / 1024 << " held_kib=" << held / 1024
              << " vmhwm_before_kib=" << before << " vmhwm_after_kib=" << after << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--make") return make(args[1], std::stoi(args[2]), std::stoi(args[3]));
    if (args.size() == 3 && args[0] == "--read") return read(args[1], args[2]);
    std::cerr << "usage: archive_memory_bench --make FILE ENTRIES MIB | --read FILE keep-all|import\n";
    return 2;
}
