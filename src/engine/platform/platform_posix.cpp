// The platform unit on POSIX systems (Linux, the BSDs, macOS): moves that never replace, files
// opened for reading without blocking, the size of the memory, giving freed memory back.
#include "engine/platform/platform.hpp"
#include "engine/platform/platform_posix_folder.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cerrno>
#include <dlfcn.h>
#include <cstdlib>
#include <random>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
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

bool same_contents_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && same_contents_state(a, b);
}

// A name beside `source` that nothing else uses: ".sharpsift-moving-<pid>-<n>" (short, so that it
// fits wherever the source's name did).
fs::path private_name_beside(const fs::path& source) {
    static std::atomic<unsigned> counter{0};
    fs::path name = source;
    name.replace_filename(".sharpsift-moving-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    return name;
}

// Removes `source` if it still holds the file open as `in` (its state `copied`). Returns 0, or an
// errno value, or -1 when the name holds another file (left in place).
int remove_if_same(const fs::path& source, const struct stat& copied) {
    const fs::path hidden = private_name_beside(source);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, hidden.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
        // No exclusive rename on this file system: compare and remove the name itself.
        struct stat now {};
        if (::lstat(source.c_str(), &now) != 0) return errno;
        if (!same_file(now, copied)) return -1;
        return ::unlink(source.c_str()) == 0 ? 0 : errno;
    }
    // The file now under `hidden` is the one the name held at the rename; nothing else knows it.
    struct stat now {};
    if (::lstat(hidden.c_str(), &now) == 0 && same_file(now, copied)) {
        return ::unlink(hidden.c_str()) == 0 ? 0 : errno;
    }
    // Not ours: back to its name, unless yet another file has taken that meanwhile.
    ::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, source.c_str(), RENAME_NOREPLACE);
    return -1;
}

}  // namespace

void move_by_copy(const fs::path& source, const fs::path& target, const AfterCopy& after_copy) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail(source, target, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail(source, target, errno);
    if (!S_ISREG(st.st_mode)) fail(source, target, ENOTSUP);

    // O_EXCL: created here or not at all, so an existing file is never touched.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (out.get() < 0) fail(source, target, errno);

    std::error_code error(copy_contents(in.get(), out.get(), st.st_size), std::generic_category());
    if (!error && ::fchmod(out.get(), st.st_mode & 07777) != 0) error.assign(errno, std::generic_category());
    if (!error) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out.get(), times) != 0) error.assign(errno, std::generic_category());
    }
    if (!error && ::fsync(out.get()) != 0) error.assign(errno, std::generic_category());
    const int close_error = out.close_checked();
    if (!error && close_error != 0) error.assign(close_error, std::generic_category());
    if (!error) {
        // Written to while it was read: the copy may mix two versions.
        struct stat after {};
        if (::fstat(in.get(), &after) != 0) {
            error.assign(errno, std::generic_category());
        } else if (!same_contents_state(after, st)) {
            error = MoveError::source_changed;
        }
    }
    if (!error) {
        posix::fsync_directory(target);
        if (after_copy) after_copy();
        const int removed = remove_if_same(source, st);
        if (removed == -1) {
            // The copy is complete and is the only copy of the version that was there: keep it.
            throw fs::filesystem_error("cannot move file", source, target, make_error_code(MoveError::source_replaced));
        }
        if (removed != 0) error.assign(removed, std::generic_category());  // e.g. no write access to its folder
    }
    if (error) {
        ::unlink(target.c_str());  // ours: created exclusively above
        throw fs::filesystem_error("cannot move file", source, target, error);
    }
}

void move_file(const fs::path& source, const fs::path& target, const AfterCopy& after_copy) {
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
        // A link is never copied: the copy would hold its target's bytes, and the link would stay.
        struct stat st {};
        if (::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            throw fs::filesystem_error("cannot move file", source, target, make_error_code(MoveError::link_across_volumes));
        }
        move_by_copy(source, target, after_copy);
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

fs::path user_data_folder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && fs::path(data).is_absolute()) return data;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share";
    return {};
}

namespace {

[[noreturn]] void fail_file(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Returns 0 or an errno value.
int write_all(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes) {
    // A name of our own beside it, created exclusively, so two writers never share one.
    std::random_device random;
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = path;
        temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) fail_file("cannot write file", path, errno);
    }
    Fd out(fd);
    int error = write_all(out.get(), bytes);
    if (error == 0 && ::fsync(out.get()) != 0) error = errno;
    const int close_error = out.close_checked();
    if (error == 0) error = close_error;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        fail_file("cannot write file", path, error);
    }
    posix::fsync_directory(path);
}

void append_to_file(const fs::path& path, std::string_view bytes, bool flush_to_disk) {
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (out.get() < 0) fail_file("cannot append to file", path, errno);
    int error = write_all(out.get(), bytes);
    if (error == 0 && flush_to_disk && ::fsync(out.get()) != 0) error = errno;
    const int close_error = out.close_checked();
    if (error == 0) error = close_error;
    if (error != 0) fail_file("cannot append to file", path, error);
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


void* library_symbol(const std::string& library, const std::string& symbol, std::string& error) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : library + ": cannot be loaded";
        return nullptr;
    }
    ::dlerror();
    void* address = ::dlsym(handle, symbol.c_str());
    if (address == nullptr) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : library + ": no symbol " + symbol;
    }
    return address;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
#if defined(__APPLE__)
    const struct timespec mtime = info.st_mtimespec;
    const struct timespec ctime = info.st_ctimespec;
#else
    const struct timespec mtime = info.st_mtim;
    const struct timespec ctime = info.st_ctim;
#endif
    return FileStamp{static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec,
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(ctime.tv_sec) * 1'000'000'000 + ctime.tv_nsec};
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
#if defined(__APPLE__)
    const struct timespec mtime = info.st_mtimespec;
#else
    const struct timespec mtime = info.st_mtim;
#endif
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::uint64_t>(info.st_size),
                        static_cast<std::int64_t>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec, S_ISLNK(info.st_mode),
                        S_ISDIR(info.st_mode)};
}

void set_modification_time(const fs::path& path, std::int64_t mtime_ns) {
    struct timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime_ns / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(mtime_ns % 1'000'000'000);
    if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1'000'000'000;
        --times[1].tv_sec;
    }
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw fs::filesystem_error("cannot set the modification time", path, std::error_code(errno, std::generic_category()));
    }
}

bool read_only(const fs::path& path) {
    // No write permission for anyone says read-only, even to a process that could write anyway.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
    return ::access(path.c_str(), W_OK) != 0 && errno == EACCES;
}

std::int64_t process_id() { return static_cast<std::int64_t>(::getpid()); }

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

namespace posix {

void fsync_directory(const fs::path& file) {
    const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace posix

}  // namespace sharpsift::platform
