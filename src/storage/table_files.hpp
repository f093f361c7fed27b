#pragma once
// Open descriptors of table files, kept between statements.
//
// Statements used to open, use and close every file; at tens of thousands of
// statements per second the opens dominate. A cached descriptor is reused
// while nothing watched has changed (FileWatch); after a change it is checked
// once: fstat(fd).st_nlink > 0 catches a file removed (DROP, by hand) or
// replaced by a rename (vacuum), and a change of working directory drops
// every descriptor. Writes go straight to the kernel with pwrite, so a killed
// process loses nothing already written and every statement sees all earlier
// ones.
//
// The cache is bounded (least recently used first out, a quarter of
// RLIMIT_NOFILE, 16 to 4096 descriptors): a descriptor handed out stays open
// until the cache has opened that many others, which no single statement
// does, so thousands of tables never exhaust the process's descriptors.
//
// Single-threaded by contract: statements reach the engine one at a time.

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace TableFiles {

// Descriptor for `path` opened read-write, or -1 when the file cannot be
// opened (errno set). Never creates the file. `size`, when given, receives
// the file's current size.
int open(const std::string& path, int64_t* size = nullptr);

// Marks the start of a statement (FileWatch::beginStatement): the working
// directory and the watched files are looked at once per statement.
void beginStatement();

// Moves whenever a descriptor handed out before may no longer be the file
// its path names or may have been written by someone else: a write through
// writeAt, a descriptor opened, closed or forgotten, a change of working
// directory, and any change FileWatch reports. While it stays the same,
// what a caller learnt about the files (their sizes, their last record) still
// holds, as far as the engine's own writes go.
uint64_t generation();
// Closes and forgets every cached descriptor whose path starts with `prefix`.
void forget(const std::string& prefix);
void forgetAll();

// Size of an open file, or -1.
int64_t size(int fd);

// Reads [offset, offset + length) into out (shorter at end of file).
bool readAt(int fd, int64_t offset, size_t length, std::string& out);
// Reads the whole file.
bool readAll(int fd, std::string& out);
// Writes all of `length` bytes at offset; false on failure. Moves generation().
bool writeAt(int fd, int64_t offset, const char* bytes, size_t length);

}  // namespace TableFiles
