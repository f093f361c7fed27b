// The indicator and strategy statements and the start-up scans of their
// definition folders.
//
// Definition files are stored under their base name in ./fastindicator
// (".cpp") or ./faststrategy (".hpp"), replaced whole through DurableFile.
// Their contents are never read again: the names become known at the next
// start, when the folders are scanned.
//
// Attaching to a slot the packet parser may be reading: every check comes
// first, then the factory (which may fail and then changes nothing); then the
// record is written completely, the slot's name maps updated, and the count
// published last with release ordering. The parser reads the count with
// acquire ordering and never sees a counted record that is not complete.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "catalog/durable_file.hpp"
#include "catalog/global.hpp"
#include "catalog/my_utility.hpp"
#include "tick/messages.hpp"
#include "tick/slot.hpp"
#include "tick/slot_attach.hpp"
#include "tick/tick_statements.hpp"

namespace fs = std::filesystem;

namespace HFT::InitalStorage {

Definitions Indicators;
Definitions Strategy;

}  // namespace HFT::InitalStorage

namespace {

// Where one family of definitions lives, and the texts that differ.
struct DefinitionFolder {
    const char* folder;
    const char* extension;
    HFT::InitalStorage::Definitions& known;
    std::string (*baseNameExists)(const std::string& base);
    const char* failedToSave;
};

const DefinitionFolder kIndicatorFolder{"./fastindicator", ".cpp", HFT::InitalStorage::Indicators,
                                        TickMessages::indicatorBaseNameExists,
                                        TickMessages::kFailedToSaveIndicator};
const DefinitionFolder kStrategyFolder{"./faststrategy", ".hpp", HFT::InitalStorage::Strategy,
                                       TickMessages::strategyBaseNameExists,
                                       TickMessages::kFailedToSaveStrategy};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Fills `folder.known` from the regular files in the folder: stem ->
// (absolute path, position among the regular files). Temporaries an
// interrupted replacement left are removed, and skipped should that fail.
bool loadDefinitions(const DefinitionFolder& folder) {
    folder.known.clear();
    std::error_code ec;
    if (!fs::is_directory(folder.folder, ec)) return false;
    DurableFile::removeLeftoverTemporaries(folder.folder);

    int64_t ordinal = 0;
    fs::directory_iterator entries(folder.folder, ec);
    for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
        const fs::directory_entry& entry = *entries;
        std::error_code typeError;
        if (!entry.is_regular_file(typeError)) continue;
        if (endsWith(entry.path().filename().string(), DurableFile::kTemporarySuffix)) continue;
        std::error_code pathError;
        fs::path absolute = fs::absolute(entry.path(), pathError);
        if (pathError) absolute = entry.path();
        folder.known[entry.path().stem().string()] = {absolute.lexically_normal().string(), ordinal++};
    }
    if (ec) std::cerr << TickMessages::definitionFolderUnreadable(folder.folder, ec.message()) << '\n';
    return true;
}

// The file a definition of base name `base` is stored in. The base name comes
// from a path the user gave; it must name a file inside the folder.
std::string definitionFile(const DefinitionFolder& folder, const std::string& base,
                           const std::string& givenPath) {
    if (base.empty() || base == "." || base == ".." ||
        base.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        throw std::runtime_error(TickMessages::unusableBaseName(givenPath));
    const std::string file = std::string(folder.folder) + "/" + base + folder.extension;
    if (fs::path(file).parent_path() != fs::path(folder.folder))
        throw std::runtime_error(TickMessages::unusableBaseName(givenPath));
    return file;
}

// ADD HFT INDICATOR FROM FILE / ADD STRATEGY FROM FILE.
void storeDefinition(const DefinitionFolder& folder, std::string path) {
    path.erase(std::remove(path.begin(), path.end(), '\r'), path.end());
    std::error_code ec;
    if (!fs::exists(path, ec)) throw std::runtime_error(TickMessages::fileNotExist(path));

    const std::string base = MyUtility::extractBaseName(path);
    const std::string target = definitionFile(folder, base, path);
    // Only a regular file is read: a folder cannot be, and a FIFO or device
    // could keep the statement waiting.
    struct stat st {};
    std::string content;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !DurableFile::readWhole(path, content))
        throw std::runtime_error(TickMessages::errorOpeningFile(path));

    if (folder.known.count(base)) throw std::runtime_error(folder.baseNameExists(base));

    const DurableFile::Outcome outcome = DurableFile::replace(target, content);
    if (outcome) return;
    if (outcome.step == DurableFile::Outcome::Open || outcome.step == DurableFile::Outcome::Folder)
        throw std::runtime_error(folder.failedToSave);
    throw std::runtime_error(outcome.describe(target));
}

// The configured slot `symbol` names, or "no table with this symbol exist\n".
HFT::TableColumn& attachableSlot(int64_t symbol) {
    if (!HFT::isSlotNumber(symbol) || HFT::symbolAccessArray[symbol].isFree())
        throw std::runtime_error(TickMessages::kNoTableWithSymbol);
    return HFT::symbolAccessArray[symbol];
}

}  // namespace

namespace HFT::InitalStorage {

bool initialIndicatorLoad() { return loadDefinitions(kIndicatorFolder); }
bool initialStrategyLoad() { return loadDefinitions(kStrategyFolder); }

}  // namespace HFT::InitalStorage

void IndicatorHandler::parseIndicators(const std::unique_ptr<AddHftIndicatorStatement>& statement) {
    storeDefinition(kIndicatorFolder, statement->filePath);
}

void StrategyHandler::parseStrategy(const std::unique_ptr<AddHftStrategyStatement>& statement) {
    storeDefinition(kStrategyFolder, statement->filePath);
}

void IndicatorHandler::parsingAddIndicator(const std::unique_ptr<AddIndicatorOnTableStatement>& statement) {
    statementThread.assertHeld();
    const std::string name = HFT::kindName(statement->indicatorName);
    if (!HFT::InitalStorage::Indicators.count(name))
        throw std::runtime_error(TickMessages::indicatorNotExist(name));
    HFT::TableColumn& slot = attachableSlot(statement->symbol);
    HFT::attachIndicator(slot, name, indicatorRegistry, HFT::symbolAccessArray, statement->ticks,
                         statement->columnNo, statement->arguments);
}

void StrategyHandler::parsingAddStrategy(const std::unique_ptr<AddStrategyOnTableStatement>& statement) {
    statementThread.assertHeld();
    const std::string name = HFT::kindName(statement->strategyName);
    if (!HFT::InitalStorage::Strategy.count(name))
        throw std::runtime_error(TickMessages::strategyNotExist(name));
    HFT::TableColumn& slot = attachableSlot(statement->symbol);
    HFT::requireColumn(slot, statement->columnNo);
    HFT::attachStrategy(slot, name, name, strategyRegistry, HFT::symbolAccessArray, statement->ticks,
                        statement->arguments);
}

std::string IndicatorHandler::parsingFetchIndicatorStatement(
    const std::unique_ptr<FetchIndicatorStatement>& statement) {
    const int64_t symbol = statement->symbol;
    if (!HFT::isSlotNumber(symbol)) throw std::runtime_error(TickMessages::symbolAboveLimit(symbol));
    const HFT::TableColumn& slot = HFT::symbolAccessArray[symbol];
    if (slot.isFree()) throw std::runtime_error(TickMessages::noTableRegisteredWithSymbol(symbol));

    // Positions, not values; in the map's order.
    std::string out = "{";
    bool first = true;
    for (const auto& [name, position] : slot.indicatorPositions) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += name;
        out += "\": ";
        out += std::to_string(position);
    }
    out += '}';
    return out;
}
