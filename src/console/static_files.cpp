/*
 * Finds embedded files by request path and picks a Content-Type from the extension.
 */
#include "console/static_files.hpp"

namespace Console {

const EmbeddedFile* findEmbeddedFile(std::string_view path) {
    // The bare root is served as index.html.
    if (path == "/") path = "/index.html";
    for (const EmbeddedFile& file : embeddedFiles())
        if (path == file.path) return &file;
    return nullptr;
}

std::string_view contentTypeOf(std::string_view path) {
    const auto endsWith = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    // Matching is on the suffix only, so "/app.js" gets JavaScript; any other extension falls back
    // to plain text.
    if (endsWith(".html")) return "text/html; charset=utf-8";
    if (endsWith(".js")) return "text/javascript; charset=utf-8";
    if (endsWith(".css")) return "text/css; charset=utf-8";
    if (endsWith(".png")) return "image/png";
    return "text/plain; charset=utf-8";
}

}  // namespace Console
