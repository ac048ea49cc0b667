// ScoreCache: the scores of files already scored, in one SQLite database shared by every Sharpsift
// process of the user (the window and sharpsift-score), so that a folder looked at again is not
// decoded again.
//
//  - A row is keyed by the file's absolute path, the metric and SCORE_ENGINE_VERSION (metrics/lib.hpp),
//    and holds the file's stamp when it was scored (platform::FileStamp: size, modification time
//    in ns, file id (inode) and change time (ctime) in ns). A lookup gives the score only while
//    all of them match the file as it is now: a different file moved into place under the same
//    name with the same size and copied times (cp -p, rsync -t, touch -r) has another inode or a
//    newer ctime, and is scored afresh. A database of an older layout (PRAGMA user_version) is
//    emptied when opened.
//  - Only a file that did not change while it was scored is stored, and only once its time is old
//    enough to tell a later change apart (`storable`).
//  - Writes are buffered and go to the database in one transaction per STORE_BATCH scores (and at
//    `flush`). The database is in WAL mode, so several processes may read and write it at once;
//    a write waits its turn, but at most LOCK_WAIT: a lock held longer by another program (an open
//    sqlite3 session, a stopped process) turns the cache off with one log line until
//    `try_again_after_lock` (the processor calls it at each start), so a run never stalls on it.
//    A wait for a lock ends at once when the caller's stop token is asked to stop.
//  - The cache never fails a run: a database that can't be opened, read or written is rebuilt
//    (the damaged file moved aside to NAME.damaged) with one log line; if even that fails, the
//    cache turns itself off with one log line and every lookup misses.
//
// Threads: any thread may call any member; one connection, used by one thread at a time (the
// processor's starter thread reads, the worker that fills a batch writes it). A look-up waiting for
// the connection, or in the middle of its queries, gives up as soon as its stop token is asked to
// stop, so a cancelled run's starter ends at once even while another thread writes or opens the
// database. The database is opened on first use, not by the constructor.
#pragma once

#include "engine/image_record.hpp"
#include "engine/platform/platform.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sharpsift {

// What scoring a file found, all of it kept in the cache: the score and what the processor takes
// from the same decode (capture time, perceptual hash, thumbnail; see image_record.hpp).
struct ScoredFile {
    double score = 0.0;
    std::optional<std::int64_t> capture_time_ms{};
    std::optional<std::uint64_t> perceptual_hash{};
    Thumbnail thumbnail{};
    int picture_width = 0;  // the scored picture's size (ImageRecord::picture_width)
    int picture_height = 0;
    std::optional<DecidingRegion> crispest{};  // "focus": where it was measured (ImageRecord::crispest)

    friend bool operator==(const ScoredFile&, const ScoredFile&) = default;
};

class ScoreCache {
public:
    using Logger = std::function<void(const std::string&)>;

    // Scores written in one transaction.
    static constexpr std::size_t STORE_BATCH = 64;
    // How much older than the moment it was looked at a file's time must be before its score is
    // stored: file systems keep times in coarse steps, so a file written again within the same step
    // at the same size would look unchanged.
    static constexpr std::int64_t SETTLE_NS = 1'000'000'000;
    // The longest a lock held by another connection is waited for, once; then the cache is off.
    static constexpr std::chrono::milliseconds LOCK_WAIT{1000};

    // `file` is the database; `log` receives the cache's log lines (each ends with "\n").
    ScoreCache(std::filesystem::path file, Logger log);
    ~ScoreCache();  // flushes
    ScoreCache(const ScoreCache&) = delete;
    ScoreCache& operator=(const ScoreCache&) = delete;

    // $XDG_CACHE_HOME/sharpsift/scores.sqlite3, else ~/.cache/sharpsift/scores.sqlite3; empty when
    // the environment names no cache folder.
    static std::filesystem::path default_file();

    // True when a file stamped `before` (at `looked_at_ns`, before it was opened) and `after` (once
    // scored) may be stored: it did not change, and its time is at least SETTLE_NS old.
    static bool storable(const platform::FileStamp& before, const std::optional<platform::FileStamp>& after,
                         std::int64_t looked_at_ns);

    struct Query {
        std::filesystem::path path;  // as the run names it; made absolute here
        platform::FileStamp stamp;   // the file as it is now
    };
    // What is cached for each query under `metric`, or nothing. One read transaction. Once `stop`
    // is asked to stop, the rest of the queries are misses and the look-up returns at once.
    std::vector<std::optional<ScoredFile>> lookup(std::span<const Query> queries, std::string_view metric,
                                                  std::stop_token stop = {});

    // Buffers a score; every STORE_BATCH scores go to the database in one transaction. Once `stop`
    // is asked to stop, waiting for the connection or a lock ends (the score may be lost).
    void store(const std::filesystem::path& path, std::string_view metric, const platform::FileStamp& stamp,
               ScoredFile scored, std::stop_token stop = {});
    // Writes what is buffered.
    void flush();
    // A cache turned off by another program's lock is tried again at its next use (any thread).
    void try_again_after_lock();

    const std::filesystem::path& file() const { return file_; }

private:
    struct Connection;
    struct Pending {
        std::string path;
        std::string metric;
        platform::FileStamp stamp;
        ScoredFile scored;
    };

    // Holds the connection for one thread while it lives; `held()` is false when `stop` was asked
    // to stop before the connection was free.
    class Use {
    public:
        Use(ScoreCache& cache, std::stop_token stop);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        bool held() const { return held_; }

    private:
        ScoreCache& cache_;
        bool held_ = false;
    };

    // The members below are called only while holding a Use.
    bool ensure_open();
    bool open_connection(std::string& error, bool& busy);
    void rebuild(const std::string& why);
    void turn_off(const std::string& why);
    void turn_off_for_lock(const std::string& why);
    void write_pending();
    // SQLite's busy handler: waits in steps of a few ms until lock_deadline_ or stop_.
    static int on_busy(void* cache, int count);

    const std::filesystem::path file_;
    const Logger log_;
    std::mutex mutex_;                  // guards in_use_
    std::condition_variable_any freed_;  // in_use_ became false
    bool in_use_ = false;
    std::unique_ptr<Connection> connection_;
    bool off_ = false;
    bool off_for_lock_ = false;                 // off_ because of another program's lock
    std::atomic<bool> retry_after_lock_{false};  // any thread
    std::stop_token stop_;                        // the holder of the Use's
    std::chrono::steady_clock::time_point lock_deadline_{};  // of the present wait; {}: none yet
    std::vector<Pending> pending_;
};

}  // namespace sharpsift
