// The one place that talks to the operating system directly (POSIX or Win32), for what the
// standard library can't do safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <string_view>

namespace sharpsift::platform {

// Why a move that copies stopped although both files could be read and written.
enum class MoveError {
    // The file changed while it was copied (written to in place): the copy is removed, the file
    // stays where it was.
    source_changed = 1,
    // Another file took the source's name while it was copied (an editor saving a new version by
    // writing a temporary file and renaming it): nothing is removed, the copy of the earlier
    // version stays at the target and the new file at the source.
    source_replaced,
    // The source is a symbolic link and the target is on another volume: a link is moved as a
    // link by a rename on one volume only; it is never copied (its target's bytes would be).
    link_across_volumes,
};
const std::error_category& move_error_category();
std::error_code make_error_code(MoveError error);

// Runs in a move that copies once the copy is complete and flushed, right before the source is
// checked and removed: where tests change the source, as another program could at that moment.
using AfterCopy = std::function<void()>;

// Moves `source` to `target`, also across volumes, and never replaces anything at `target`.
//
// On the same volume this is one atomic rename that fails if `target` exists (no check-then-rename
// window). Across volumes the file is copied into a newly created `target` (exclusive create),
// with its permissions and modification time, flushed to disk, and only then is `source` removed,
// and only if the name still holds the file that was copied (on POSIX systems; see move_by_copy).
// If anything fails, `source` stays where it was and no partial `target` is left behind.
// Throws std::filesystem::filesystem_error naming both paths (a MoveError code for a source that
// changed or was replaced meanwhile).
void move_file(const std::filesystem::path& source, const std::filesystem::path& target,
               const AfterCopy& after_copy = {});

#ifndef _WIN32
// What move_file does across volumes, callable on one volume too. The file is read through one
// descriptor from start to end; it is removed only when it did not change meanwhile (the same
// size and modification time on that descriptor) and its name still holds it: the name is first
// renamed to a private name in the same folder (an atomic step, so whatever the name holds from
// then on is no longer touched), that file is compared with the descriptor (device, inode, size,
// modification time), and only the file under the private name is removed; a file that is not the
// one copied goes back to its name. Where the file system can't rename without replacing, the
// name is compared and removed directly, which leaves a window of a few system calls.
void move_by_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                  const AfterCopy& after_copy = {});
#endif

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

// The folder where programs keep this user's data: $XDG_DATA_HOME when it is an absolute path,
// else ~/.local/share (POSIX); %LOCALAPPDATA% on Windows. Empty when the system names none.
std::filesystem::path user_data_folder();

// Replaces the contents of `path` so that a reader, even after a crash or a power cut, finds
// either the old contents or the new ones, never a mix: the bytes go into a new file in the same
// folder, which is flushed to disk and then renamed over `path`; the folder is flushed too.
// Throws std::filesystem::filesystem_error; then `path` is as it was and no new file is left.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` to `path` (created if missing) in one write; with `flush_to_disk`, waits until
// they are on the disk. Throws std::filesystem::filesystem_error.
void append_to_file(const std::filesystem::path& path, std::string_view bytes, bool flush_to_disk);

// The computer's physical memory in bytes (0 when the system won't say).
std::uint64_t physical_memory();

// What tells a changed file from an unchanged one: its size and last modification time, and what
// a different file moved into place under the same name with copied times (cp -p, rsync -t,
// touch -r) can't keep: its identity on its volume and the time its entry last changed.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // nanoseconds since 1970-01-01 UTC
    // POSIX: the inode number. Windows: the file index (GetFileInformationByHandle).
    std::uint64_t file_id = 0;
    // POSIX: st_ctim, the last change of the inode (content, rename, links, permissions; never
    // settable by a program). Windows: FILE_BASIC_INFO's ChangeTime. Nanoseconds since 1970.
    std::int64_t ctime_ns = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path` (a link is followed), or nothing when it can't be read or isn't a regular file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// What tells one file from another that took its name: the device and file number, with the size
// and modification time. A link is itself (its target is not looked at).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;  // the file number (on Windows the file index)
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool link = false;     // a symbolic link
    bool folder = false;   // a folder

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of whatever is at `path`, a link not followed; nothing when there is nothing.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Sets the modification time of `path` (a link is followed). Throws std::filesystem::filesystem_error.
void set_modification_time(const std::filesystem::path& path, std::int64_t mtime_ns);

// Whether the file at `path` can't be written by this process (its permissions or a read-only
// attribute say so); false when it can't be told.
bool read_only(const std::filesystem::path& path);

// This process's number.
std::int64_t process_id();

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

// The address of `symbol` (a function or object, named as the linker names it) in the shared
// library `library` (a file name the system's loader looks up as for a program's own libraries),
// loading the library when it is first asked for; a loaded library stays loaded. nullptr when
// either can't be found, with the loader's reason in `error`.
void* library_symbol(const std::string& library, const std::string& symbol, std::string& error);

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

template <>
struct std::is_error_code_enum<sharpsift::platform::MoveError> : std::true_type {};
