// Tests of the score cache: when a cached score is used, what is stored, two writers at once, a
// damaged database, and a processor run that takes its scores from the cache.
#include "support/fixtures.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/run/image_processor.hpp"
#include "engine/run/score_cache.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FileStamp;

constexpr std::int64_t SECOND = 1'000'000'000;

// The rows of the database, read with SQLite directly: path -> (metric, engine, size, mtime, score).
struct Row {
    std::string path, metric;
    int engine;
    std::int64_t size, mtime_ns;
    double score;
};
std::vector<Row> rows_of(const fs::path& db_file) {
    sqlite3* db = nullptr;
    std::vector<Row> rows;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT path, metric, engine, size, mtime_ns, score FROM scores", -1, &st, nullptr);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            rows.push_back({std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                                        static_cast<std::size_t>(sqlite3_column_bytes(st, 0))),
                            reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_int(st, 2),
                            sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4), sqlite3_column_double(st, 5)});
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

void exec_sql(const fs::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// A cache whose log lines are collected.
struct LoggedCache {
    explicit LoggedCache(const fs::path& file) : cache(file, [this](const std::string& line) { lines.push_back(line); }) {}
    std::vector<std::string> lines;
    ScoreCache cache;
};

std::optional<ScoredFile> look_up_all(ScoreCache& cache, const fs::path& path, const std::string& metric,
                                     FileStamp stamp) {
    const ScoreCache::Query query{path, stamp};
    return cache.lookup(std::span(&query, 1), metric)[0];
}

std::optional<double> look_up(ScoreCache& cache, const fs::path& path, const std::string& metric, FileStamp stamp) {
    const auto found = look_up_all(cache, path, metric, stamp);
    return found ? std::optional<double>(found->score) : std::nullopt;
}

// Sets a file's time to `seconds` after 2020-01-01, far in the past, so its score may be stored.
std::int64_t set_old_time(const fs::path& path, int seconds = 0) {
    const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_days{std::chrono::year{2020} / 1 / 1} +
                                                        std::chrono::seconds(seconds));
    fs::last_write_time(path, when);
    return platform::file_stamp(path)->mtime_ns;
}

TEST(ScoreCacheRules, StorableOnlyWhenUnchangedAndSettled) {
    const std::int64_t now = 1'800'000'000 * SECOND;
    const FileStamp before{1000, now - 5 * SECOND};
    struct Case {
        const char* what;
        std::optional<FileStamp> after;
        std::int64_t looked_at;
        bool storable;
    } cases[] = {
        {"unchanged, old", before, now, true},
        {"unchanged, exactly one second old", before, before.mtime_ns + SECOND, true},
        {"unchanged, written just before it was looked at", before, before.mtime_ns + SECOND - 1, false},
        {"time in the future", before, before.mtime_ns - SECOND, false},
        {"size changed while scored", FileStamp{1001, before.mtime_ns}, now, false},
        {"time changed while scored", FileStamp{1000, before.mtime_ns + 1}, now, false},
        {"gone once scored", std::nullopt, now, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ScoreCache::storable(before, c.after, c.looked_at), c.storable) << c.what;
}

TEST(ScoreCacheRules, LivesInTheUsersCacheFolder) {
    const char* saved_xdg = std::getenv("XDG_CACHE_HOME");
    const std::string xdg = saved_xdg ? saved_xdg : "";
    const char* saved_home = std::getenv("HOME");
    const std::string home = saved_home ? saved_home : "";

    ::setenv("XDG_CACHE_HOME", "/somewhere/cache", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(ScoreCache::default_file(), fs::path("/somewhere/cache/sharpsift/scores.sqlite3"));
    ::setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
    EXPECT_EQ(ScoreCache::default_file(), fs::path("/home/someone/.cache/sharpsift/scores.sqlite3"));
    ::unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(ScoreCache::default_file(), fs::path("/home/someone/.cache/sharpsift/scores.sqlite3"));
    ::unsetenv("HOME");
    EXPECT_EQ(ScoreCache::default_file(), fs::path());

    ::setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
    if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

class ScoreCacheTest : public ::testing::Test {
protected:
    test::TempDir dir{"score-cache"};
    fs::path db = dir / "cache" / "scores.sqlite3";
};

TEST_F(ScoreCacheTest, ScoreIsUsedOnlyWhileSizeTimeMetricAndEngineMatch) {
    const fs::path image = dir / "a.png";
    const FileStamp stamp{4096, 1'600'000'000 * SECOND + 123};
    {
        LoggedCache c(db);
        c.cache.store(image, "laplacian", stamp, ScoredFile{612.25});
        c.cache.store(image, "focus", stamp, ScoredFile{71.5});
    }  // flushed when it ends
    LoggedCache c(db);
    struct Case {
        const char* what;
        std::string metric;
        FileStamp stamp;
        std::optional<double> expected;
    } cases[] = {
        {"all match", "laplacian", stamp, 612.25},
        {"other metric, its own score", "focus", stamp, 71.5},
        {"metric never scored", "sobel", stamp, std::nullopt},
        {"size differs", "laplacian", {4097, stamp.mtime_ns}, std::nullopt},
        {"time differs by a nanosecond", "laplacian", {4096, stamp.mtime_ns + 1}, std::nullopt},
        {"another file (inode) with the same size and time", "laplacian", {4096, stamp.mtime_ns, 1, 0}, std::nullopt},
        {"the change time differs by a nanosecond", "laplacian", {4096, stamp.mtime_ns, 0, 1}, std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(look_up(c.cache, image, k.metric, k.stamp), k.expected) << k.what;
    EXPECT_EQ(look_up(c.cache, dir / "other.png", "laplacian", stamp), std::nullopt);
    // The same file named through another relative path is the same key.
    EXPECT_EQ(look_up(c.cache, dir / "sub" / ".." / "a.png", "laplacian", stamp), 612.25);

    // A row of another engine version is never used.
    exec_sql(db, "UPDATE scores SET engine = " + std::to_string(SCORE_ENGINE_VERSION + 1));
    LoggedCache after_bump(db);
    EXPECT_EQ(look_up(after_bump.cache, image, "laplacian", stamp), std::nullopt);
    EXPECT_TRUE(c.lines.empty());
}

TEST_F(ScoreCacheTest, ScoresKeepEveryBit) {
    const double scores[] = {0.0, 5e-324, 0.1 + 0.2, 83.41967296511629, 1.7976931348623157e308};
    {
        LoggedCache c(db);
        for (int i = 0; i < 5; ++i) c.cache.store(dir / std::to_string(i), "fourier", {1, i}, ScoredFile{static_cast<double>(scores[i])});
    }
    LoggedCache c(db);
    for (int i = 0; i < 5; ++i) {
        const auto found = look_up(c.cache, dir / std::to_string(i), "fourier", {1, i});
        ASSERT_TRUE(found);
        EXPECT_EQ(std::memcmp(&*found, &scores[i], sizeof(double)), 0) << i;
    }
}

TEST_F(ScoreCacheTest, KeepsCaptureTimeHashThumbnailAndTheDecidingRegion) {
    const ScoredFile full{61.5, -86'400'000, 0xFEDCBA9876543210ull, Thumbnail{3, 2, {0, 1, 2, 253, 254, 255}, {100, 150}}, 6000, 4000,
                          DecidingRegion{{5936, 40, 64, 64}, 6000, 4000}};
    const ScoredFile grey{7.5, std::nullopt, 1, Thumbnail{3, 2, {9, 8, 7, 6, 5, 4}}};
    const ScoredFile bare{7.0};
    {
        LoggedCache c(db);
        c.cache.store(dir / "full", "focus", {1, 2}, full);
        c.cache.store(dir / "bare", "focus", {1, 2}, bare);
        c.cache.store(dir / "grey", "focus", {1, 2}, grey);
    }
    LoggedCache c(db);
    EXPECT_EQ(look_up_all(c.cache, dir / "full", "focus", {1, 2}), full);
    EXPECT_EQ(look_up_all(c.cache, dir / "bare", "focus", {1, 2}), bare);
    EXPECT_EQ(look_up_all(c.cache, dir / "grey", "focus", {1, 2}), grey);

    // A region that does not fit in the picture it names is not trusted (a damaged row): the score is.
    exec_sql(db, "UPDATE scores SET crispest_x = 5937 WHERE thumbnail_width = 3 AND picture_width = 6000");
    LoggedCache again(db);
    ScoredFile outside = full;
    outside.crispest.reset();
    EXPECT_EQ(look_up_all(again.cache, dir / "full", "focus", {1, 2}), outside);
}

TEST_F(ScoreCacheTest, WritesInBatchesAndFlushesTheRest) {
    LoggedCache c(db);
    c.cache.lookup({}, "sobel");  // opens the database
    for (std::size_t i = 0; i < ScoreCache::STORE_BATCH - 1; ++i) {
        c.cache.store(dir / std::to_string(i), "sobel", {1, 1}, ScoredFile{1.0});
    }
    EXPECT_EQ(rows_of(db).size(), 0u);  // still buffered
    c.cache.store(dir / "last", "sobel", {1, 1}, ScoredFile{1.0});
    EXPECT_EQ(rows_of(db).size(), ScoreCache::STORE_BATCH);
    c.cache.store(dir / "one more", "sobel", {1, 1}, ScoredFile{1.0});
    c.cache.flush();
    EXPECT_EQ(rows_of(db).size(), ScoreCache::STORE_BATCH + 1);
    // A lookup sees what this cache stored last: it writes the buffer first.
    c.cache.store(dir / "looked up", "sobel", {1, 1}, ScoredFile{2.0});
    EXPECT_EQ(look_up(c.cache, dir / "looked up", "sobel", {1, 1}), 2.0);
    EXPECT_EQ(rows_of(db).size(), ScoreCache::STORE_BATCH + 2);
}

TEST_F(ScoreCacheTest, TwoWritersAtOnceLoseNothing) {
    // Two connections, as two processes have, each writing its own files in batches.
    constexpr int PER_WRITER = 1500;
    auto writer = [&](const std::string& prefix) {
        LoggedCache c(db);
        for (int i = 0; i < PER_WRITER; ++i) c.cache.store(dir / (prefix + std::to_string(i)), "laplacian", {7, i}, ScoredFile{static_cast<double>(i)});
        c.cache.flush();
        EXPECT_TRUE(c.lines.empty()) << c.lines.front();
    };
    std::thread first(writer, "a");
    std::thread second(writer, "b");
    first.join();
    second.join();
    EXPECT_EQ(rows_of(db).size(), 2u * PER_WRITER);
    LoggedCache c(db);
    EXPECT_EQ(look_up(c.cache, dir / "a1499", "laplacian", {7, 1499}), 1499.0);
    EXPECT_EQ(look_up(c.cache, dir / "b0", "laplacian", {7, 0}), 0.0);
}

TEST_F(ScoreCacheTest, DamagedDatabaseIsMovedAsideAndRebuiltWithOneLine) {
    const FileStamp stamp{10, 20};
    struct Case {
        const char* what;
        std::string contents;  // of the database file, or cut to the first bytes of a real one
        bool cut_real_one;
    } cases[] = {
        {"not a database", std::string(8192, 'x'), false},
        {"a database cut short", "", true},
        {"another program's table", "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(db.parent_path());
        fs::create_directories(db.parent_path());
        if (k.cut_real_one) {
            {
                LoggedCache c(db);
                for (int i = 0; i < 2000; ++i) c.cache.store(dir / std::to_string(i), "laplacian", stamp, ScoredFile{static_cast<double>(i)});
            }
            exec_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
            fs::resize_file(db, 4096 * 3);
        } else if (k.contents.empty()) {
            exec_sql(db, "CREATE TABLE scores (name TEXT); INSERT INTO scores VALUES ('x')");
        } else {
            test::write_text(db, k.contents);
        }
        LoggedCache c(db);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(look_up(c.cache, dir / "5", "laplacian", stamp), std::nullopt);
        ASSERT_EQ(c.lines.size(), 1u);
        EXPECT_NE(c.lines[0].find("moved aside"), std::string::npos) << c.lines[0];
        EXPECT_TRUE(fs::exists(fs::path(db.string() + ".damaged")));
        // The new database works.
        c.cache.store(dir / "5", "laplacian", stamp, ScoredFile{5.0});
        c.cache.flush();
        EXPECT_EQ(look_up(c.cache, dir / "5", "laplacian", stamp), 5.0);
        EXPECT_EQ(c.lines.size(), 1u);
    }
}

TEST_F(ScoreCacheTest, UnusableFolderTurnsTheCacheOffWithOneLine) {
    test::write_text(dir / "a file", "not a folder");
    LoggedCache c(dir / "a file" / "scores.sqlite3");
    c.cache.store(dir / "x", "laplacian", {1, 1}, ScoredFile{1.0});
    c.cache.flush();
    EXPECT_EQ(look_up(c.cache, dir / "x", "laplacian", {1, 1}), std::nullopt);
    EXPECT_EQ(look_up(c.cache, dir / "x", "laplacian", {1, 1}), std::nullopt);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_NE(c.lines[0].find("Score cache off"), std::string::npos) << c.lines[0];
}

// A look-up waiting while another thread holds the database (here: a writer inside its log line,
// as it turns the cache off) gives up as soon as its run is stopped, with every query a miss; the
// writer goes on undisturbed.
TEST_F(ScoreCacheTest, LookUpWaitingForTheDatabaseGivesUpAtStop) {
    std::mutex m;
    std::condition_variable changed;
    bool writer_inside = false;
    bool let_writer_go = false;
    ScoreCache cache(fs::path(), [&](const std::string&) {
        std::unique_lock lock(m);
        writer_inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return let_writer_go; });
    });
    std::thread writer([&] {
        for (std::size_t i = 0; i < ScoreCache::STORE_BATCH; ++i) {
            cache.store(dir / ("w" + std::to_string(i)), "laplacian", {1, 1}, ScoredFile{1.0});
        }
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return writer_inside; }));
    }

    std::stop_source stop;
    const std::vector<ScoreCache::Query> queries{{dir / "a", {1, 1}}, {dir / "b", {2, 2}}};
    auto looked_up = std::async(std::launch::async, [&] { return cache.lookup(queries, "laplacian", stop.get_token()); });
    EXPECT_EQ(looked_up.wait_for(50ms), std::future_status::timeout);  // it waits for the writer...
    stop.request_stop();
    ASSERT_EQ(looked_up.wait_for(30s), std::future_status::ready);  // ...until its run is stopped
    const auto found = looked_up.get();
    EXPECT_EQ(found, (std::vector<std::optional<ScoredFile>>(2)));
    {
        std::lock_guard lock(m);
        EXPECT_FALSE(let_writer_go);  // the writer still holds the database
        let_writer_go = true;
    }
    changed.notify_all();
    writer.join();
}

// A database written by the first layout (no file id, no change time, no user_version): its rows
// would match a moved-in file by size and time alone, so none of them is used; the table is made
// anew without a line (an older layout is no damage).
TEST_F(ScoreCacheTest, RowsOfTheFirstLayoutAreNeverTrusted) {
    fs::create_directories(db.parent_path());
    const std::string key = fs::absolute(dir / "a.png").lexically_normal().string();
    exec_sql(db,
             "CREATE TABLE scores (path BLOB NOT NULL, metric TEXT NOT NULL, engine INTEGER NOT NULL,"
             " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, score REAL NOT NULL, capture_time_ms INTEGER,"
             " perceptual_hash INTEGER, thumbnail_width INTEGER NOT NULL, thumbnail_height INTEGER NOT NULL,"
             " thumbnail BLOB, PRIMARY KEY (path, metric, engine)) WITHOUT ROWID;"
             "INSERT INTO scores VALUES (CAST('" + key + "' AS BLOB), 'laplacian', " +
                 std::to_string(SCORE_ENGINE_VERSION) + ", 4096, 20, 49128.0, NULL, NULL, 0, 0, NULL)");
    LoggedCache c(db);
    EXPECT_EQ(look_up(c.cache, dir / "a.png", "laplacian", {4096, 20}), std::nullopt);
    EXPECT_EQ(look_up(c.cache, dir / "a.png", "laplacian", {4096, 20, 0, 0}), std::nullopt);
    EXPECT_TRUE(rows_of(db).empty());
    c.cache.store(dir / "a.png", "laplacian", {4096, 20, 7, 30}, ScoredFile{2.5});
    c.cache.flush();
    EXPECT_EQ(look_up(c.cache, dir / "a.png", "laplacian", {4096, 20, 7, 30}), 2.5);
    EXPECT_TRUE(c.lines.empty()) << c.lines.front();
}

// Another connection holding the database's lock, as an open sqlite3 session in a transaction
// does: once `hold` ran, the lock stays until the object ends.
class HeldLock {
public:
    HeldLock(const fs::path& file, const char* hold) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, hold, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
    }
    ~HeldLock() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    sqlite3* db_ = nullptr;
};

struct LockCase {
    const char* what;
    const char* journal_mode;  // set before the lock is taken
    const char* hold;          // what the other connection runs and keeps open
};
const LockCase LOCK_CASES[] = {
    {"a writer in a WAL database", "WAL", "BEGIN IMMEDIATE; INSERT INTO scores SELECT * FROM scores WHERE 0"},
    {"an exclusive lock on a rollback-journal database", "DELETE", "BEGIN EXCLUSIVE"},
};

// A lock another program holds costs one short wait: then the cache is off with one line, every
// later store and look-up returns at once without a line, and the next run tries again.
TEST_F(ScoreCacheTest, LockHeldByAnotherConnectionTurnsTheCacheOffOnce) {
    for (const LockCase& k : LOCK_CASES) {
        SCOPED_TRACE(k.what);
        fs::remove_all(db.parent_path());
        {
            LoggedCache setup(db);
            setup.cache.store(dir / "old", "laplacian", {1, 1}, ScoredFile{1.0});
        }
        exec_sql(db, std::string("PRAGMA journal_mode = ") + k.journal_mode);
        LoggedCache c(db);
        {
            const HeldLock lock(db, k.hold);
            for (std::size_t i = 0; i < 3 * ScoreCache::STORE_BATCH; ++i) {
                c.cache.store(dir / std::to_string(i), "laplacian", {2, 2}, ScoredFile{2.0});
            }
            c.cache.flush();
            EXPECT_EQ(look_up(c.cache, dir / "old", "laplacian", {1, 1}), std::nullopt);
            ASSERT_EQ(c.lines.size(), 1u);
            EXPECT_NE(c.lines[0].find("Score cache off for this run: another program holds its lock"), std::string::npos)
                << c.lines[0];
        }
        // Released, but off until the next run says to try again.
        EXPECT_EQ(look_up(c.cache, dir / "old", "laplacian", {1, 1}), std::nullopt);
        c.cache.try_again_after_lock();
        EXPECT_EQ(look_up(c.cache, dir / "old", "laplacian", {1, 1}), 1.0);
        EXPECT_EQ(c.lines.size(), 1u);
        EXPECT_EQ(rows_of(db).size(), 1u);  // the scores stored under the lock were dropped, not half-written
    }
}

// A look-up waiting for another program's lock gives up as soon as its run is stopped, and a
// stop is not taken for that lock: the cache stays on, and the next look-up waits its own turn.
TEST_F(ScoreCacheTest, WaitForAnotherProgramsLockEndsAtStop) {
    {
        LoggedCache setup(db);
        setup.cache.store(dir / "old", "laplacian", {1, 1}, ScoredFile{1.0});
    }
    exec_sql(db, "PRAGMA journal_mode = DELETE");
    LoggedCache c(db);
    const HeldLock lock(db, "BEGIN EXCLUSIVE");
    std::stop_source stop;
    const std::vector<ScoreCache::Query> queries{{dir / "old", {1, 1}}};
    auto looked_up = std::async(std::launch::async, [&] { return c.cache.lookup(queries, "laplacian", stop.get_token()); });
    EXPECT_EQ(looked_up.wait_for(50ms), std::future_status::timeout);  // it waits for the lock...
    stop.request_stop();
    ASSERT_EQ(looked_up.wait_for(30s), std::future_status::ready);  // ...until its run is stopped
    EXPECT_EQ(looked_up.get(), (std::vector<std::optional<ScoredFile>>(1)));
    EXPECT_TRUE(c.lines.empty()) << c.lines.front();
    EXPECT_EQ(look_up(c.cache, dir / "old", "laplacian", {1, 1}), std::nullopt);  // not stopped: waits, then off
    EXPECT_EQ(c.lines.size(), 1u);
}

// A processor run against the cache.
class CachedRun : public ScoreCacheTest {
protected:
    std::map<std::string, ImageRecord> last_records;  // of the last run, by name
    std::map<std::string, double> run(const std::string& algorithm, bool cache = true,
                                      std::function<void(const fs::path&)> after_scoring = {},
                                      std::vector<std::string>* logs = nullptr) {
        const bool files_may_change = static_cast<bool>(after_scoring);
        ProcessorSettings settings;
        settings.score_cache_file = db;
        settings.after_scoring = std::move(after_scoring);
        ImageProcessor processor(nullptr, std::move(settings));
        processor.use_score_cache(cache);
        processor.start(dir / "images", parse_algorithm(algorithm), 0);
        std::map<std::string, double> scores;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            done = processor.is_done();
            for (auto& record : processor.images.take_all()) {
                scores[record.image_name] = record.blurriness;
                last_records[record.image_name] = record;
                EXPECT_EQ(record.file_bytes, fs::file_size(record.image_path)) << record.image_name;
                if (!files_may_change) {
                    EXPECT_EQ(record.mtime_ns, platform::file_stamp(record.image_path)->mtime_ns) << record.image_name;
                }
            }
            for (auto& line : processor.logs.take_all()) {
                if (logs) logs->push_back(line);
            }
            std::this_thread::sleep_for(2ms);
        }
        return scores;
    }
    void SetUp() override {
        fs::create_directories(dir / "images");
        for (int i = 0; i < 6; ++i) {
            const fs::path path = dir / "images" / test::numbered("img", i, ".png");
            test::write_image(path, test::noise_colour(24 + i, 30, static_cast<std::uint32_t>(i)));
            set_old_time(path, i);
        }
    }
    std::map<std::string, double> expected(const std::string& algorithm) {
        std::map<std::string, double> out;
        for (const auto& entry : fs::directory_iterator(dir / "images")) {
            out[entry.path().filename().string()] =
                is_image_blurry(cv::imread(entry.path().string()), algorithm, 0).score;
        }
        return out;
    }
    // Puts a score into the cache's row for one image, to see whether a run takes it from there.
    void plant(const std::string& name, const std::string& metric, double score) {
        const std::string path = fs::absolute(dir / "images" / name).lexically_normal().string();
        exec_sql(db, "UPDATE scores SET score = " + std::to_string(score) + " WHERE metric = '" + metric +
                         "' AND path = CAST('" + path + "' AS BLOB)");
    }
};

// The region a focus score was measured in comes back with the cached score, so the tooltip and the
// 100 % view agree on a second Load as on the first.
TEST_F(CachedRun, AFocusScoreFromTheCacheKeepsWhereItWasMeasured) {
    const fs::path shapes = dir / "images" / "shapes.png";
    test::write_image(shapes, test::shapes_grey(240, 320, 9));
    set_old_time(shapes, 7);
    run("focus");
    const ImageRecord first = last_records.at("shapes.png");
    ASSERT_TRUE(first.crispest);
    EXPECT_EQ(first.crispest->picture_width, 320);
    EXPECT_EQ(first.crispest->picture_height, 240);
    plant("shapes.png", "focus", 99.0);  // proves the second run reads the row
    run("focus");
    const ImageRecord second = last_records.at("shapes.png");
    EXPECT_EQ(second.blurriness, 99.0);
    EXPECT_EQ(second.crispest, first.crispest);
}

TEST_F(CachedRun, SecondRunTakesTheScoresFromTheCacheUntilAFileChanges) {
    const auto truth = expected("laplacian");
    EXPECT_EQ(run("laplacian"), truth);
    EXPECT_EQ(rows_of(db).size(), 6u);
    const auto scored = last_records;
    EXPECT_EQ(run("laplacian"), truth);  // now all from the cache, the same bits
    EXPECT_EQ(last_records, scored);     // thumbnails and hashes included
    for (const auto& [name, record] : scored) {
        EXPECT_FALSE(record.thumbnail.empty()) << name;
        EXPECT_TRUE(record.perceptual_hash) << name;
    }

    // A planted score proves where the second run's score comes from.
    plant("img1.png", "laplacian", 4242.0);
    plant("img2.png", "laplacian", 4343.0);
    plant("img3.png", "laplacian", 4444.0);
    auto planted = truth;
    planted["img1.png"] = 4242.0;
    planted["img2.png"] = 4343.0;
    planted["img3.png"] = 4444.0;
    EXPECT_EQ(run("laplacian"), planted);
    // Without the cache, nothing planted shows.
    EXPECT_EQ(run("laplacian", false), truth);
    // Another metric has no rows yet.
    EXPECT_EQ(run("sobel"), expected("sobel"));

    // img0002: a new time; img0003: new contents of the same size, its old time put back.
    const fs::path two = dir / "images" / "img2.png";
    set_old_time(two, 1000);
    const fs::path three = dir / "images" / "img3.png";
    const auto old_time = fs::last_write_time(three);
    const auto old_size = fs::file_size(three);
    auto bytes = test::read_bytes(three);
    bytes.push_back(0);  // a PNG decoder ignores what follows the end chunk
    test::write_bytes(three, bytes);
    fs::last_write_time(three, old_time);
    ASSERT_NE(fs::file_size(three), old_size);
    auto now = truth;
    now["img1.png"] = 4242.0;  // unchanged, still from the cache
    EXPECT_EQ(run("laplacian"), now);
}

// A different picture moved into place under the same name with the same size and the old
// picture's times (cp -p, rsync -t, touch -r) is scored afresh: its inode and change time differ.
TEST_F(CachedRun, PictureMovedInWithCopiedTimesIsScoredAfresh) {
    const fs::path sharp = dir / "images" / "moved.bmp";
    test::write_image(sharp, test::noise_colour(32, 32, 5));
    set_old_time(sharp, 50);
    const double flat_score =
        is_image_blurry(test::uniform_bgr(32, 32, 90), "laplacian", 0).score;  // 0: a flat picture has no edges
    const auto first = run("laplacian");
    ASSERT_GT(first.at("moved.bmp"), 1000.0);
    ASSERT_EQ(rows_of(db).size(), 7u);  // stored

    const fs::path incoming = dir / "incoming.bmp";  // outside the folder, on the same file system
    test::write_image(incoming, test::uniform_bgr(32, 32, 90));
    fs::last_write_time(incoming, fs::last_write_time(sharp));
    ASSERT_EQ(fs::file_size(incoming), fs::file_size(sharp));
    fs::rename(incoming, sharp);
    ASSERT_EQ(platform::file_stamp(sharp)->mtime_ns, last_records.at("moved.bmp").mtime_ns);
    ASSERT_EQ(platform::file_stamp(sharp)->size, last_records.at("moved.bmp").file_bytes);

    const auto second = run("laplacian");
    EXPECT_EQ(second.at("moved.bmp"), flat_score);
    EXPECT_EQ(flat_score, 0.0);
}

TEST_F(CachedRun, FileChangedWhileScoredIsNotStored) {
    const fs::path changed = dir / "images" / "img4.png";
    run("laplacian", true, [&](const fs::path& path) {
        if (path.filename() == changed.filename()) set_old_time(changed, 99);  // touched while scored
    });
    std::vector<std::string> stored;
    for (const Row& row : rows_of(db)) stored.push_back(fs::path(row.path).filename().string());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"img0.png", "img1.png", "img2.png", "img3.png",
                                                "img5.png"}));
}

TEST_F(CachedRun, FreshlyWrittenFileIsNotStoredYet) {
    test::write_image(dir / "images" / "new.png", test::noise_colour(20, 20, 77));  // its time is now
    run("laplacian");
    for (const Row& row : rows_of(db)) EXPECT_NE(fs::path(row.path).filename(), "new.png");
    EXPECT_EQ(rows_of(db).size(), 6u);
}

TEST_F(CachedRun, CachedRowsArriveBeforeAnyImageIsScored) {
    run("laplacian");
    // Every image is cached but one; the scoring of that one waits until the hits are in the queue.
    test::write_image(dir / "images" / "new.png", test::noise_colour(20, 20, 77));
    ProcessorSettings settings;
    settings.score_cache_file = db;
    std::atomic<std::size_t> delivered_before_scoring{99};
    ImageProcessor* self = nullptr;
    settings.after_scoring = [&](const fs::path&) { delivered_before_scoring = self->images.size(); };
    ImageProcessor processor(nullptr, std::move(settings));
    processor.use_score_cache(true);
    self = &processor;
    processor.start(dir / "images", Algorithm::laplacian, 0);
    processor.join();
    EXPECT_EQ(delivered_before_scoring.load(), 7u);  // the six cached, then the one just scored
    EXPECT_EQ(processor.images.size(), 7u);
    EXPECT_EQ(processor.get_progress(), 7);
}

TEST_F(CachedRun, AllCachedRunSaysDoneOnce) {
    run("laplacian");
    std::vector<std::string> logs;
    run("laplacian", true, {}, &logs);
    EXPECT_EQ(logs, (std::vector<std::string>{"Image processing done!\n"}));
}

TEST_F(CachedRun, DamagedDatabaseNeverFailsARun) {
    run("laplacian");
    test::write_text(db, std::string(4096, '\x7f'));
    fs::remove(fs::path(db.string() + "-wal"));
    fs::remove(fs::path(db.string() + "-shm"));
    std::vector<std::string> logs;
    EXPECT_EQ(run("laplacian", true, {}, &logs), expected("laplacian"));
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_NE(logs[0].find("moved aside"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[1], "Image processing done!\n");
    EXPECT_EQ(rows_of(db).size(), 6u);  // stored again in the new database
}

}  // namespace
}  // namespace sharpsift
