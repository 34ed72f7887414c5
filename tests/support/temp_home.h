#pragma once

#include <string>
#include <vector>

namespace quorbal::Testing {

// A scratch home folder for the process: HOME and XDG_DATA_HOME point into it until destroyed.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_home_;
    std::string previous_xdg_;
    bool had_xdg_ = false;
};

// A fresh empty folder under the system temporary folder; removed with its content by `removeTree`.
std::string makeScratchFolder(const std::string& prefix);
void removeTree(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// Names of the entries of a folder; empty when it does not exist.
std::vector<std::string> listFolder(const std::string& path);

}  // namespace quorbal::Testing
