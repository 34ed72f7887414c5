/*
 * Looks up the embedded page files by name. The first lookup builds a table from the generated
 * array, deriving each content type from the file's extension, and later lookups scan that same
 * table. Its entries are views of the embedded names and bytes, so no file content is copied.
 */
#include "ui_assets.h"

#include <vector>

#include "embedded_files.h"

namespace quorbal::Engine::Ui {
namespace {

constexpr std::string_view kIndex = "index.html";

std::vector<UiAsset> buildTable() {
    std::vector<UiAsset> table;
    table.reserve(kEmbeddedFileCount);
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
        const EmbeddedFile& file = kEmbeddedFiles[i];
        table.push_back({file.name, contentTypeFor(file.name),
                         std::string_view(reinterpret_cast<const char*>(file.bytes), file.size)});
    }
    return table;
}

}  // namespace

std::string_view contentTypeFor(std::string_view fileName) {
    struct Type {
        std::string_view extension;
        std::string_view contentType;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},                   {".ico", "image/x-icon"},
    };
    for (const auto& type : kTypes) {
        // The name must be longer than the extension, which keeps the subtraction from wrapping
        // and leaves a bare ".js" unmatched. Case matters: "LOGO.PNG" gets the fallback type.
        if (fileName.size() > type.extension.size() &&
            fileName.substr(fileName.size() - type.extension.size()) == type.extension)
            return type.contentType;
    }
    return "application/octet-stream";
}

const UiAsset* findUiAsset(std::string_view name) {
    // Initialised once, even with concurrent first calls, and not changed afterwards, so the
    // returned pointers stay valid.
    static const std::vector<UiAsset> table = buildTable();
    const std::string_view wanted = name.empty() ? kIndex : name;
    for (const auto& asset : table) {
        if (asset.name == wanted) return &asset;
    }
    return nullptr;
}

}  // namespace quorbal::Engine::Ui
