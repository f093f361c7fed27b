#pragma once
// Batch writing of tick rows: ENABLE BATCH WRITING, the per-update hook the
// packet parser calls, and the writers (one open data file per slot).

#include <cstdint>
#include <memory>
#include <string>

#include "catalog/global.hpp"
#include "query/ast.hpp"

class BatchWriter {
public:
    // ENABLE BATCH WRITING ON TABLE 'name' TICKS n. An executor: it runs as
    // the statement thread and states it on entry.
    static void parseEnableBatchStatement(const std::unique_ptr<EnableStatement>& statement);
    // Called by the packet parser after every applied packet of slot
    // `symbol`: every batchTicks-th call appends one record. True when the
    // interval was reached and the slot has a writer.
    static bool writeHFTDataToIndexFile(int symbol);
    // Opens the writer of slot `symbol` on `dataPath` unless the slot has one
    // (the catalog load, for every tick table). Raises the writer's creation
    // failures.
    static void openWriter(int64_t symbol, const std::string& dataPath) REQUIRES(statementThread);
};
