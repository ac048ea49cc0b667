// The platform unit on POSIX systems, its StagedFile: a temporary file written, flushed to disk and
// renamed into place.
#include "engine/platform/platform.hpp"
#include "engine/platform/platform_posix_folder.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sharpsift::platform {

namespace fs = std::filesystem;

namespace {

// The errno value is passed in rather than read here, so a caller can clean up first without
// losing the failure it wants to report.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The name sits in the target's own folder, because a rename can't cross file systems. A target
// "out/a.txt" with random bits 0xbeef gives "out/.a.txt.sharpsift-0000beef.tmp"; the leading dot
// hides it from plain listings.
fs::path temporary_name(const fs::path& target, std::mt19937_64& random) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".sharpsift-%08x.tmp", static_cast<unsigned>(random() & 0xFFFFFFFFu));
    std::string name(1, '.');
    name += target.filename().string();
    name += suffix;
    return target.parent_path() / name;
}

}  // namespace

// Leaves a complete, flushed temporary file beside the target; the target itself changes only in
// replace_target or create_target. A throwing constructor never runs the destructor, so a failure
// after the file is created must remove it here.
StagedFile::StagedFile(const fs::path& target, std::string_view bytes) : target_(target) {
    struct stat existing {};
    const bool target_exists = ::stat(target.c_str(), &existing) == 0;
    std::mt19937_64 random(std::random_device{}());
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary_ = temporary_name(target, random);
        // O_EXCL: a file of ours, never one that was there.
        fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name clash is retried, with a new random name, and the 17th clash in a row
        // (attempt 16) gives up. Any other error ends the loop at once.
        if (fd < 0 && (errno != EEXIST || attempt >= 16)) fail("cannot create a temporary file", temporary_, errno);
    }
    int error = 0;
    // The permission bits of a target being replaced carry over; without one, the mode stays 0666
    // less the umask.
    if (target_exists && ::fchmod(fd, existing.st_mode & 07777) != 0) error = errno;
    for (std::size_t done = 0; error == 0 && done < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write may take only part of the bytes, so `done` advances by what was accepted. An
        // interrupted call (EINTR) is simply repeated.
        if (put < 0) {
            if (errno != EINTR) error = errno;
            continue;
        }
        done += static_cast<std::size_t>(put);
    }
    // The flush comes before any rename, so the final name can't reach the disk ahead of the
    // contents.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;  // a delayed write error shows up here
    if (error != 0) {
        ::unlink(temporary_.c_str());
        fail("cannot write a temporary file", temporary_, error);
    }
}

StagedFile::~StagedFile() {
    if (!committed_) ::unlink(temporary_.c_str());
}

void StagedFile::replace_target() {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        throw fs::filesystem_error("cannot replace file", temporary_, target_,
                                   std::error_code(errno, std::generic_category()));
    }
    // From here the temporary name is gone, and the destructor must not unlink it.
    committed_ = true;
    posix::fsync_directory(target_);
}

void StagedFile::create_target() {
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        // These errors mean the exclusive rename isn't supported; an existing target gives EEXIST
        // instead, which goes straight to the throw.
        if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
            // The file system can't rename without replacing: a hard link is just as exclusive.
            if (::link(temporary_.c_str(), target_.c_str()) == 0) {
                ::unlink(temporary_.c_str());
                error = 0;
            } else {
                error = errno;
            }
        }
        if (error != 0) {
            throw fs::filesystem_error("cannot create file", temporary_, target_,
                                       std::error_code(error, std::generic_category()));
        }
    }
    committed_ = true;
    posix::fsync_directory(target_);
}

}  // namespace sharpsift::platform
