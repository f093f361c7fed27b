#pragma once
// Whole-file replacement that a killed process cannot leave half done.
//
// Every file the engine rewrites as a whole (catalog documents, the
// current-database file, definition, key and settings files) goes through
// replace(): the new content is written to a temporary beside the target,
// synced, renamed over the target, and the folder is synced. A kill at any
// instant leaves either the old file or the new one, plus at most a stray
// temporary, which the next start removes (removeLeftoverTemporaries).
//
// Appends to table files do not come here: they are never rewritten whole
// and are not synced (a killed process loses no completed write).

#include <string>
#include <string_view>

namespace DurableFile {

// Ends the name of every temporary a replacement writes. No engine file name
// ends like this, so a start may delete whatever does.
inline constexpr std::string_view kTemporarySuffix = ".krune-tmp";

// What went wrong, for callers that keep their own message for a file that
// cannot be opened.
struct Outcome {
    enum Step { Done, Open, Write, Sync, Rename, Folder } step = Done;
    int error = 0;  // errno of the failing call

    explicit operator bool() const { return step == Done; }
    // "<what failed> <path>: <reason>", for any step but Done.
    std::string describe(const std::string& path) const;
};

// Who may read the new file: everyone the umask allows, or its owner only
// (mode 0600 whatever the umask; for secrets such as API keys).
enum class Access { Default, OwnerOnly };

// Replaces `path` with exactly `content`, creating missing parent folders
// unless told not to (a missing folder then fails at Open). With OwnerOnly
// the content is never readable by others, not even in the temporary.
Outcome replace(const std::string& path, std::string_view content, bool createFolders = true,
                Access access = Access::Default);

// Creates (or truncates) `path`, writes `content` and syncs it; no rename.
// For files that become visible only through a later commit step.
Outcome writeSynced(const std::string& path, std::string_view content, Access access = Access::Default);

// Creates `folder` and its missing ancestors, syncing the parent of each one
// created, so the new entries outlive the process. Throws std::runtime_error
// "Error creating directory: <reason>".
void createDirectories(const std::string& folder);

// fsync of a folder, so renames, creations and removals in it are durable.
// Answers false with errno set on failure.
bool syncFolder(const std::string& folder);
// syncFolder of the folder holding `path` ("." for a bare name).
bool syncParentFolder(const std::string& path);

// Reads the whole file at `path` into `out`. False on failure, with errno
// set (ENOENT for a missing file).
bool readWhole(const std::string& path, std::string& out);

// Deletes the temporaries of replacements a killed process left in `folder`
// (not recursive). A missing folder is not an error.
void removeLeftoverTemporaries(const std::string& folder);

}  // namespace DurableFile
