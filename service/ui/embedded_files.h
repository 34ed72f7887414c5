#pragma once

#include <cstddef>

namespace quorbal::Engine::Ui {

// One file of the page as the build embedded it (the table is generated from service/ui/assets).
struct EmbeddedFile {
    const char* name;
    const unsigned char* bytes;
    std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace quorbal::Engine::Ui
