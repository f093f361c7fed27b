#pragma once
// The ./db tree as a whole: its creation on a first start, the lock that
// keeps a second process out of it, and the clean-up of what a killed
// process left behind. All run from Kestrune::init on the caller's thread.

#include <string>

// Creates the tree (the table root and a current-database file naming no
// database) when dbDirectoryPath is not a directory. It is built under a
// temporary name and renamed into place, so a kill never leaves a tree
// without its current-database file. Throws "Error creating directory: ...".
void createDatabaseDirectoryIfMissing();

// Takes an exclusive lock (flock) on the dbDirectoryPath folder itself for
// the life of the process; the kernel drops it when the process dies, however
// it dies. Locking the folder rather than a file in it adds nothing to the
// tree. Calling it again once held does nothing. Throws "Database directory
// <path> is in use by another process (pid <n>)", without the pid when the
// holder cannot be found.
void lockDatabaseDirectory();

// Deletes temporaries of interrupted whole-file replacements in the tree's
// folders, and first-start trees whose builder is dead. Needs the lock.
void removeInterruptedWrites();
