#pragma once
// "logging.mark", beside the journal: what the journaled statement's effect
// will be detectable by, so that the shell's replay runs a statement at most
// once. The journal is emptied only after a statement's last file change; a
// crash in between leaves a statement that is already on disk in the journal,
// and running it again would store its rows twice.
//
// The mark is recorded before the statement's first change of rows or of a
// catalog document:
//   INSERT, UPDATE  the table and the first row ID the statement appends
//   DELETE          the table and the row ID of the first record it flags
//   CREATE, DROP    a catalog document and its state (present, size, hash)
// and names the journaled text (length and hash), so that it never speaks for
// another statement. A statement that changes nothing (an UPDATE matching no
// row, a failure before the first write) leaves no mark and is replayed as
// before; so is any journal without a mark of its own.
//
// Cost: the file is mapped once per working directory and the mark is written
// with plain stores into the mapping, so recording it makes no system call. A
// killed process loses no store already made into a shared file mapping (the
// page is the kernel's page cache, as a write() would leave it); like the
// journal, the mark protects against a dying process, not a power loss.
//
// Torn marks: a mark is valid only when its check word matches the rest; the
// check word is cleared before the journal takes a new text and stored last
// when a mark is complete. A kill half-way leaves an invalid mark: the
// statement is replayed, as it would be without marks.
//
// Statement thread only (the engine's concurrency rule): the journal calls in
// under its own mutex, storage through StatementEffect's listener.

#include <string>

namespace AppliedMark {

// The journal now holds `text` (empty for a statement carrying a secret):
// any earlier mark is void, and the statement's first change may record one.
void journaled(const std::string& text);
// The statement is over (its journal emptied): later changes record nothing.
void statementEnded();
// The working directory or the journal file changed: the mark file is looked
// up again before its next use.
void forgetFile();

// CREATE and DROP: the catalog document at `path` is what the statement
// changes (written whole, so its state before tells).
void recordCatalog(const std::string& path);

// For the replay: true when a valid mark names `journalText` and its effect
// is on disk (after init()'s recovery of interrupted writes).
bool alreadyApplied(const std::string& journalText);

}  // namespace AppliedMark
