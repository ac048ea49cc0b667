// ScoreCache: the SQLite database of scores, its batches of writes and its rebuild when damaged.
#include "engine/run/score_cache.hpp"

#include "engine/image_formats.hpp"
#include "engine/metrics/lib.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

// The pause between two looks at a lock held by another connection, and between two tries of an
// open that found the database busy.
constexpr std::chrono::milliseconds LOCK_POLL{5};
constexpr std::chrono::milliseconds OPEN_RETRY_PAUSE{20};

// The layout of the table and what a row's key checks (PRAGMA user_version). A database of another
// version is emptied and made anew: its rows are never trusted. 2: file_id and ctime_ns added;
// 3: picture_width and picture_height; 4: the deciding region (crispest_*; NULL for none).
constexpr int SCHEMA_VERSION = 4;
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS scores ("
    " path BLOB NOT NULL, metric TEXT NOT NULL, engine INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, file_id INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
    " score REAL NOT NULL,"
    " capture_time_ms INTEGER, perceptual_hash INTEGER,"
    " thumbnail_width INTEGER NOT NULL, thumbnail_height INTEGER NOT NULL, thumbnail BLOB,"
    " picture_width INTEGER NOT NULL, picture_height INTEGER NOT NULL,"
    " crispest_x INTEGER, crispest_y INTEGER, crispest_width INTEGER, crispest_height INTEGER,"
    " PRIMARY KEY (path, metric, engine)) WITHOUT ROWID";
constexpr const char* SELECT_SQL =
    "SELECT size, mtime_ns, score, capture_time_ms, perceptual_hash, thumbnail_width, thumbnail_height, thumbnail,"
    " file_id, ctime_ns, picture_width, picture_height, crispest_x, crispest_y, crispest_width, crispest_height"
    " FROM scores WHERE path = ?1 AND metric = ?2 AND engine = ?3";
constexpr const char* UPSERT_SQL =
    "INSERT OR REPLACE INTO scores (path, metric, engine, size, mtime_ns, score, capture_time_ms, perceptual_hash,"
    " thumbnail_width, thumbnail_height, thumbnail, file_id, ctime_ns, picture_width, picture_height,"
    " crispest_x, crispest_y, crispest_width, crispest_height)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

// The key of a file: its absolute path, as the bytes the system names it by (UTF-8 on Windows).
std::string key_of(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return {};
#ifdef _WIN32
    absolute = absolute.lexically_normal();
    const std::u8string text = absolute.u8string();
    return std::string(text.begin(), text.end());
#else
    // Normalising takes the path apart; most paths have nothing to normalise (".", "..", "//").
    if (absolute.native().find("/.") != std::string::npos || absolute.native().find("//") != std::string::npos) {
        absolute = absolute.lexically_normal();
    }
    return absolute.native();
#endif
}

std::string path_text(const fs::path& path) { return utf8_text(path); }

// A failure of SQLite, with its code, for the one log line.
struct SqliteError {
    int code;
    std::string message;
};

bool is_busy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

bool is_damage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_CANTOPEN ||
           primary == SQLITE_IOERR || primary == SQLITE_FORMAT || primary == SQLITE_ERROR;
}

}  // namespace

struct ScoreCache::Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* upsert = nullptr;

    Connection() = default;
    ~Connection() {
        sqlite3_finalize(select);
        sqlite3_finalize(upsert);
        sqlite3_close(db);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SqliteError error(int code) const {
        return {code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
    }
    void check(int code) const {
        if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) throw error(code);
    }
    void exec(const char* sql) const { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }
    bool has_column(const char* name) const {
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info('scores') WHERE name = ?1", -1, &statement,
                                 nullptr));
        sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC);
        const int step = sqlite3_step(statement);
        sqlite3_finalize(statement);
        check(step);
        return step == SQLITE_ROW;
    }
    int user_version() const {
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr));
        const int step = sqlite3_step(statement);
        const int version = step == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0;
        sqlite3_finalize(statement);
        check(step);
        return version;
    }
};

int ScoreCache::on_busy(void* cache, int count) {
    auto& self = *static_cast<ScoreCache*>(cache);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0 && self.lock_deadline_ == std::chrono::steady_clock::time_point{}) {
        self.lock_deadline_ = now + LOCK_WAIT;
    }
    if (self.stop_.stop_requested() || now >= self.lock_deadline_) return 0;
    std::this_thread::sleep_for(LOCK_POLL);
    return 1;
}

ScoreCache::ScoreCache(fs::path file, Logger log) : file_(std::move(file)), log_(std::move(log)) {}

ScoreCache::~ScoreCache() { flush(); }

fs::path ScoreCache::default_file() {
    const fs::path folder = platform::user_cache_folder();
    if (folder.empty()) return {};
    return folder / "sharpsift" / "scores.sqlite3";
}

bool ScoreCache::storable(const platform::FileStamp& before, const std::optional<platform::FileStamp>& after,
                          std::int64_t looked_at_ns) {
    return after && *after == before && before.mtime_ns <= looked_at_ns - SETTLE_NS;
}

bool ScoreCache::open_connection(std::string& error, bool& busy) {
    connection_.reset();
    busy = false;
    if (file_.empty()) {
        error = "no cache folder (neither XDG_CACHE_HOME nor HOME is set)";
        return false;
    }
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    auto connection = std::make_unique<Connection>();
    try {
        const int opened = sqlite3_open_v2(path_text(file_).c_str(), &connection->db,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        connection->check(opened);
        sqlite3_busy_handler(connection->db, &ScoreCache::on_busy, this);
        connection->exec("PRAGMA journal_mode = WAL");
        connection->exec("PRAGMA synchronous = NORMAL");
        if (connection->user_version() != SCHEMA_VERSION) {
            // Another version's rows (or none): made anew under the write lock, checked again
            // there, as another process may be doing the same.
            connection->exec("BEGIN IMMEDIATE");
            if (connection->user_version() != SCHEMA_VERSION) {
                // The first layout (no version, no file_id) goes; anything else named so is left
                // for the statements below to find unusable, and the file is moved aside.
                if (connection->has_column("mtime_ns") && !connection->has_column("file_id")) {
                    connection->exec("DROP TABLE scores");
                }
                connection->exec(SCHEMA);
                connection->exec(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
            }
            connection->exec("COMMIT");
        }
        connection->check(sqlite3_prepare_v3(connection->db, SELECT_SQL, -1, SQLITE_PREPARE_PERSISTENT,
                                             &connection->select, nullptr));
        connection->check(sqlite3_prepare_v3(connection->db, UPSERT_SQL, -1, SQLITE_PREPARE_PERSISTENT,
                                             &connection->upsert, nullptr));
    } catch (const SqliteError& e) {
        error = e.message;
        busy = is_busy(e.code);
        return false;
    }
    connection_ = std::move(connection);
    return true;
}

bool ScoreCache::ensure_open() {
    // Taken by the first use after a start whatever the state, so that a run tries again once.
    const bool retry = retry_after_lock_.exchange(false);
    if (off_ && off_for_lock_ && retry) {
        off_ = false;
        off_for_lock_ = false;
    }
    if (off_) return false;
    if (connection_) return true;
    std::string error;
    bool busy = false;
    lock_deadline_ = {};
    if (open_connection(error, busy)) return true;
    // Two processes opening a new database at once: switching it to WAL or creating the table can
    // fail at once with SQLITE_BUSY, without the busy handler's wait. Try again, within the one
    // wait a lock may cost.
    if (lock_deadline_ == std::chrono::steady_clock::time_point{}) {
        lock_deadline_ = std::chrono::steady_clock::now() + LOCK_WAIT;
    }
    while (busy && !stop_.stop_requested() && std::chrono::steady_clock::now() < lock_deadline_) {
        std::this_thread::sleep_for(OPEN_RETRY_PAUSE);
        if (open_connection(error, busy)) return true;
    }
    if (busy && stop_.stop_requested()) return false;  // cancelled: the next use tries again
    if (busy) {  // a database held by another process isn't damaged
        turn_off_for_lock(error);
        return false;
    }
    if (file_.empty()) {
        turn_off(error);
        return false;
    }
    rebuild(error);
    return connection_ != nullptr;
}

void ScoreCache::rebuild(const std::string& why) {
    connection_.reset();
    // The damaged file is kept for a look, in place of any older one; its journal files go.
    fs::path aside = file_;
    aside += ".damaged";
    std::error_code ec;
    fs::rename(file_, aside, ec);
    if (ec) fs::remove(file_, ec);
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path journal = file_;
        journal += suffix;
        fs::remove(journal, ec);
    }
    std::string error;
    bool busy = false;
    if (open_connection(error, busy)) {
        log_("Score cache " + path_text(file_) + " could not be used (" + why + "): moved aside to " +
             path_text(aside) + " and started anew\n");
        return;
    }
    turn_off(why + "; starting anew failed too: " + error);
}

void ScoreCache::turn_off(const std::string& why) {
    connection_.reset();
    off_ = true;
    pending_.clear();
    log_("Score cache off for this session: " + why + "\n");
}

void ScoreCache::turn_off_for_lock(const std::string& why) {
    connection_.reset();
    off_ = true;
    off_for_lock_ = true;
    pending_.clear();
    log_("Score cache off for this run: another program holds its lock (" + why + ", waited " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(LOCK_WAIT).count()) + " ms)\n");
}

void ScoreCache::try_again_after_lock() { retry_after_lock_ = true; }

// The row the select statement stands on.
ScoredFile scored_from_row(sqlite3_stmt* row) {
    ScoredFile scored;
    scored.score = sqlite3_column_double(row, 2);
    if (sqlite3_column_type(row, 3) != SQLITE_NULL) scored.capture_time_ms = sqlite3_column_int64(row, 3);
    if (sqlite3_column_type(row, 4) != SQLITE_NULL) {
        scored.perceptual_hash = static_cast<std::uint64_t>(sqlite3_column_int64(row, 4));
    }
    const int width = sqlite3_column_int(row, 5);
    const int height = sqlite3_column_int(row, 6);
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 7));
    const std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(row, 7));
    // The grey levels, then the chroma when the thumbnail has colours (Thumbnail).
    if (width > 0 && height > 0) {
        const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        Thumbnail thumbnail{width, height};
        const std::size_t chroma = 2 * static_cast<std::size_t>(thumbnail.chroma_width()) * static_cast<std::size_t>(thumbnail.chroma_height());
        if (size == pixels || size == pixels + chroma) {
            thumbnail.grey.assign(bytes, bytes + pixels);
            thumbnail.chroma.assign(bytes + pixels, bytes + size);
            scored.thumbnail = std::move(thumbnail);
        }
    }
    scored.picture_width = std::max(0, sqlite3_column_int(row, 10));
    scored.picture_height = std::max(0, sqlite3_column_int(row, 11));
    if (sqlite3_column_type(row, 12) != SQLITE_NULL && scored.picture_width > 0 && scored.picture_height > 0) {
        const PixelRect rect{sqlite3_column_int(row, 12), sqlite3_column_int(row, 13), sqlite3_column_int(row, 14),
                             sqlite3_column_int(row, 15)};
        // Only a region inside the picture it names is trusted.
        if (rect.x >= 0 && rect.y >= 0 && rect.width > 0 && rect.height > 0 &&
            rect.x + rect.width <= scored.picture_width && rect.y + rect.height <= scored.picture_height) {
            scored.crispest = DecidingRegion{rect, scored.picture_width, scored.picture_height};
        }
    }
    return scored;
}

ScoreCache::Use::Use(ScoreCache& cache, std::stop_token stop) : cache_(cache) {
    std::unique_lock lock(cache_.mutex_);
    if (!cache_.freed_.wait(lock, stop, [this] { return !cache_.in_use_; })) return;
    cache_.in_use_ = true;
    held_ = true;
    cache_.stop_ = std::move(stop);
    cache_.lock_deadline_ = {};
}

ScoreCache::Use::~Use() {
    if (!held_) return;
    {
        std::lock_guard lock(cache_.mutex_);
        cache_.stop_ = {};
        cache_.in_use_ = false;
    }
    cache_.freed_.notify_one();
}

std::vector<std::optional<ScoredFile>> ScoreCache::lookup(std::span<const Query> queries, std::string_view metric,
                                                          std::stop_token stop) {
    std::vector<std::optional<ScoredFile>> found(queries.size());
    const Use use(*this, stop);
    if (!use.held()) return found;
    if (!pending_.empty()) write_pending();  // what this process scored last counts too
    // A second try after a rebuild finds an empty database: every query a miss, none an error.
    for (int attempt = 0; attempt < 2 && ensure_open(); ++attempt) {
        Connection& c = *connection_;
        try {
            c.exec("BEGIN");
            for (std::size_t i = 0; i < queries.size() && !stop.stop_requested(); ++i) {
                const std::string key = key_of(queries[i].path);
                if (key.empty()) continue;
                sqlite3_reset(c.select);
                c.check(sqlite3_bind_blob(c.select, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC));
                c.check(sqlite3_bind_text(c.select, 2, metric.data(), static_cast<int>(metric.size()), SQLITE_STATIC));
                c.check(sqlite3_bind_int(c.select, 3, SCORE_ENGINE_VERSION));
                const int step = sqlite3_step(c.select);
                c.check(step);
                if (step != SQLITE_ROW) continue;
                const platform::FileStamp stored{static_cast<std::uint64_t>(sqlite3_column_int64(c.select, 0)),
                                                 sqlite3_column_int64(c.select, 1),
                                                 static_cast<std::uint64_t>(sqlite3_column_int64(c.select, 8)),
                                                 sqlite3_column_int64(c.select, 9)};
                if (stored == queries[i].stamp) found[i] = scored_from_row(c.select);
            }
            sqlite3_reset(c.select);
            c.exec("COMMIT");
            return found;
        } catch (const SqliteError& e) {
            sqlite3_reset(c.select);
            sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
            std::fill(found.begin(), found.end(), std::nullopt);
            if (is_busy(e.code)) {
                if (!stop.stop_requested()) turn_off_for_lock(e.message);
                return found;
            }
            if (!is_damage(e.code)) {
                log_("Score cache not read this time: " + e.message + "\n");
                return found;
            }
            rebuild(e.message);
        }
    }
    return found;
}

void ScoreCache::store(const fs::path& path, std::string_view metric, const platform::FileStamp& stamp,
                       ScoredFile scored, std::stop_token stop) {
    std::string key = key_of(path);
    if (key.empty()) return;
    const Use use(*this, std::move(stop));
    if (!use.held()) return;
    if (off_) return;
    pending_.push_back({std::move(key), std::string(metric), stamp, std::move(scored)});
    if (pending_.size() >= STORE_BATCH) write_pending();
}

void ScoreCache::flush() {
    const Use use(*this, {});
    if (!pending_.empty()) write_pending();
}

void ScoreCache::write_pending() {
    for (int attempt = 0; attempt < 2 && ensure_open(); ++attempt) {
        Connection& c = *connection_;
        try {
            // Taking the write lock at the start lets the busy timeout wait for another writer.
            c.exec("BEGIN IMMEDIATE");
            std::vector<std::uint8_t> thumbnail_bytes;  // bound until the next row's reset
            for (const Pending& p : pending_) {
                sqlite3_reset(c.upsert);
                c.check(sqlite3_bind_blob(c.upsert, 1, p.path.data(), static_cast<int>(p.path.size()), SQLITE_STATIC));
                c.check(sqlite3_bind_text(c.upsert, 2, p.metric.data(), static_cast<int>(p.metric.size()),
                                          SQLITE_STATIC));
                c.check(sqlite3_bind_int(c.upsert, 3, SCORE_ENGINE_VERSION));
                c.check(sqlite3_bind_int64(c.upsert, 4, static_cast<sqlite3_int64>(p.stamp.size)));
                c.check(sqlite3_bind_int64(c.upsert, 5, p.stamp.mtime_ns));
                const ScoredFile& s = p.scored;
                c.check(sqlite3_bind_double(c.upsert, 6, s.score));
                c.check(s.capture_time_ms ? sqlite3_bind_int64(c.upsert, 7, *s.capture_time_ms)
                                          : sqlite3_bind_null(c.upsert, 7));
                c.check(s.perceptual_hash
                            ? sqlite3_bind_int64(c.upsert, 8, static_cast<sqlite3_int64>(*s.perceptual_hash))
                            : sqlite3_bind_null(c.upsert, 8));
                c.check(sqlite3_bind_int(c.upsert, 9, s.thumbnail.width));
                c.check(sqlite3_bind_int(c.upsert, 10, s.thumbnail.height));
                thumbnail_bytes.assign(s.thumbnail.grey.begin(), s.thumbnail.grey.end());
                thumbnail_bytes.insert(thumbnail_bytes.end(), s.thumbnail.chroma.begin(), s.thumbnail.chroma.end());
                c.check(sqlite3_bind_blob(c.upsert, 11, thumbnail_bytes.data(), static_cast<int>(thumbnail_bytes.size()),
                                          SQLITE_STATIC));
                c.check(sqlite3_bind_int64(c.upsert, 12, static_cast<sqlite3_int64>(p.stamp.file_id)));
                c.check(sqlite3_bind_int64(c.upsert, 13, p.stamp.ctime_ns));
                c.check(sqlite3_bind_int(c.upsert, 14, s.picture_width));
                c.check(sqlite3_bind_int(c.upsert, 15, s.picture_height));
                if (s.crispest) {
                    c.check(sqlite3_bind_int(c.upsert, 16, s.crispest->rect.x));
                    c.check(sqlite3_bind_int(c.upsert, 17, s.crispest->rect.y));
                    c.check(sqlite3_bind_int(c.upsert, 18, s.crispest->rect.width));
                    c.check(sqlite3_bind_int(c.upsert, 19, s.crispest->rect.height));
                } else {
                    for (int at = 16; at <= 19; ++at) c.check(sqlite3_bind_null(c.upsert, at));
                }
                c.check(sqlite3_step(c.upsert));
            }
            sqlite3_reset(c.upsert);
            c.exec("COMMIT");
            pending_.clear();
            return;
        } catch (const SqliteError& e) {
            sqlite3_reset(c.upsert);
            sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
            if (is_busy(e.code)) {
                // Cancelled while waiting: kept for the next write. Else the lock is another
                // program's: the cache is off for the rest of the run, these scores are lost.
                if (!stop_.stop_requested()) turn_off_for_lock(e.message);
                return;
            }
            if (!is_damage(e.code)) {
                // A lock held past the timeout, a full disk: these scores are scored again next time.
                log_("Score cache: " + std::to_string(pending_.size()) + " scores not stored: " + e.message + "\n");
                pending_.clear();
                return;
            }
            rebuild(e.message);
        }
    }
    pending_.clear();
}

}  // namespace sharpsift
