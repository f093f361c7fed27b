/*
 * Keeps one list of callbacks per catalog event and runs them when the catalog reports that event.
 * Each on... function appends its callback to that event's list, and the matching notifier calls
 * every callback in it, in registration order, on the caller's thread. Callbacks are never
 * removed, so one registered once hears every later event of its kind.
 */
#include "catalog/catalog_events.hpp"

#include <vector>

namespace CatalogEvents {
namespace {

// Function-local statics: listeners register from other files' static
// initializers, whose order against this file's is not defined.
std::vector<std::function<void()>>& clearedListeners() {
    static std::vector<std::function<void()>> listeners;
    return listeners;
}

using KeyColumnListener = std::function<void(const std::string&, const std::string&,
                                             const TableGlobalColumnNode&)>;
std::vector<KeyColumnListener>& keyColumnListeners() {
    static std::vector<KeyColumnListener> listeners;
    return listeners;
}

std::vector<std::function<void(const std::string&)>>& switchedListeners() {
    static std::vector<std::function<void(const std::string&)>> listeners;
    return listeners;
}

std::vector<std::function<void(const TickTableLoaded&)>>& tickTableListeners() {
    static std::vector<std::function<void(const TickTableLoaded&)>> listeners;
    return listeners;
}

using TableDroppedListener = std::function<void(const std::string&, const std::string&)>;
std::vector<TableDroppedListener>& tableDroppedListeners() {
    static std::vector<TableDroppedListener> listeners;
    return listeners;
}

std::vector<std::function<void(const std::string&)>>& databaseDroppedListeners() {
    static std::vector<std::function<void(const std::string&)>> listeners;
    return listeners;
}

}  // namespace

void onTableDropped(TableDroppedListener listener) { tableDroppedListeners().push_back(std::move(listener)); }

// A notifier whose list is empty does nothing.
void tableDropped(const std::string& database, const std::string& table) {
    for (const auto& listener : tableDroppedListeners()) listener(database, table);
}

void onDatabaseDropped(std::function<void(const std::string&)> listener) {
    databaseDroppedListeners().push_back(std::move(listener));
}

// A DROP DATABASE reports only through this list; table-drop listeners are not called here for
// each of its tables.
void databaseDropped(const std::string& database) {
    for (const auto& listener : databaseDroppedListeners()) listener(database);
}

void onTickTableLoaded(std::function<void(const TickTableLoaded&)> listener) {
    tickTableListeners().push_back(std::move(listener));
}

// The TickTableLoaded struct holds references to the caller's database name, table name and
// columns, so a listener that keeps them past this call must copy them.
void tickTableLoaded(const TickTableLoaded& table) {
    for (const auto& listener : tickTableListeners()) listener(table);
}

void onDatabaseSwitched(std::function<void(const std::string&)> listener) {
    switchedListeners().push_back(std::move(listener));
}

void databaseSwitched(const std::string& database) {
    for (const auto& listener : switchedListeners()) listener(database);
}

void onCachesCleared(std::function<void()> listener) {
    clearedListeners().push_back(std::move(listener));
}

void onKeyColumnLoaded(KeyColumnListener listener) {
    keyColumnListeners().push_back(std::move(listener));
}

// Inside USE this runs after the caches are emptied and before the new database loads, so
// listeners see empty caches.
void cachesCleared() {
    for (const auto& listener : clearedListeners()) listener();
}

void keyColumnLoaded(const std::string& database, const std::string& table,
                     const TableGlobalColumnNode& column) {
    // Runs once for each key column, so a table with one primary-key column and one unique column
    // notifies twice.
    for (const auto& listener : keyColumnListeners()) listener(database, table, column);
}

}  // namespace CatalogEvents
