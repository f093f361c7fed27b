#pragma once
// The console's page and its scripts, compiled into the module from
// src/console/static (tools/embed_files.cmake writes the table at build
// time), so the engine serves them with no file beside it.

#include <cstddef>
#include <span>
#include <string_view>

namespace Console {

struct EmbeddedFile {
    const char* path;  // "/index.html": the file's name under the root
    const unsigned char* data;
    size_t size;
};

// Every embedded file (generated).
std::span<const EmbeddedFile> embeddedFiles();

// The file served at `path` ("/" is "/index.html"), or null. Only these
// exact names are served: no path reaches the file system.
const EmbeddedFile* findEmbeddedFile(std::string_view path);

// The Content-Type of a served file, from its extension.
std::string_view contentTypeOf(std::string_view path);

}  // namespace Console
