#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "temp_home.h"

namespace quorbal::Testing {

// Runs a browser driver script of this folder (node, headless Chromium) on a task and returns the
// JSON it wrote; null when it wrote none. A driver that fails is a test failure.
inline Poco::JSON::Object::Ptr runBrowserDriver(const std::string& script, const Poco::JSON::Object& task) {
    using namespace std::chrono_literals;
    const std::string folder = makeScratchFolder("browser-driver");
    const std::string taskFile = folder + "/task.json";
    const std::string resultFile = folder + "/result.json";
    std::ostringstream taskText;
    task.stringify(taskText);
    writeFile(taskFile, taskText.str());
    ChildProcess driver("/usr/bin/env",
                        {"node", std::string(SIGHTRA_SOURCE_DIR) + "/tests/e2e/" + script, taskFile, resultFile});
    const auto exitCode = driver.waitForExit(240s);
    const std::string result = std::filesystem::exists(resultFile) ? readFile(resultFile) : std::string();
    removeTree(folder);
    EXPECT_EQ(exitCode, std::optional<int>(0)) << script << " result so far: " << result;
    return result.empty() ? Poco::JSON::Object::Ptr()
                          : Poco::JSON::Parser().parse(result).extract<Poco::JSON::Object::Ptr>();
}

}  // namespace quorbal::Testing
