#pragma once
// The engine facade seen from Python. Kestrune holds no state of its own:
// every engine structure is process-wide.
//
// Concurrency, the one rule everything else builds on:
// - Statements (execute, enter_shell, init) run on the calling Python thread
//   with the interpreter lock held for the whole call, so at most one
//   statement runs at a time in a process. The one exception is the shell's
//   wait for a key (engine/input_wait.hpp): no statement runs then. State that only statements touch
//   (the table cache between catalog changes, TableFiles' descriptors, the
//   journal, one statement's lexer and parser) needs no lock beyond that.
// - Background threads touch only what their subsystem gives them:
//     the five workers (UDP receiver, packet parser, strategy parser,
//     WebSocket server, trade handler) own the tick slots' hot fields and
//     the queues between them (tick/slot.hpp says who writes what);
//     the 8 workers of HFTStorage::pool run the exchange stream tasks, each
//     on its own I/O context;
//     the MEMORY expiry worker touches the MEMORY store under its locks.
// - Locks that exist because of those threads, or for the catalog's sake,
//   are declared with the data they guard (catalog/global.hpp for dbMutex
//   and the table locks, with the lock order; memory/memory_store.hpp;
//   index/bplus_tree.hpp for the tree and node locks).

#include <string>
#include <thread>
#include <vector>

class Kestrune {
public:
    // Start-up: catalog load, stored definitions, vacuum, index build,
    // workers, built-ins. A second call in the same process does nothing.
    void init();
    // Runs one statement; never throws for a failed statement.
    std::string execute(const std::string& text);
    // Interactive loop on the terminal.
    void enter_shell();

    static std::string readLineWithHistory(std::vector<std::string>& history, int& index);

    // The five workers, in start order. Destroyed at exit: each is asked to
    // stop and joined.
    static std::vector<std::jthread> worker_threads;
};
