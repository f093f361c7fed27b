#pragma once

#include <cstdint>
#include <string>

#include "catalog/global.hpp"

// Loads the current database's catalog into the table cache (start-up and USE).
// Runs as the statement thread (see statementThread).
void initialDatabseLoad();

// Empties every catalog-derived cache of all databases: the table cache, the
// document cache and, through CatalogEvents, what layers above keep (the
// index registry): USE and DROP DATABASE, both under dbMutex.
void clearCatalogCaches() REQUIRES(dbMutex, statementThread);

// USE: makes `name` the current database (in memory and in the
// current-database file) and loads its catalog in place of every cached one,
// holding dbMutex throughout. Listeners of CatalogEvents::databaseSwitched
// (the index build) run last, under the same lock. Throws "Database does not
// exist: <name>" with nothing changed when it has no catalog document.
// Runs as the statement thread.
void useDatabase(const std::string& name) EXCLUDES(dbMutex);

// A table record's "symbol" held as text: a base-10 number, leading blanks
// and a sign allowed, trailing text ignored. Raises "Invalid symbol text in
// JSON: '<text>'" for text that does not start with a number in 64 bits.
int64_t symbolFromText(const std::string& text);
