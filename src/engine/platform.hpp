// The one place that talks to the operating system directly (POSIX or Win32), for what the
// standard library can't do safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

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

// A file's size and last modification time, what tells a changed file from an unchanged one.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // nanoseconds since 1970-01-01 UTC

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path` (a link is followed), or nothing when it can't be read or isn't a regular file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The present time in the same scale as FileStamp::mtime_ns.
std::int64_t now_ns();

// The user's folder for caches: $XDG_CACHE_HOME, else ~/.cache (on Windows %LOCALAPPDATA%); empty
// when the environment names none.
std::filesystem::path user_cache_folder();

// A civil date and time (month 1-12, day 1-31), without a time zone.
struct CivilTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The computer's local date and time at `posix_seconds` (seconds since 1970-01-01 00:00 UTC):
// undoes mktime, which libraries use to turn a camera's clock into such seconds. nullopt when the
// system can't say.
std::optional<CivilTime> local_civil_time(std::int64_t posix_seconds);

// Hands memory the process has freed back to the system where the allocator keeps it (glibc keeps
// freed blocks in its arenas, so a process that decoded a large photo once stays large).
void release_free_memory();

}  // namespace sharpsift::platform
