/*
 * Compares the assets built into the program with the files in the source tree's asset folder, and
 * pins the rules for looking up names and choosing content types. The comparison starts from the
 * folder: each file on disk is looked up by its bare file name, so a file added to the folder but
 * not embedded fails here. An embedded asset that has no file on disk goes unnoticed by that walk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ui_assets.h"

using quorbal::Engine::Ui::contentTypeFor;
using quorbal::Engine::Ui::findUiAsset;

namespace {

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps line endings as stored, which the byte-for-byte comparison needs. A file
    // that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

TEST(UiAssets, EveryFileOfThePageIsEmbeddedByteForByte) {
    const std::filesystem::path folder = std::filesystem::path(SIGHTRA_SOURCE_DIR) / "service/ui/assets";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const auto* asset = findUiAsset(name);
        ASSERT_NE(asset, nullptr) << "case: " << name;
        EXPECT_EQ(asset->bytes, readFile(entry.path())) << "case: " << name;
        EXPECT_EQ(asset->contentType, contentTypeFor(name)) << "case: " << name;
        ++files;
    }
    // Without this check an empty folder would pass, since the loop would compare nothing.
    EXPECT_GT(files, 0u);
}

TEST(UiAssets, TheEmptyNameIsThePageAndUnknownNamesAreNothing) {
    const auto* page = findUiAsset("");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->name, "index.html");
    EXPECT_NE(page->bytes.find("<!doctype html>"), std::string::npos);

    // Names match exactly: a change of case, a folder prefix or a trailing slash makes a name
    // unknown.
    for (const char* name : {"nope.html", "INDEX.HTML", "../index.html", "index.html/", "assets/index.html"}) {
        EXPECT_EQ(findUiAsset(name), nullptr) << "case: " << name;
    }
}

TEST(UiAssets, ContentTypeFollowsTheExtension) {
    struct Row {
        const char* name;
        const char* type;
    };
    // Only the last extension counts, so app.js.map is judged by .map and gets the fallback type.
    const std::vector<Row> rows = {
        {"index.html", "text/html; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"logo.svg", "image/svg+xml"},
        {"logo.png", "image/png"},
        {"favicon.ico", "image/x-icon"},
        {"notes.txt", "application/octet-stream"},
        {".js", "application/octet-stream"},  // a bare extension names no file
        {"app.js.map", "application/octet-stream"},
    };
    for (const auto& row : rows) EXPECT_EQ(contentTypeFor(row.name), row.type) << "case: " << row.name;
}
