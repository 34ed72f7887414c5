#pragma once

#include <string_view>

namespace quorbal::Engine::Ui {

// A file of the technician's page, compiled into the agent.
struct UiAsset {
    std::string_view name;
    std::string_view contentType;
    std::string_view bytes;
};

// The file called `name`; an empty name is the page itself (index.html). Nothing for an unknown name.
const UiAsset* findUiAsset(std::string_view name);

// The content type a browser needs for a file of this name, by its extension.
std::string_view contentTypeFor(std::string_view fileName);

}  // namespace quorbal::Engine::Ui
