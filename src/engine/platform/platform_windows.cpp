// The platform unit on Windows (Win32): moves, files opened for reading, the size of the memory.
#include "engine/platform/platform.hpp"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <ctime>
#include <system_error>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace sharpsift::platform {

namespace fs = std::filesystem;

void move_file(const fs::path& source, const fs::path& target, const AfterCopy&) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists; across volumes
    // Windows copies, flushes (WRITE_THROUGH) and only then deletes the source. That copy and
    // delete are Windows' own: the source is not compared before it is deleted, as it is on POSIX
    // systems (move_by_copy), so a file saved under the source's name during a copy across
    // volumes is not told apart here (`after_copy` is not called).
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        throw fs::filesystem_error("cannot move file", source, target,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
}

namespace {

// Reads GetLastError itself, so nothing that may change it can come between the failed call and
// this one. Callers that must close or delete something first save the code and put it back with
// SetLastError.
[[noreturn]] void fail_windows(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// The class keeps its handle as an integer; this undoes the cast made in the constructor.
HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// Every sharing mode is granted, so other programs may still write, rename or delete the file
// while it is open. The destructor doesn't run if this throws, so each failure after the open
// closes the handle itself.
ReadOnlyFile::ReadOnlyFile(const fs::path& path) : path_(path) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder can't be opened; pipes are refused by type below.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail_windows("cannot open file", path);
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        throw NotARegularFile(path);
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
        fail_windows("cannot open file", path);
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    // The size at the time of opening; it is not updated if the file grows or shrinks later.
    size_ = static_cast<std::uint64_t>(size.QuadPart);
}

ReadOnlyFile::~ReadOnlyFile() { CloseHandle(as_handle(handle_)); }

// Fills the buffer unless the file ends first, so a short count means the end was reached; an
// empty buffer gives 0. Each read carries its own offset, so the result doesn't depend on where an
// earlier read stopped.
std::size_t ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        OVERLAPPED at{};
        const std::uint64_t position = offset + done;
        // The 64-bit position is split into two halves: 0x100000010 becomes Offset 0x10 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(as_handle(handle_), buffer.data() + done, chunk, &got, &at)) {
            // A read with an explicit offset at or past the end fails with this code instead of
            // returning zero bytes, and it is not an error here.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            fail_windows("cannot read file", path_);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

// An unset or empty variable gives an empty path, which the caller has to check for.
fs::path user_data_folder() {
    if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && *local) return local;
    return {};
}

namespace {

// Repeats WriteFile until all bytes are accepted, in pieces of at most 1 GiB to fit its 32-bit
// length. It throws on failure but leaves the handle open, so the caller must close it. `path` and
// `what` serve only the error message.
void write_all(HANDLE file, std::string_view bytes, const fs::path& path, const char* what) {
    for (std::size_t done = 0; done < bytes.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &put, nullptr)) fail_windows(what, path);
        done += put;
    }
}

}  // namespace

// Writes a new file beside `path` and renames it over `path` as the last step, so a failure before
// that leaves the old contents untouched. Errors name `path`, not the temporary file.
void write_file_atomically(const fs::path& path, std::string_view bytes) {
    std::random_device random;
    fs::path temporary = path;
    // Process id and random number keep writers apart: "a.json" may become
    // "a.json.tmp-4120-98231". CREATE_NEW refuses a name already taken, and there is no second
    // try.
    temporary += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(random());
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail_windows("cannot write file", path);
    try {
        write_all(file, bytes, path, "cannot write file");
        // Flushed before the rename, so the new name doesn't point to contents that are not yet on
        // disk.
        if (!FlushFileBuffers(file)) fail_windows("cannot write file", path);
    } catch (...) {
        // The exception already holds its error code, so these calls may change GetLastError
        // freely. Closing comes first because the file was opened without sharing.
        CloseHandle(file);
        DeleteFileW(temporary.c_str());
        throw;
    }
    CloseHandle(file);
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        SetLastError(error);
        fail_windows("cannot write file", path);
    }
}

// Creates the file if it is missing. With FILE_APPEND_DATA as the only write access, the bytes go
// to the end of the file. Others may read meanwhile, but a second writer can't open it and gets an
// exception. Bytes written before a failure stay in the file.
void append_to_file(const fs::path& path, std::string_view bytes, bool flush_to_disk) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail_windows("cannot append to file", path);
    try {
        write_all(file, bytes, path, "cannot append to file");
        // Without the flush the bytes are left in the system's cache, which is faster but may lose
        // them in a power cut.
        if (flush_to_disk && !FlushFileBuffers(file)) fail_windows("cannot append to file", path);
    } catch (...) {
        CloseHandle(file);
        throw;
    }
    CloseHandle(file);
}

std::uint64_t physical_memory() {
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is filled in first; a failure is reported as 0.
    status.dwLength = sizeof(status);
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

std::optional<CivilTime> local_civil_time(std::int64_t posix_seconds) {
    const auto time = static_cast<std::time_t>(posix_seconds);
    std::tm fields{};
    if (::localtime_s(&fields, &time) != 0) return std::nullopt;
    // The C fields count years from 1900 and months from 0: tm_year 124 and tm_mon 0 become 2024
    // and 1.
    return CivilTime{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec};
}

void release_free_memory() {}  // the Windows heap gives large blocks back by itself

// Returns null and fills `error` on failure; on success `error` is left as it was. The library is
// not unloaded, so the address stays valid after the return.
void* library_symbol(const std::string& library, const std::string& symbol, std::string& error) {
    // The system's folders and the program's own, never the current folder (which anyone
    // handing the program a folder to work in could fill).
    HMODULE module = ::LoadLibraryExA(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) {
        error = library + ": " + std::system_category().message(static_cast<int>(::GetLastError()));
        return nullptr;
    }
    // GetProcAddress gives a function pointer type; the address is what is asked for.
    void* address = reinterpret_cast<void*>(::GetProcAddress(module, symbol.c_str()));
    if (address == nullptr) error = library + ": " + symbol + ": " + std::system_category().message(static_cast<int>(::GetLastError()));
    return address;
}


namespace {

// 100-nanosecond ticks since 1601 to nanoseconds since 1970.
std::int64_t unix_ns(const FILETIME& time) {
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    // One second after the start of 1970 is 116444736010000000 ticks: the subtraction leaves
    // 10000000, and times 100 that is 1000000000 ns. Earlier times come out negative.
    return (ticks - 116444736000000000LL) * 100;
}

}  // namespace

// Gives nothing for a missing path, one that can't be opened or a folder. All values come from one
// handle, so they describe the same file even if the path is replaced meanwhile.
std::optional<FileStamp> file_stamp(const fs::path& path) {
    // Opened for its attributes only (no read access, every sharing allowed), as a link is followed.
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    const bool read = GetFileInformationByHandle(file, &info) &&
                      GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(file);
    // FILE_FLAG_BACKUP_SEMANTICS lets folders open as well, so they are turned away here.
    if (!read || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // ChangeTime counts the same ticks but comes as one 64-bit number, so it is split to suit
    // unix_ns. It also moves when only attributes or times are changed, which the last write time
    // need not show.
    FILETIME changed{};
    changed.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart & 0xffffffffULL);
    changed.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart) >> 32);
    return FileStamp{size, unix_ns(info.ftLastWriteTime), index, unix_ns(changed)};
}

// Unlike file_stamp this accepts folders and doesn't follow links, so a link's size and time are
// its own.
std::optional<FileIdentity> file_identity(const fs::path& path) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is itself; FILE_FLAG_BACKUP_SEMANTICS: folders open too.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL got = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!got) return std::nullopt;
    FileIdentity identity;
    // A file index is unique only within its volume, so device and inode have to be compared
    // together.
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity.mtime_ns = unix_ns(info.ftLastWriteTime);
    // True for any reparse point, so junctions count as well as symbolic links.
    identity.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    identity.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return identity;
}

// The reverse of unix_ns, in steps of 100 ns: 1500000050 ns becomes 15000000 ticks after 1970, and
// the last 50 ns are dropped. Links are followed and folders work too.
void set_modification_time(const fs::path& path, std::int64_t mtime_ns) {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail_windows("cannot set the modification time", path);
    const std::uint64_t ticks = static_cast<std::uint64_t>(mtime_ns / 100 + 116444736000000000LL);
    FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    // The two null pointers leave the creation and last access times as they are.
    const BOOL set = SetFileTime(file, nullptr, nullptr, &time);
    // Saved before CloseHandle, which may overwrite it; it has meaning only when SetFileTime
    // failed.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!set) {
        SetLastError(error);
        fail_windows("cannot set the modification time", path);
    }
}

bool read_only(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would
    // count as read-only. Only the attribute is looked at, not the access rights.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

std::int64_t process_id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

// On the same scale as the times in file_stamp and file_identity, so they can be compared
// directly.
std::int64_t now_ns() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return unix_ns(now);
}

// The same folder as user_data_folder, so names used for cached and lasting files must not
// collide.
fs::path user_cache_folder() {
    if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local != nullptr && local[0] != L'\0') return local;
    return {};
}

}  // namespace sharpsift::platform
