// The platform unit on POSIX systems (Linux, the BSDs, macOS): moves that never replace, files
// opened for reading without blocking, the size of the memory, giving freed memory back.
#include "engine/platform.hpp"

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sharpsift::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& source, const fs::path& target, int error) {
    throw fs::filesystem_error("cannot move file", source, target,
                               std::error_code(error, std::generic_category()));
}

}  // namespace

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
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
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

ReadOnlyFile::ReadOnlyFile(const fs::path& path) : path_(path) {
    // O_NONBLOCK: opening a named pipe returns at once instead of waiting for a writer. O_NOCTTY:
    // a terminal never becomes ours.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw fs::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode)) throw NotARegularFile(path);
    // Reads of a regular file may then wait for the disk, as any read does.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size_ = static_cast<std::uint64_t>(st.st_size);
    handle_ = file.release();
}

ReadOnlyFile::~ReadOnlyFile() { ::close(static_cast<int>(handle_)); }

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = ::pread(static_cast<int>(handle_), buffer.data() + done, buffer.size() - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("cannot read file", path_, std::error_code(errno, std::generic_category()));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<CivilTime> local_civil_time(std::int64_t posix_seconds) {
    const auto time = static_cast<std::time_t>(posix_seconds);
    std::tm fields{};
    if (::localtime_r(&time, &fields) == nullptr) return std::nullopt;
    return CivilTime{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec};
}

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}


std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
#if defined(__APPLE__)
    const struct timespec mtime = info.st_mtimespec;
#else
    const struct timespec mtime = info.st_mtim;
#endif
    return FileStamp{static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec};
}

std::int64_t now_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

fs::path user_cache_folder() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home) / ".cache";
    return {};
}

}  // namespace sharpsift::platform
