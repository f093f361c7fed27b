#pragma once
// Loads the current database's catalog into the table cache (start-up and USE).
void initialDatabseLoad();
