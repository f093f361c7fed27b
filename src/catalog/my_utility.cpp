#include "catalog/my_utility.hpp"
#include "catalog/messages.hpp"
#include "base/thread_annotations.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "catalog/current_db_file.hpp"
#include "catalog/durable_file.hpp"
#include "catalog/file_stamp.hpp"
#include "catalog/file_watch.hpp"
#include "catalog/global.hpp"
#include "catalog/paths.hpp"
#include "catalog/json_parser.hpp"

namespace fs = std::filesystem;

std::string getCurrentDatabase(std::string path) { return CurrentDbFile::readAtStart(path); }

namespace {

// The file helpers cannot tell which file they are given; any of them may be
// a catalog document or (written by hand through them) the current-database
// file. Invalidating both derived
// caches costs one re-read at most, while a missed write would let a stale
// read through.
void noteFileWritten() {
    ++catalogGeneration;
    ++currentDbFileWrites;
}

// Every whole-file write of these helpers is a replacement: a kill leaves the
// old content or the new, never an empty or half-written file.
void replaceOrThrow(const std::string& path, std::string_view content,
                    const std::string& cannotOpenMessage, bool createFolders = true) {
    const DurableFile::Outcome outcome = DurableFile::replace(path, content, createFolders);
    noteFileWritten();
    if (outcome) return;
    if (outcome.step == DurableFile::Outcome::Folder)
        throw std::runtime_error(std::string("Error creating directory: ") + std::strerror(outcome.error));
    if (outcome.step == DurableFile::Outcome::Open) throw std::runtime_error(cannotOpenMessage);
    throw std::runtime_error(outcome.describe(path));
}

}  // namespace

namespace MyUtility {

void changeCurrentDb(std::string name) { CurrentDbFile::write(name); }

bool checkIfFileExist(std::string path) {
    path.erase(std::remove(path.begin(), path.end(), '\r'), path.end());
    path.erase(std::remove(path.begin(), path.end(), '\n'), path.end());
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    return !ec && exists;
}

void createFile(std::string path, std::string content) {
    replaceOrThrow(path, content, "Error: Could not create or open file '" + path + "' for writing");
}

void overwriteFile(std::string path, std::string content) {
    replaceOrThrow(path, content + '\n', "Failed to open file for writing: " + path);
}

std::pair<bool, std::string> readAFile(std::string path) {
    if (!checkIfFileExist(path)) return {false, ""};
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return {false, ""};
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {true, content};
}

}  // namespace MyUtility

// ---------------------------------------------------------------------------
// Table lookup. INSERT asks on every statement, so the table names of a
// catalog document are kept per path and the document is parsed again only
// when its stat() or catalogGeneration changed since the last parse. While
// FileWatch reports no change since the last check, the document is not even
// stat()ed. What a
// lookup answers (and raises) is exactly what walking a freshly loaded
// document would give:
//   (1) only a successful load is remembered; a failed load prints its
//       diagnostic and raises "Index out of bounds" on every call, as before;
//   (2) the names are those of the records before the first malformed one,
//       and that record's error is raised for any name not among them, since
//       a full walk would have stopped there.

namespace {

// A catalog document's version: its file, and the engine's own catalog writes.
struct CatalogFileStamp {
    FileStamp file;
    uint64_t generation = 0;

    bool operator==(const CatalogFileStamp& o) const { return file == o.file && generation == o.generation; }
};

struct CatalogTableNames {
    CatalogFileStamp stamp;
    uint64_t checkedAt = 0;  // FileWatch::changes() at the last check
    std::unordered_set<std::string> names;
    std::optional<std::string> walkError;  // see (2)
};

Mutex tableNamesGuard;
std::unordered_map<std::string, CatalogTableNames> tableNamesByPath GUARDED_BY(tableNamesGuard);
// The entry the last cached lookup answered from and the database it belongs
// to: a statement's lookup in the same database needs no path built.
// Cleared whenever an entry leaves tableNamesByPath.
const CatalogTableNames* lastNames = nullptr;
std::string lastNamesDatabase;

CatalogFileStamp stampOf(const struct stat& st) {
    return CatalogFileStamp{FileStamp::of(st), catalogGeneration};
}

// The member `key` of an object value; nullptr when `value` is not an object
// or lacks the key, which the walk reports like a member of the wrong type.
const JSONParser::JSONValue* objectMember(const JSONParser::JSONValue& value,
                                          const std::string& key) {
    if (value.index() != JSONParser::kObject) return nullptr;
    const auto& object = std::get<JSONParser::JSONObject>(value.value);
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// Walks the tables of a loaded catalog document the way a lookup does,
// recording every name until a record cannot be read.
void collectTableNames(const PythonLikeJSONParser& document, CatalogTableNames& out) {
    try {
        const JSONParser::JSONValue root = document[0];
        const JSONParser::JSONValue* tables = objectMember(root, "tables");
        if (!tables || tables->index() != JSONParser::kArray) throw std::runtime_error(CatalogMessages::kNotAnArray);
        for (const auto& record : std::get<JSONParser::JSONArray>(tables->value)) {
            const JSONParser::JSONValue* name = objectMember(record, "name");
            if (!name || name->index() != JSONParser::kString) throw std::runtime_error(CatalogMessages::kNotAString);
            out.names.insert(std::get<std::string>(name->value));
        }
    } catch (const std::exception& e) {
        out.walkError = e.what();
    }
}

std::pair<bool, std::string> answerLookup(const CatalogTableNames& names,
                                          const std::string& tableName) {
    if (names.names.count(tableName)) return {true, ""};
    if (names.walkError) throw std::runtime_error(*names.walkError);
    return {false, "the table name " + tableName + " not exist"};
}

}  // namespace

std::pair<bool, std::string> MyUtility::checkIfTableExist(std::string tableName) {
    {
        MutexLock guard(tableNamesGuard);
        if (lastNames && lastNamesDatabase == currentDatabase &&
            lastNames->checkedAt == FileWatch::changes() &&
            lastNames->stamp.generation == catalogGeneration && lastNames->names.count(tableName))
            return {true, ""};
    }

    const std::string path = "./db/" + currentDatabase + ".tovel.db";
    auto missing = [&tableName] {
        return std::pair<bool, std::string>{false, "the table name " + tableName + " not exist"};
    };

    // A name holding line ends is tested for existence without them but
    // loaded with them; such a path is not worth caching.
    if (path.find_first_of("\r\n") != std::string::npos) {
        if (!checkIfFileExist(path)) return missing();
        PythonLikeJSONParser document;
        if (!document.loadFromFile(path)) throw std::runtime_error(CatalogMessages::kIndexOutOfBounds);
        CatalogTableNames names;
        collectTableNames(document, names);
        return answerLookup(names, tableName);
    }

    MutexLock guard(tableNamesGuard);
    lastNames = nullptr;
    const uint64_t changes = FileWatch::changes();
    auto known = tableNamesByPath.find(path);
    if (known != tableNamesByPath.end() && known->second.checkedAt == changes &&
        known->second.stamp.generation == catalogGeneration) {
        lastNames = &known->second;
        lastNamesDatabase = currentDatabase;
        return answerLookup(known->second, tableName);
    }

    FileWatch::watch(path, FileWatch::Writes::Replaced);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        tableNamesByPath.erase(path);
        return missing();
    }
    const CatalogFileStamp stamp = stampOf(st);

    auto cached = tableNamesByPath.find(path);
    if (cached == tableNamesByPath.end() || !(cached->second.stamp == stamp)) {
        if (cached != tableNamesByPath.end()) tableNamesByPath.erase(cached);
        PythonLikeJSONParser document;
        if (!document.loadFromFile(path)) {
            // See (1): an unreadable document holds no value.
            throw std::runtime_error(CatalogMessages::kIndexOutOfBounds);
        }
        CatalogTableNames fresh;
        fresh.stamp = stamp;  // taken before the load, so a later write is always seen
        collectTableNames(document, fresh);
        cached = tableNamesByPath.emplace(path, std::move(fresh)).first;
    }
    cached->second.checkedAt = changes;
    lastNames = &cached->second;
    lastNamesDatabase = currentDatabase;

    return answerLookup(cached->second, tableName);
}

std::string MyUtility::extractBaseName(std::string path) {
    fs::path stem = fs::path(path).filename().stem();
    while (stem.has_extension()) stem = stem.stem();
    return stem.string();
}

std::string catalogTemplate(const std::string& name) {
    return "\n{\n  \"name\": \"" + name + "\",\n  \"tables\": []\n}\n";
}

// The catalog document is the database: writing it (one atomic replacement)
// is the commit point. A table folder of the same name without a catalog was
// left by a DROP DATABASE that a kill interrupted after its commit; it
// belongs to no database and must not leak into the new one.
void createDatabase(const std::string& name) {
    const std::string path = catalogDocumentPath(name);
    if (MyUtility::checkIfFileExist(path)) throw std::runtime_error(CatalogMessages::kDatabaseExists);
    removeTableFolder(name);
    MyUtility::createFile(path, catalogTemplate(name));
    currentDatabase = name;
    MyUtility::changeCurrentDb(name);
}

void removeTableFolder(const std::string& database) {
    const std::string folder = tableFolderPath(database);
    std::error_code ec;
    if (!fs::exists(folder, ec) && !ec) return;
    // Descriptors the storage layer may still hold on files in it notice the
    // removal themselves (their link count drops to zero).
    fs::remove_all(folder, ec);
    if (ec) throw std::runtime_error(CatalogMessages::removeFolderFailed(folder, ec.message()));
    DurableFile::syncParentFolder(folder);
}
