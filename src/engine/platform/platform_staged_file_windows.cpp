// The platform unit on Windows (Win32), its StagedFile: a temporary file written, flushed to disk
// and renamed into place.
#include "engine/platform/platform.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <system_error>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace sharpsift::platform {

namespace fs = std::filesystem;

namespace {

// The caller passes the error code, since closing or deleting the file beforehand may change
// GetLastError.
[[noreturn]] void fail_windows(const char* what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

}  // namespace

// Writes and flushes everything to a new file in the target's folder; replace_target or
// create_target then only renames it. Failures after creation delete the file here, as the
// destructor doesn't run when a constructor throws.
StagedFile::StagedFile(const fs::path& target, std::string_view bytes) : target_(target) {
    std::mt19937_64 random(std::random_device{}());
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
        // The random part is written in decimal: bits 0xFF for "a.txt" give
        // ".a.txt.sharpsift-255.tmp".
        const std::wstring suffix = L".sharpsift-" + std::to_wstring(random() & 0xFFFFFFFFu) + L".tmp";
        temporary_ = target.parent_path() / (L"." + target.filename().wstring() + suffix);
        // CREATE_NEW: a file of ours, never one that was there.
        file = CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = GetLastError();
        // A clash of names tries again with another one, up to 17 attempts in all; any other error
        // is reported at once.
        if (file == INVALID_HANDLE_VALUE && (error != ERROR_FILE_EXISTS || attempt >= 16)) {
            fail_windows("cannot create a temporary file", temporary_, error);
        }
    }
    DWORD error = 0;
    for (std::size_t done = 0; error == 0 && done < bytes.size();) {
        // WriteFile takes a 32-bit length, so large contents go out in pieces of at most 1 GiB:
        // 2.5 GiB takes writes of 1, 1 and 0.5 GiB when each is accepted in full.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &put, nullptr)) error = GetLastError();
        done += put;
    }
    if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
    // The handle was opened without sharing, so it must be closed before the file can be deleted
    // below or renamed later.
    CloseHandle(file);
    if (error != 0) {
        DeleteFileW(temporary_.c_str());
        fail_windows("cannot write a temporary file", temporary_, error);
    }
}

StagedFile::~StagedFile() {
    // A temporary file that was never renamed, whether unused or left by a failed rename, is
    // removed here.
    if (!committed_) DeleteFileW(temporary_.c_str());
}

void StagedFile::replace_target() {
    // WRITE_THROUGH makes the call return only once the move has reached the disk; there is no
    // separate folder flush as on POSIX systems.
    if (!MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw fs::filesystem_error("cannot replace file", temporary_, target_,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    committed_ = true;
}

void StagedFile::create_target() {
    // Without MOVEFILE_REPLACE_EXISTING the rename fails when the target exists.
    if (!MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        // Both codes for an existing target become the portable file_exists, so a caller can tell
        // this case without knowing Win32 numbers.
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            throw fs::filesystem_error("cannot create file", temporary_, target_,
                                       std::make_error_code(std::errc::file_exists));
        }
        throw fs::filesystem_error("cannot create file", temporary_, target_,
                                   std::error_code(static_cast<int>(error), std::system_category()));
    }
    committed_ = true;
}

}  // namespace sharpsift::platform
