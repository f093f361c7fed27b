#pragma once
// Changes made behind the engine's back to the files it keeps state about,
// noticed with two system calls per statement instead of a stat per file.
//
// Several caches trust what they read from a file until it changes: the open
// journal and its length, the name in the current-database file, the table
// names of a catalog document, the open table files and where the next row
// of a table goes. Each used to stat its file on every statement to notice a
// hand edit, a removed or replaced file, or a change of working directory.
// Instead, a cache remembers changes() when it checks its file the slow way
// and trusts itself for as long as changes() answers the same.
//
// changes() moves when
//   - the working directory is another directory than at the last look (its
//     name read with getcwd, and a stat of it when the name or an event
//     leaves room for doubt; directoryChanges() moves too). The name is read
//     at every look, unless whoever can change the directory tells of it
//     (noticeDirectoryChanges): then only at a look after such a notice, or
//   - an inotify watch reported anything (one non-blocking read per
//     statement): a watched file was written and closed, had its attributes
//     or link count changed, was moved or deleted; or a name in a watched
//     folder was created, deleted or moved. Files that are rewritten only
//     whole by replacement are also watched for writes in place; the engine's
//     own appends and truncations of the journal and the table files are
//     not, so they do not count as changes. A writer that keeps such a file
//     open and has not closed it yet is noticed when it closes it.
//   - a watch could not be set (no inotify, too many watches): then it moves
//     at every look, and every cache checks its file every time, as before.
//
// A cache calls watch(path) before it reads or stats the file, so that every
// change after its check shows up at a later look.
//
// Within a statement (between beginStatement() and endStatement()) the first
// look is the statement's only one; outside a statement every call looks
// again, so code that runs no statements sees every change at once.

#include <cstdint>
#include <string>

namespace FileWatch {

// How the engine itself writes a watched file.
enum class Writes {
    Replaced,  // only by replacing it whole (catalog documents, current_db.meta)
    InPlace,   // appended or truncated through a kept descriptor (journal, tables)
};

// Marks the start and the end of a statement.
void beginStatement();
void endStatement();

// Moves whenever a cache checked before may be out of date (see above).
uint64_t changes();
// Moves whenever the working directory became another directory.
uint64_t directoryChanges();

// Watches `path` (relative to the working directory, or absolute) and the
// folders on the way to it. A missing file is watched through its folder.
void watch(const std::string& path, Writes writes);

// Moves whenever the watched file at `path` may have changed: an event about
// it, about the name of a folder on the way to it or about such a folder
// itself, a change of working directory, or a look that could not tell which
// names changed (a watch missed, events lost). REQUIRES: watch(path) was
// called before the state it describes was read.
uint64_t changesOf(const std::string& path);

// False when changes cannot be told at all (no inotify descriptor): every
// look then counts as a change of everything.
bool available();

// From now on a change of working directory is announced by
// directoryMayChange() before it is made (the Python binding's audit hook
// on os.chdir and os.fchdir), so the name need not be read at every look;
// a change not announced goes unnoticed unless the watch on "." tells. After a notice the name is read at every look until
// it differs, or has stayed the same for a second (a change to the same
// directory; a notice comes before its change, which may come late).
// Off again (tests) makes every look read the name.
void noticeDirectoryChanges(bool on = true);
// Called, from any thread, just before the working directory may change.
void directoryMayChange();

// Looks now, also within a statement, so that what the caller itself just
// changed in watched files counts as already seen: for code that builds
// state from files it has just written.
void lookAgain();

}  // namespace FileWatch
