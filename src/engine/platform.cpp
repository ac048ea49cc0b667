#include "engine/platform.hpp"

#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#endif

namespace sharpsift::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& source, const fs::path& target, int error) {
    throw fs::filesystem_error("cannot move file", source, target,
                               std::error_code(error, std::generic_category()));
}

}  // namespace

#ifdef _WIN32

void move_file(const fs::path& source, const fs::path& target) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists; across volumes
    // Windows copies, flushes (WRITE_THROUGH) and only then deletes the source.
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        throw fs::filesystem_error("cannot move file", source, target,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
}

#else

namespace {

// Closes a descriptor on scope exit unless released.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports close's own error (a delayed write error shows up here).
    int close_checked() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Returns 0 or an errno value.
int copy_contents(int from, int to, off_t expected_size) {
    std::vector<char> buffer(1 << 20);
    off_t copied = 0;
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += put;
        }
        copied += got;
    }
    return copied == expected_size ? 0 : EIO;  // the source changed size while we copied it
}

void fsync_directory(const fs::path& file) {
    const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void copy_then_remove(const fs::path& source, const fs::path& target) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail(source, target, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail(source, target, errno);
    if (!S_ISREG(st.st_mode)) fail(source, target, ENOTSUP);

    // O_EXCL: created here or not at all, so an existing file is never touched.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (out.get() < 0) fail(source, target, errno);

    int error = copy_contents(in.get(), out.get(), st.st_size);
    if (error == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) error = errno;
    if (error == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out.get(), times) != 0) error = errno;
    }
    if (error == 0 && ::fsync(out.get()) != 0) error = errno;
    const int close_error = out.close_checked();
    if (error == 0) error = close_error;
    if (error == 0) {
        fsync_directory(target);
        if (::unlink(source.c_str()) != 0) error = errno;  // e.g. no write access to its folder
    }
    if (error != 0) {
        ::unlink(target.c_str());  // ours: created exclusively above
        fail(source, target, error);
    }
}

}  // namespace

void move_file(const fs::path& source, const fs::path& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        // The file system can't rename without replacing: a hard link is just as exclusive.
        if (::link(source.c_str(), target.c_str()) == 0) {
            if (::unlink(source.c_str()) == 0) return;
            error = errno;
            ::unlink(target.c_str());
            fail(source, target, error);
        }
        error = errno;
        if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP) error = EXDEV;  // no hard links: copy
    }
    if (error == EXDEV) {
        copy_then_remove(source, target);
        return;
    }
    fail(source, target, error);
}

#endif

}  // namespace sharpsift::platform
