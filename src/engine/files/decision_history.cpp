// DecisionHistory: the steps of filters and marks, and the keep marks, in one SQLite database.
#include "engine/files/decision_history.hpp"

#include "engine/files/keep_marks.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

// In milliseconds, so 30 seconds. The constructor hands it to sqlite3_busy_timeout: a statement
// that meets another process's lock retries for that long, and then fails with an error that
// check() turns into a HistoryError.
constexpr int BUSY_TIMEOUT_MS = 30000;

// The constructor runs this at each open, so every statement has to be harmless when the objects
// exist. IF NOT EXISTS also means that a column added here does not reach a table made earlier.
// AUTOINCREMENT never gives an id twice, which lets the queries below take the highest id as the
// newest. Paths are blobs of native bytes, see path_bytes.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS steps(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder BLOB NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  owner INTEGER NOT NULL,
  started INTEGER NOT NULL,
  algorithm TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS steps_by_folder ON steps(folder, id);
CREATE TABLE IF NOT EXISTS entries(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  step INTEGER NOT NULL REFERENCES steps(id),
  shot INTEGER NOT NULL,
  role INTEGER NOT NULL,
  state INTEGER NOT NULL,
  name TEXT NOT NULL,
  source BLOB NOT NULL,
  target BLOB NOT NULL,
  has_identity INTEGER NOT NULL DEFAULT 0,
  device INTEGER, inode INTEGER, size INTEGER, mtime INTEGER, link INTEGER,
  score REAL, bytes INTEGER,
  image BLOB,
  previous BLOB, previous_exists INTEGER, previous_mtime INTEGER,
  written BLOB, mark INTEGER);
CREATE INDEX IF NOT EXISTS entries_by_step ON entries(step, id);
CREATE INDEX IF NOT EXISTS entries_by_target ON entries(target);
CREATE TABLE IF NOT EXISTS keeps(
  file BLOB PRIMARY KEY,
  keep INTEGER NOT NULL,
  changed INTEGER NOT NULL);
)sql";

// One hook for the whole process, made at the first call, so it can be set or read from code that
// runs before main.
std::function<void()>& operation_hook() {
    static std::function<void()> hook;
    return hook;
}

// Takes the path's native characters as raw bytes, with no conversion, so a name that isn't valid
// text survives the round trip through path_of_bytes. With 2-byte characters (Windows) "a.jpg"
// gives 10 bytes, with 1-byte characters 5. The same path must give the same bytes each time,
// because the WHERE clauses on folder and target compare them exactly.
std::string path_bytes(const fs::path& path) {
    const auto& native = path.native();
    return std::string(reinterpret_cast<const char*>(native.data()), native.size() * sizeof(fs::path::value_type));
}

// The inverse of path_bytes. A NULL or empty column gives an empty path. The size is divided by
// the character width, so 10 bytes become 5 characters where a character has 2, and the bytes are
// copied with memcpy because SQLite's pointer need not be aligned for wider characters.
fs::path path_of_bytes(const void* data, int size) {
    if (data == nullptr || size <= 0) return {};
    fs::path::string_type native(static_cast<std::size_t>(size) / sizeof(fs::path::value_type), {});
    std::memcpy(native.data(), data, native.size() * sizeof(fs::path::value_type));
    return fs::path(native);
}

// Any text other than "mark" reads as a filter.
StepKind kind_of(const std::string& text) { return text == "mark" ? StepKind::mark : StepKind::filter; }

// Unknown text reads as acting, which agrees with the queries for an open step: they ask for state
// != 'undone', so such a step is open there too.
StepState state_of(const std::string& text) {
    if (text == "done") return StepState::done;
    if (text == "undone") return StepState::undone;
    return StepState::acting;
}

// The text is fetched before its length, because sqlite3_column_bytes then counts the bytes of
// that UTF-8 form. Using the length keeps a zero byte inside the text. A NULL column gives an
// empty string.
std::string column_text(sqlite3_stmt* row, int column) {
    const auto* text = sqlite3_column_text(row, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(row, column)))
                : std::string();
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back as
// an empty string. A caller that must tell them apart needs a column of its own, as
// previous_exists does for previous.
std::string column_blob(sqlite3_stmt* row, int column) {
    const void* data = sqlite3_column_blob(row, column);
    const int size = sqlite3_column_bytes(row, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

// The bytes are copied into the path, so it stays valid after the statement moves to its next row
// or is finalised.
fs::path column_path(sqlite3_stmt* row, int column) {
    return path_of_bytes(sqlite3_column_blob(row, column), sqlite3_column_bytes(row, column));
}

}  // namespace

// These words are stored in the database and repeated as literals in SQL here ('mark', 'acting',
// 'undone') and in kind_of and state_of. A changed spelling would no longer match the rows already
// written.
const char* step_kind_text(StepKind kind) { return kind == StepKind::mark ? "mark" : "filter"; }

const char* step_state_text(StepState state) {
    switch (state) {
        case StepState::acting:
            return "acting";
        case StepState::done:
            return "done";
        case StepState::undone:
            return "undone";
    }
    // Reached only by a value outside the enum; it falls back to acting, as state_of does.
    return "acting";
}

// An empty function switches the hook off again, since after_file_operation tests it before the
// call.
void set_after_file_operation(std::function<void()> hook) { operation_hook() = std::move(hook); }

void after_file_operation() {
    if (const auto& hook = operation_hook()) hook();
}

// One connection and the statements made on it.
struct DecisionHistory::Connection {
    // Null until the constructor opens the database; fail() allows for that.
    sqlite3* db = nullptr;
    // The kept statements go first: sqlite3_close_v2 leaves a connection half alive for as long as
    // a statement on it isn't finalised.
    ~Connection() {
        for (auto& [sql, stmt] : kept_statements) sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }

    // sqlite3_errmsg describes the latest call on the connection, so this has to run before any
    // other call is made on it.
    [[noreturn]] void fail(const std::string& what) const {
        throw HistoryError("the history " + what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
    }
    // Three codes mean success: OK from opening, preparing and binding, ROW and DONE from
    // stepping. Everything else throws.
    void check(int code, const char* what) const {
        if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) fail(what);
    }
    void exec(const char* sql, const char* what) const { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), what); }

    // Statements a filter runs for every file, prepared once: SQL text -> statement.
    mutable std::unordered_map<std::string, sqlite3_stmt*> kept_statements;

    // A prepared statement, finalised at scope exit; or, made with `keep`, one of the connection's
    // kept statements, reset for use again.
    struct Statement {
        sqlite3_stmt* stmt = nullptr;
        const Connection* connection = nullptr;
        bool kept = false;
        // With `keep`, the SQL text is the key and each later use gets the same sqlite3_stmt. Two
        // live objects with the same kept text would therefore disturb each other's bindings and
        // position; plan and set_entry_state can overlap because their texts differ.
        Statement(const Connection& c, const char* sql, bool keep = false) : connection(&c), kept(keep) {
            if (keep) {
                // The lookup makes a null slot for new text. If preparing fails the slot remains
                // null, and the next use tries again.
                sqlite3_stmt*& slot = c.kept_statements[sql];
                if (slot == nullptr) {
                    c.check(sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr), "can't be read");
                }
                stmt = slot;
                return;
            }
            // A throw here skips the destructor, but SQLite sets stmt to null when preparing
            // fails, so nothing is left to finalise.
            c.check(sqlite3_prepare_v2(c.db, sql, -1, &stmt, nullptr), "can't be read");
        }
        ~Statement() {
            if (!kept) {
                sqlite3_finalize(stmt);
                return;
            }
            // A bind on a statement that was stepped and not reset is refused, so the next user
            // must find it reset. Clearing the bindings also releases the copies of bound text and
            // blobs.
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
        // A copy would finalise the same statement twice.
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;
        // Parameters count from 1, while the columns of a result row count from 0.
        void bind(int at, std::int64_t value) { connection->check(sqlite3_bind_int64(stmt, at, value), "can't be written"); }
        void bind(int at, double value) { connection->check(sqlite3_bind_double(stmt, at, value), "can't be written"); }
        void bind_text(int at, const std::string& text) {
            // SQLITE_TRANSIENT makes SQLite copy the text at once, so callers may pass temporaries
            // such as step_kind_text's result turned into a string.
            connection->check(sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
                              "can't be written");
        }
        // SQLite binds NULL when given a null pointer, and the NOT NULL columns folder, source and
        // target would then refuse an empty path.
        void bind_blob(int at, const std::string& bytes) {
            // A zero-length blob, not NULL, for empty bytes.
            connection->check(sqlite3_bind_blob(stmt, at, bytes.empty() ? "" : bytes.data(),
                                                static_cast<int>(bytes.size()), SQLITE_TRANSIENT),
                              "can't be written");
        }
        void bind_null(int at) { connection->check(sqlite3_bind_null(stmt, at), "can't be written"); }
        // True while there is a row to read, false when the statement is finished; any failure
        // throws. An INSERT or UPDATE is complete after one call.
        bool step() {
            const int code = sqlite3_step(stmt);
            if (code == SQLITE_ROW) return true;
            connection->check(code, "can't be read or written");
            return false;
        }
    };

    // A write transaction that waits for other writers (BEGIN IMMEDIATE), rolled back unless committed.
    struct Transaction {
        const Connection& connection;
        bool open = true;
        // IMMEDIATE takes the write lock at the start, where the busy timeout applies. A plain
        // BEGIN would take it at the first write, where SQLite can refuse at once if the
        // transaction had already read. SQLite doesn't nest BEGIN, so no method may open a second
        // Transaction on this connection while one is alive.
        explicit Transaction(const Connection& c) : connection(c) { c.exec("BEGIN IMMEDIATE", "can't be written"); }
        void commit() {
            // If COMMIT throws, `open` is still true and the destructor rolls back.
            connection.exec("COMMIT", "can't be written");
            open = false;
        }
        ~Transaction() {
            // Calls SQLite directly and ignores the result: exec() could throw, and a throw from a
            // destructor ends the process.
            if (open) sqlite3_exec(connection.db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    };
};

// An empty path becomes SQLite's ":memory:" name. If a later line throws, ~DecisionHistory doesn't
// run, but the member db_ is already built, so its Connection still closes the handle.
DecisionHistory::DecisionHistory(const fs::path& file) : db_(std::make_unique<Connection>()), file_(file) {
    std::string name = ":memory:";
    if (!file.empty()) {
        std::error_code ec;
        // The error is dropped on purpose: if the folder really is missing, opening the database
        // fails just below with a message that names the file.
        if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
        // SQLite takes file names as UTF-8 on every platform, so the native form isn't passed.
        const std::u8string text = file.u8string();
        name.assign(text.begin(), text.end());
    }
    const int opened =
        sqlite3_open_v2(name.c_str(), &db_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (opened != SQLITE_OK) db_->fail("\"" + name + "\" can't be opened");
    sqlite3_busy_timeout(db_->db, BUSY_TIMEOUT_MS);
    // An in-memory database has no file to put a write-ahead log beside, so it is left out here.
    if (!file.empty()) db_->exec("PRAGMA journal_mode=WAL", "can't be opened");
    // Each commit reaches the operating system before the file it announces is touched, so a kill
    // at any moment leaves it; like the moves themselves (renames not flushed one by one), it
    // reaches the disk with the next checkpoint.
    db_->exec("PRAGMA synchronous=NORMAL", "can't be opened");
    db_->exec(SCHEMA, "can't be set up");
}

DecisionHistory::~DecisionHistory() {
    // A destructor must not throw, so a failed last write is swallowed. The connection closes
    // after this body, when db_ is destroyed.
    try {
        flush();
    } catch (const HistoryError&) {
        // Left planned: an undo checks such entries against the disk.
    }
}

fs::path DecisionHistory::default_file() {
    // A variable that is set but empty counts as not set.
    if (const char* named = std::getenv("SHARPSIFT_HISTORY"); named != nullptr && *named != '\0') return fs::path(named);
    const fs::path data = platform::user_data_folder();
    if (data.empty()) return {};
    return data / "sharpsift" / "history.sqlite";
}

// A key that ends in a separator has no filename part, so "/photos/" is cut to "/photos". The root
// "/" has no filename either, but no relative part, and stays whole. An empty folder gives an
// empty key.
fs::path DecisionHistory::folder_key(const fs::path& folder) {
    if (folder.empty()) return {};
    fs::path key(KeepMarks::key_of(folder));
    // "photos/" and "photos" are one folder.
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
    return key;
}

std::int64_t DecisionHistory::begin_step(StepKind kind, const fs::path& folder, const std::string& algorithm) {
    // Declared before the statement, so on a throw the statement is finalised first and the
    // rollback comes after it.
    Connection::Transaction transaction(*db_);
    Connection::Statement insert(*db_, "INSERT INTO steps(folder, kind, state, owner, started, algorithm) "
                                       "VALUES(?, ?, 'acting', ?, ?, ?)");
    insert.bind_blob(1, path_bytes(folder_key(folder)));
    insert.bind_text(2, step_kind_text(kind));
    insert.bind(3, platform::process_id());
    insert.bind(4, platform::now_ns());
    insert.bind_text(5, algorithm);
    insert.step();
    // Holds the row inserted last on this connection, so it is read before anything else is
    // inserted.
    const std::int64_t id = sqlite3_last_insert_rowid(db_->db);
    transaction.commit();
    return id;
}

// The waiting done marks are written first, so the step can't read as done while entries it
// finished still read planned. If that write throws, the step keeps its old state.
void DecisionHistory::set_step_state(std::int64_t step, StepState state) {
    flush();
    Connection::Statement update(*db_, "UPDATE steps SET state = ? WHERE id = ?");
    update.bind_text(1, step_state_text(state));
    update.bind(2, step);
    update.step();
}

void DecisionHistory::plan(std::int64_t step, std::vector<HistoryEntry>& entries) {
    Connection::Transaction transaction(*db_);
    // Inside the transaction just begun, so the done marks of the files before and these new
    // intents become durable together, for the price of one commit.
    write_done_soon();
    Connection::Statement insert(
        *db_,
        "INSERT INTO entries(step, shot, role, state, name, source, target, has_identity, device, inode, size, mtime, "
        "link, score, bytes, image, previous, previous_exists, previous_mtime, written, mark) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        true);
    for (HistoryEntry& entry : entries) {
        // One statement serves every entry, so the previous row's values have to be cleared.
        // Parameters 9 to 13 and 17 are bound only under a condition: without the clearing, an
        // entry with no identity would be stored with the device and inode of the one before it.
        sqlite3_reset(insert.stmt);
        sqlite3_clear_bindings(insert.stmt);
        insert.bind(1, step);
        insert.bind(2, entry.shot);
        insert.bind(3, static_cast<std::int64_t>(entry.role));
        insert.bind(4, static_cast<std::int64_t>(entry.state));
        insert.bind_text(5, entry.name);
        insert.bind_blob(6, path_bytes(entry.source));
        insert.bind_blob(7, path_bytes(entry.target));
        insert.bind(8, std::int64_t{entry.identity.has_value()});
        if (entry.identity) {
            // Unsigned values are stored as SQLite's signed 64-bit integers. One above the signed
            // range turns negative in the table, and step() casts it back to the same value.
            insert.bind(9, static_cast<std::int64_t>(entry.identity->device));
            insert.bind(10, static_cast<std::int64_t>(entry.identity->inode));
            insert.bind(11, static_cast<std::int64_t>(entry.identity->size));
            insert.bind(12, entry.identity->mtime_ns);
            insert.bind(13, std::int64_t{entry.identity->link});
        }
        insert.bind(14, entry.score);
        insert.bind(15, static_cast<std::int64_t>(entry.bytes));
        insert.bind_blob(16, path_bytes(entry.image));
        if (entry.previous) insert.bind_blob(17, *entry.previous);
        // Tells a sidecar that was there but empty (1) from no sidecar (0). The blob alone can't
        // once it is read through column_blob.
        insert.bind(18, std::int64_t{entry.previous.has_value()});
        insert.bind(19, entry.previous_mtime_ns);
        insert.bind_blob(20, entry.written);
        insert.bind(21, static_cast<std::int64_t>(entry.mark));
        insert.step();
        // The caller's entries receive their ids here, for set_entry_state or set_done_soon once
        // the files have been handled.
        entry.id = sqlite3_last_insert_rowid(db_->db);
    }
    transaction.commit();
    // Called after the commit, so a process stopped in the hook leaves the intents on record.
    after_file_operation();
}

// On its own this is a transaction of one statement; called from write_done_soon it joins the one
// already open. An id that isn't in the table changes nothing and raises no error.
void DecisionHistory::set_entry_state(std::int64_t entry, HistoryEntry::State state) {
    Connection::Statement update(*db_, "UPDATE entries SET state = ? WHERE id = ?", true);
    update.bind(1, static_cast<std::int64_t>(state));
    update.bind(2, entry);
    update.step();
}

void DecisionHistory::set_done_soon(std::int64_t entry) { done_soon_.push_back(entry); }

void DecisionHistory::write_done_soon() {
    // The list is cleared only after all updates ran. If one throws the whole list remains for the
    // next write, and marking an entry done twice does no harm.
    for (const std::int64_t entry : done_soon_) set_entry_state(entry, HistoryEntry::State::done);
    done_soon_.clear();
}

void DecisionHistory::flush() {
    // Returns before BEGIN IMMEDIATE, so a call with nothing waiting never queues for the write
    // lock.
    if (done_soon_.empty()) return;
    Connection::Transaction transaction(*db_);
    write_done_soon();
    transaction.commit();
}

namespace {

// step_of_row reads these columns by position, so the two must change together.
constexpr const char* STEP_COLUMNS = "SELECT id, folder, kind, state, owner, started, algorithm FROM steps ";

HistoryStep step_of_row(sqlite3_stmt* row) {
    HistoryStep step;
    step.id = sqlite3_column_int64(row, 0);
    step.folder = column_path(row, 1);
    step.kind = kind_of(column_text(row, 2));
    step.state = state_of(column_text(row, 3));
    step.owner = sqlite3_column_int64(row, 4);
    step.started_ns = sqlite3_column_int64(row, 5);
    step.algorithm = column_text(row, 6);
    return step;
}

}  // namespace

// The inner block finalises the first statement before the entries are read. An unknown id gives
// nothing, while a step without entries comes back with an empty list.
std::optional<HistoryStep> DecisionHistory::step(std::int64_t id) const {
    std::optional<HistoryStep> found;
    {
        Connection::Statement select(*db_, (std::string(STEP_COLUMNS) + "WHERE id = ?").c_str());
        select.bind(1, id);
        if (!select.step()) return std::nullopt;
        found = step_of_row(select.stmt);
    }
    Connection::Statement entries(
        *db_,
        "SELECT id, shot, role, state, name, source, target, has_identity, device, inode, size, mtime, link, score, "
        "bytes, image, previous, previous_exists, previous_mtime, written, mark FROM entries WHERE step = ? ORDER BY id");
    entries.bind(1, id);
    while (entries.step()) {
        sqlite3_stmt* row = entries.stmt;
        HistoryEntry entry;
        entry.id = sqlite3_column_int64(row, 0);
        entry.shot = sqlite3_column_int64(row, 1);
        entry.role = static_cast<HistoryEntry::Role>(sqlite3_column_int(row, 2));
        entry.state = static_cast<HistoryEntry::State>(sqlite3_column_int(row, 3));
        entry.name = column_text(row, 4);
        entry.source = column_path(row, 5);
        entry.target = column_path(row, 6);
        // has_identity decides, since SQLite reads NULL columns as 0 and that would look like a
        // real identity. The last member has no column and is set to false.
        if (sqlite3_column_int(row, 7) != 0) {
            entry.identity = platform::FileIdentity{static_cast<std::uint64_t>(sqlite3_column_int64(row, 8)),
                                                    static_cast<std::uint64_t>(sqlite3_column_int64(row, 9)),
                                                    static_cast<std::uint64_t>(sqlite3_column_int64(row, 10)),
                                                    sqlite3_column_int64(row, 11), sqlite3_column_int(row, 12) != 0,
                                                    false};
        }
        entry.score = sqlite3_column_double(row, 13);
        entry.bytes = static_cast<std::uintmax_t>(sqlite3_column_int64(row, 14));
        entry.image = column_path(row, 15);
        // Column 17 is previous_exists and 16 the bytes: an empty sidecar becomes an empty string,
        // a missing one stays nullopt.
        if (sqlite3_column_int(row, 17) != 0) entry.previous = column_blob(row, 16);
        entry.previous_mtime_ns = sqlite3_column_int64(row, 18);
        entry.written = column_blob(row, 19);
        entry.mark = sqlite3_column_int(row, 20);
        found->entries.push_back(std::move(entry));
    }
    return found;
}

// Newest means the highest id, not the latest start time, so a clock set back doesn't change the
// order. Steps cut short while acting count as open too.
std::optional<HistoryStep> DecisionHistory::newest_open_step_only(const fs::path& folder) const {
    const std::string where = folder.empty() ? "WHERE state != 'undone' ORDER BY id DESC LIMIT 1"
                                             : "WHERE folder = ? AND state != 'undone' ORDER BY id DESC LIMIT 1";
    Connection::Statement select(*db_, (std::string(STEP_COLUMNS) + where).c_str());
    // The text for an empty folder has no parameter, and binding one there would fail.
    if (!folder.empty()) select.bind_blob(1, path_bytes(folder_key(folder)));
    if (!select.step()) return std::nullopt;
    return step_of_row(select.stmt);
}

std::optional<HistoryStep> DecisionHistory::newest_open_step(const fs::path& folder) const {
    const auto found = newest_open_step_only(folder);
    if (!found) return std::nullopt;
    return step(found->id);
}

std::vector<HistoryStep> DecisionHistory::steps(const fs::path& folder) const {
    std::vector<HistoryStep> found;
    Connection::Statement select(*db_, (std::string(STEP_COLUMNS) + "WHERE folder = ? ORDER BY id DESC").c_str());
    select.bind_blob(1, path_bytes(folder_key(folder)));
    while (select.step()) found.push_back(step_of_row(select.stmt));
    // The entries without their bytes: role, state and names are what a listing shows.
    for (HistoryStep& step : found) {
        // These entries keep id 0 and no identity. An undo needs both, so it has to take its step
        // from step() or newest_open_step().
        Connection::Statement entries(*db_, "SELECT role, state, name, source, target FROM entries WHERE step = ? ORDER BY id");
        entries.bind(1, step.id);
        while (entries.step()) {
            HistoryEntry entry;
            entry.role = static_cast<HistoryEntry::Role>(sqlite3_column_int(entries.stmt, 0));
            entry.state = static_cast<HistoryEntry::State>(sqlite3_column_int(entries.stmt, 1));
            entry.name = column_text(entries.stmt, 2);
            entry.source = column_path(entries.stmt, 3);
            entry.target = column_path(entries.stmt, 4);
            step.entries.push_back(std::move(entry));
        }
    }
    return found;
}

// One row per file, and the last call wins: keep followed by unkeep leaves a single row with keep
// 0 and the newer time.
void DecisionHistory::set_keep(const fs::path::string_type& key, bool keep) {
    Connection::Statement upsert(*db_, "INSERT INTO keeps(file, keep, changed) VALUES(?, ?, ?) "
                                       "ON CONFLICT(file) DO UPDATE SET keep = excluded.keep, changed = excluded.changed");
    upsert.bind_blob(1, path_bytes(fs::path(key)));
    upsert.bind(2, std::int64_t{keep});
    upsert.bind(3, platform::now_ns());
    upsert.step();
}

std::unordered_map<fs::path::string_type, bool> DecisionHistory::keeps() const {
    std::unordered_map<fs::path::string_type, bool> found;
    Connection::Statement select(*db_, "SELECT file, keep FROM keeps");
    while (select.step()) found[column_path(select.stmt, 0).native()] = sqlite3_column_int(select.stmt, 1) != 0;
    return found;
}

bool DecisionHistory::wrote_keep(const fs::path& written_file) const {
    // The highest entry id decides. If entry 7 wrote a keep into this file and entry 9 an unkeep,
    // 9 is the row read and the answer is false. The path is compared byte for byte with the
    // stored target, and a file without such an entry gives false.
    Connection::Statement select(
        *db_,
        "SELECT entries.mark, entries.state FROM entries JOIN steps ON steps.id = entries.step "
        "WHERE entries.target = ? AND entries.role = ? AND steps.kind = 'mark' ORDER BY entries.id DESC LIMIT 1");
    select.bind_blob(1, path_bytes(written_file));
    select.bind(2, static_cast<std::int64_t>(HistoryEntry::Role::sidecar));
    if (!select.step()) return false;
    const int mark = sqlite3_column_int(select.stmt, 0);
    const auto state = static_cast<HistoryEntry::State>(sqlite3_column_int(select.stmt, 1));
    return mark == 1 && state == HistoryEntry::State::done;  // SidecarMark::keep
}

}  // namespace sharpsift
