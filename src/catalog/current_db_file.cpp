#include "catalog/current_db_file.hpp"

#include "catalog/file_stamp.hpp"
#include "catalog/messages.hpp"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "catalog/durable_file.hpp"
#include "catalog/file_watch.hpp"
#include "catalog/global.hpp"
#include "catalog/json_parser.hpp"

std::string currentDbPath = "./db/current_db.meta";

namespace CurrentDbFile {

std::string line(const std::string& name) { return "{\"current_db\":\"" + name + "\"}"; }

std::string readAtStart(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) throw std::runtime_error(CatalogMessages::kMetaFileUnopenable);

    // The file is one line; anything after the first line feed is not part
    // of it.
    std::string text;
    std::getline(in, text);

    const std::string key = "\"current_db\"";
    const size_t keyPos = text.find(key);
    if (keyPos == std::string::npos) throw std::runtime_error(CatalogMessages::kMetaKeyMissing);

    const size_t colon = text.find(':', keyPos);
    if (colon == std::string::npos) throw std::runtime_error(CatalogMessages::kMetaFormat);
    const size_t open = text.find('"', colon + 1);
    if (open == std::string::npos) throw std::runtime_error(CatalogMessages::kMetaFormat);
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos) throw std::runtime_error(CatalogMessages::kMetaFormat);

    return text.substr(open + 1, close - open - 1);
}

// ---------------------------------------------------------------------------
// Per-statement refresh. A file that has not changed since the last read is
// not read again: the name read last time still holds. Unchanged means no
// write by the engine itself since, and either no change reported by
// FileWatch (no system call at all) or, after one, the same inode, size and
// change times.

namespace {

struct RefreshCache {
    bool valid = false;
    std::string path;
    FileStamp stamp;
    uint64_t writeGeneration = 0;
    uint64_t checkedAt = 0;  // FileWatch::changes() at the last check
    bool hasName = false;
    std::string name;
};

RefreshCache gCache;

std::optional<std::string> answer(const RefreshCache& cache) {
    if (!cache.hasName) return std::nullopt;
    currentDatabase = cache.name;
    return cache.name;
}

void create(const std::string& path) {
    const DurableFile::Outcome outcome = DurableFile::replace(path, line("test") + "\n");
    if (outcome.step == DurableFile::Outcome::Folder)
        throw std::runtime_error(std::string("Error creating directory: ") + std::strerror(outcome.error));
    if (!outcome) throw std::runtime_error(CatalogMessages::cannotCreateMetaFile(path));
    ++currentDbFileWrites;
    currentDatabase = "test";
}

}  // namespace

std::optional<std::string> refresh(const std::string& path) {
    RefreshCache& cache = gCache;
    const uint64_t changes = FileWatch::changes();
    const bool current = cache.valid && cache.path == path && cache.writeGeneration == currentDbFileWrites;
    if (current && cache.checkedAt == changes) return answer(cache);

    FileWatch::watch(path, FileWatch::Writes::Replaced);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        create(path);
        return std::nullopt;
    }
    if (current && cache.stamp == FileStamp::of(st)) {
        cache.checkedAt = changes;
        return answer(cache);
    }

    cache.valid = false;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    JSONParser::JSONValue value;
    try {
        size_t position = 0;
        value = JSONParser::parseValue(text, position);
    } catch (const std::exception& e) {
        std::cerr << "Error parsing JSON: " << e.what() << '\n';
        throw std::runtime_error(CatalogMessages::kMetaJsonUnreadable);
    }
    cache.hasName = false;
    if (value.index() == JSONParser::kObject) {
        const auto& object = std::get<JSONParser::JSONObject>(value.value);
        auto member = object.find("current_db");
        if (member != object.end() && member->second.index() == JSONParser::kString) {
            cache.hasName = true;
            cache.name = std::get<std::string>(member->second.value);
        }
    }
    cache.valid = true;
    cache.path = path;
    cache.stamp = FileStamp::of(st);
    cache.writeGeneration = currentDbFileWrites;
    cache.checkedAt = changes;
    return answer(cache);
}

// ---------------------------------------------------------------------------
// Writes.

void write(const std::string& name) {
    // Only start-up creates the tree; this write never does.
    const DurableFile::Outcome outcome = DurableFile::replace(currentDbPath, line(name), false);
    // Counted whether or not it succeeded: a failed replacement may still
    // have changed what a cached read saw. Catalog lookups re-check too.
    ++catalogGeneration;
    ++currentDbFileWrites;
    if (outcome) return;
    if (outcome.step == DurableFile::Outcome::Folder)
        throw std::runtime_error(std::string("Error creating directory: ") + std::strerror(outcome.error));
    if (outcome.step == DurableFile::Outcome::Open)
        throw std::runtime_error(CatalogMessages::cannotOpenMetaFile(currentDbPath));
    throw std::runtime_error(outcome.describe(currentDbPath));
}

bool writeIntoNewTree(const std::string& path) {
    if (!DurableFile::writeSynced(path, line(""))) return false;
    ++currentDbFileWrites;
    return true;
}

}  // namespace CurrentDbFile
