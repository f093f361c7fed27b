// The one-entry statement journal "logging.txt".
//
// Every statement is journaled before it runs and the journal is emptied once
// a result exists, so the journal costs two writes per statement. Opening,
// truncating and closing the file each time is slow: on ext4, close() after a
// truncation that dropped data starts writeback of the file (the
// "auto_da_alloc" heuristic), hundreds of µs per statement. The descriptor
// therefore stays open between statements and each call only:
//
//   (1) makes sure the descriptor still names "logging.txt" of the *current*
//       working directory. The process may chdir, and someone may delete,
//       replace or rewrite the file between statements. While FileWatch
//       reports no change since the last check, the descriptor and the
//       length known from the engine's own writes still hold. After a change
//       the file is stat()ed by name and its device and inode compared with
//       the cached descriptor; a mismatch or a missing file reopens (and so
//       recreates) the journal. The stat also refreshes the known length, so
//       an outside write is noticed too.
//   (2) positions the text at offset 0 and shortens the file only when it
//       holds more than the new text.
//
// What remains is the pwrite and the ftruncate themselves: on ext4 a shrink
// to 0 is a journaled metadata change (several µs) and the next pwrite
// allocates the page again, so a statement's journal costs ~10-15 µs there.
//
// Crash reasoning. A killed process loses no write() it already made (the
// data is in the page cache), so there is no fsync: the journal protects
// against a dying process, not against power loss. At any
// instant the file holds either nothing, the running statement's text, or
// (for as long as the previous statement's failure left it there) the
// previous statement's text:
//   - logging() on an empty journal is one pwrite: a crash before it leaves
//     the journal empty, which is right because the statement has not run.
//   - logging() over a longer leftover text truncates to 0 *before* writing,
//     so a crash in between leaves an empty journal rather than the new text
//     followed by the tail of the old one (which replay would run as a
//     statement of its own).
//   - clear_log() is one ftruncate: before it the statement is replayed at
//     the next shell start, after it it is not.
//
// Callers are the thread running execute() or the shell, one statement at a
// time (the engine's concurrency rule, engine/kestrune.hpp). The descriptor
// is GUARDED_BY journalMutex all the same, so that the rule is checked where
// it can be and a caller outside it (a C++ test driving the journal from
// threads) can never write through a descriptor another has just closed.

#include "engine/journal.hpp"
#include "engine/applied_mark.hpp"
#include "base/thread_annotations.hpp"

#include "catalog/file_watch.hpp"
#include "query/lexer.hpp"
#include "query/parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>

namespace {

constexpr const char* kJournalPath = "logging.txt";

struct JournalFile {
    int fd = -1;
    bool checkedThisStatement = false;  // logging() revalidated; clear_log() may trust it
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;          // length of the file as of the last check or write
    uint64_t checkedAt = 0;  // FileWatch::changes() at the last check
};

Mutex journalMutex;
JournalFile journal GUARDED_BY(journalMutex);
uint64_t descriptorOpens GUARDED_BY(journalMutex) = 0;

void dropDescriptor() REQUIRES(journalMutex) {
    if (journal.fd >= 0) ::close(journal.fd);
    journal.fd = -1;
}

// Makes journal.fd name the file "logging.txt" of the current working
// directory, creating it when missing. False when it cannot be opened.
bool revalidate() REQUIRES(journalMutex) {
    const uint64_t changes = FileWatch::changes();
    if (journal.fd >= 0 && journal.checkedAt == changes) return true;
    FileWatch::watch(kJournalPath, FileWatch::Writes::InPlace);
    struct stat st;
    if (journal.fd >= 0) {
        if (::stat(kJournalPath, &st) == 0 && st.st_dev == journal.dev &&
            st.st_ino == journal.ino) {
            journal.size = st.st_size;
            journal.checkedAt = changes;
            return true;
        }
        dropDescriptor();
    }
    int fd;
    do {
        fd = ::open(kJournalPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    ++descriptorOpens;
    AppliedMark::forgetFile();  // the mark lives beside this journal
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    journal.fd = fd;
    journal.dev = st.st_dev;
    journal.ino = st.st_ino;
    journal.size = st.st_size;
    journal.checkedAt = changes;
    return true;
}

// journal.fd valid.
bool truncateTo(off_t length) REQUIRES(journalMutex) {
    int rc;
    do {
        rc = ::ftruncate(journal.fd, length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    journal.size = length;
    return true;
}

// journal.fd valid.
void writeAtStart(const std::string& text) REQUIRES(journalMutex) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(journal.fd, text.data() + done, text.size() - done,
                                   static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (static_cast<off_t>(done) > journal.size) journal.size = static_cast<off_t>(done);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool allBlank(const std::string& text) {
    for (char c : text)
        if (!isBlank(c)) return false;
    return true;
}

}  // namespace

void logging(const std::string& text) {
    MutexLock lock(journalMutex);
    journal.checkedThisStatement = false;
    if (!revalidate()) {
        std::cout << "Error opening file!\n";
        std::cout.flush();
        return;
    }
    // The mark of an earlier statement is void before the journal names a
    // new one (engine/applied_mark.hpp).
    AppliedMark::journaled(text);
    // A leftover longer than the new text goes first: see the crash notes.
    if (journal.size > static_cast<off_t>(text.size())) truncateTo(0);
    writeAtStart(text);
    journal.checkedThisStatement = true;
}

void journalStatement(const std::string& text, std::span<const Token> tokens) {
    static const std::string nothing;
    logging(statementCarriesSecret(tokens) ? nothing : text);  // no copy of the text
}

void clear_log() {
    MutexLock lock(journalMutex);
    // Within one statement nothing else touches the journal, so the check
    // logging() just made still holds.
    const bool trusted = journal.checkedThisStatement && journal.fd >= 0;
    journal.checkedThisStatement = false;
    AppliedMark::statementEnded();
    if (!trusted && !revalidate()) return;  // not reported
    if (journal.size != 0) truncateTo(0);
}

std::vector<std::string> splitStatements(const std::string& text) {
    std::vector<std::string> pieces;
    if (allBlank(text)) return pieces;
    // The lexer decides what is a string literal. A text it refuses is one
    // piece, which fails again as a whole on replay: after an unterminated
    // quote everything is literal text, and literal text never runs.
    Lexer lexer(text);
    size_t semicolons = 0;
    try {
        lexer.tokenize();
        for (const Token& token : lexer.tokens) semicolons += token.type == SEMICOLON;
    } catch (const std::exception&) {
        pieces.push_back(text);
        return pieces;
    }
    // The text lexed, so every quote outside a literal opens one that the same
    // quote character closes (there are no escapes), and every semicolon
    // outside a literal is a SEMICOLON token.
    std::string piece;
    char quote = 0;
    size_t cuts = 0;
    for (char c : text) {
        piece += c;
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ';') {
            pieces.push_back(std::move(piece));
            piece.clear();
            ++cuts;
        }
    }
    if (!allBlank(piece)) pieces.push_back(std::move(piece));
    if (cuts != semicolons) return {text};  // never: the lexer and the cut disagree
    return pieces;
}

RecoveredJournal recoverJournal() {
    MutexLock lock(journalMutex);
    RecoveredJournal recovered;

    std::string text;
    {
        int fd;
        do {
            fd = ::open(kJournalPath, O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return recovered;  // a journal that cannot be read is empty
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    if (allBlank(text)) return recovered;  // left as it is

    // Through the cached descriptor, which keeps its identity and known length
    // in step with the file; checking it also makes the mark the one of this
    // working directory.
    journal.checkedThisStatement = false;
    const bool open = revalidate();

    recovered.text = text;
    recovered.alreadyApplied = AppliedMark::alreadyApplied(text);
    if (!recovered.alreadyApplied) recovered.statements = splitStatements(text);

    // Emptied before the pieces run, so a piece that fails again is not
    // replayed a second time.
    if (open) truncateTo(0);
    return recovered;
}

std::vector<std::string> exec_rem_sqls() { return recoverJournal().statements; }

uint64_t journalOpenCount() {
    MutexLock lock(journalMutex);
    return descriptorOpens;
}
