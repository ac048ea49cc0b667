// The one place that talks to the operating system directly (POSIX or Win32), for what the
// standard library can't do safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace sharpsift::platform {

// Moves `source` to `target`, also across volumes, and never replaces anything at `target`.
//
// On the same volume this is one atomic rename that fails if `target` exists (no check-then-rename
// window). Across volumes the file is copied into a newly created `target` (exclusive create),
// with its permissions and modification time, flushed to disk, and only then is `source` removed.
// If anything fails, `source` stays where it was and no partial `target` is left behind.
// Throws std::filesystem::filesystem_error naming both paths.
void move_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Raised by ReadOnlyFile for something that is not a regular file: a named pipe, a socket, a
// device or a folder.
class NotARegularFile : public std::filesystem::filesystem_error {
public:
    explicit NotARegularFile(const std::filesystem::path& path);
};

// A regular file opened for reading (a link is followed to its target).
//
// Opening never blocks and has no side effects: a named pipe is opened without waiting for a
// writer, and anything that turns out not to be a regular file (the check is made on the open
// file itself, so the name can't be swapped for a pipe in between) is closed at once and refused.
//
// Threads: one at a time.
class ReadOnlyFile {
public:
    // Throws NotARegularFile, or std::filesystem::filesystem_error with the system's error.
    explicit ReadOnlyFile(const std::filesystem::path& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // The size when it was opened.
    std::uint64_t size() const { return size_; }

    // Reads into `buffer` from `offset` on: the whole buffer, or less only where the file ends.
    // Throws std::filesystem::filesystem_error on a read error.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

private:
    std::filesystem::path path_;  // for error messages
    std::intptr_t handle_;        // a file descriptor or a HANDLE
    std::uint64_t size_ = 0;
};

// The computer's physical memory in bytes (0 when the system won't say).
std::uint64_t physical_memory();

// Hands memory the process has freed back to the system where the allocator keeps it (glibc keeps
// freed blocks in its arenas, so a process that decoded a large photo once stays large).
void release_free_memory();

// New contents for a file, written in full to a temporary file beside it (same folder, so the same
// volume) and flushed to disk, then put in place by one rename: whoever reads the file sees either
// the old contents or the new, never a part, even after a crash. The temporary file is named
// ".NAME.sharpsift-XXXXXXXX.tmp" and removed again unless one of the two commits put it in place.
// (platform_staged_file_posix.cpp, platform_staged_file_windows.cpp)
//
// Threads: one at a time.
class StagedFile {
public:
    // Writes `bytes` to the temporary file and flushes it. When `target` exists, the temporary
    // file takes its permissions. Throws std::filesystem::filesystem_error.
    StagedFile(const std::filesystem::path& target, std::string_view bytes);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Renames the temporary file over `target`, whatever is there now.
    void replace_target();
    // Renames the temporary file to `target` only if nothing is there: otherwise throws
    // std::filesystem::filesystem_error with std::errc::file_exists and leaves both as they are.
    void create_target();

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    bool committed_ = false;
};

}  // namespace sharpsift::platform
