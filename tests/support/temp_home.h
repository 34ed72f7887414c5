#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorbal::Testing {

// A scratch home folder for the process until destroyed: HOME and XDG_DATA_HOME point into it, or on
// Windows the user's application-data and documents folders (the process then owns them: one test
// process at a time per Wine prefix).
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }

private:
    // What the home replaced, given back when it is destroyed.
    struct Previous {
        std::string name;
        std::optional<std::string> value;  // none: it was not set
    };

    std::string path_;
    std::vector<Previous> previous_;
};

// A fresh empty folder under the system temporary folder; removed with its content by `removeTree`.
std::string makeScratchFolder(const std::string& prefix);
void removeTree(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// Names of the entries of a folder; empty when it does not exist.
std::vector<std::string> listFolder(const std::string& path);

}  // namespace quorbal::Testing
