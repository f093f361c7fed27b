#include "engine/kestrune.hpp"

#include <exception>
#include <iostream>
#include <mutex>

#include "catalog/catalog_load.hpp"
#include "catalog/database_directory.hpp"
#include "engine/journal.hpp"
#include "engine/settings.hpp"
#include "index/index_registry.hpp"
#include "memory/memory_store.hpp"
#include "query/lexer.hpp"
#include "query/parser.hpp"
#include "storage/pager_handler.hpp"
#include "storage/table_files.hpp"
#include "tick/tick_statements.hpp"
#include "tick/workers.hpp"

std::vector<std::jthread> Kestrune::worker_threads;

namespace {
std::once_flag initOnce;
}

void Kestrune::init() {
    // A second init() in the same process does nothing: the engine's state is
    // process-wide and a second set of workers would fight over the ports.
    std::call_once(initOnce, [] {
        TableFiles::beginStatement();
        const Settings settings = readSettingsFromEnvironment();
        setEngineSettings(settings);

        // One live engine per directory: the lock comes before anything in
        // ./db is read or written, and clean-up of what a killed process
        // left only once no other process can be writing.
        createDatabaseDirectoryIfMissing();
        lockDatabaseDirectory();
        removeInterruptedWrites();
        initialDatabseLoad();
        HFT::InitalStorage::initialIndicatorLoad();
        HFT::InitalStorage::initialStrategyLoad();
        runVacuum();
        initializePrimaryIndexBtrees("abcd", true);

        worker_threads.emplace_back(NetFeed::run_receiver, settings.cpus[0]);
        worker_threads.emplace_back(NetFeed::run_packet_parser, settings.cpus[1]);
        worker_threads.emplace_back(NetFeed::run_strategy_parser, settings.cpus[2]);
        worker_threads.emplace_back(init_web_sockets, settings.cpus[3]);
        worker_threads.emplace_back(tradeHandler::run_trade_handler, settings.cpus[4]);

        IndicatorHandler::registerBuiltins();
        StrategyHandler::registerBuiltins();
        memoryStore.startExpiryWorker();
    });
}

std::string Kestrune::execute(const std::string& text) {
    TableFiles::beginStatement();
    try {
        // The journal gets the text before the statement runs; the text is
        // lexed first only so that a statement carrying a secret can be kept
        // out of it. A text that does not lex is journaled like any other.
        Lexer lexer(text);
        std::vector<Token*> tokens;
        try {
            tokens = lexer.tokenize();
        } catch (...) {
            journalStatement(text, lexer.tokens);
            throw;
        }
        journalStatement(text, lexer.tokens);
        std::string result;
        {
            Parser parser(std::move(tokens));
            parser.ensureCurrentDbFile("db/current_db.meta");
            result = parser.parse();
        }
        clear_log();
        return result;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << '\n';
        std::cerr.flush();
        return "Error\n";
    }
}
