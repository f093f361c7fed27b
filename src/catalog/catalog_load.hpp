#pragma once
// Loads the current database's catalog into the table cache (start-up and USE).
void initialDatabseLoad();

// Empties every catalog-derived cache of all databases (the table cache, the
// document cache and the index registry): USE and DROP DATABASE.
void clearCatalogCaches();
