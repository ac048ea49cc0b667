// Tests that sharpsift-score tells the truth to what runs it: output that can't be written, a run
// that can't start (a JSON line for every file even then), a cache lock held by another program,
// and --shard K/N (parts that are disjoint, together the full run, the same wherever the files lie).
#include "support/fixtures.hpp"
#include "cli/score_cli.hpp"
#include "engine/files/run_part.hpp"
#include "engine/run/score_cache.hpp"
#include "score_cli_run.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <streambuf>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using test::CliResult;
using test::run_cli;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// A folder of small BMPs (some in subfolders), each dated far back so the cache may keep them.
void write_images(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) {
        const fs::path sub = i % 3 == 0 ? fs::path() : fs::path(i % 3 == 1 ? "day 1" : "day 2");
        fs::create_directories(folder / sub);
        const fs::path path = folder / sub / test::numbered("img", i, ".bmp");
        test::write_image(path, i % 2 ? test::noise_colour(12, 16, static_cast<std::uint32_t>(i))
                                      : test::uniform_bgr(12, 16, 10 + i));
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(2));
    }
}

// ---- Output that can't be written ------------------------------------------------------------

// A stream that takes `room` bytes and then fails as a full disk does (ENOSPC).
class FullAfter : public std::streambuf {
public:
    explicit FullAfter(std::size_t room) : room_(room) {}
    std::string taken;

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (taken.size() >= room_) {
            errno = ENOSPC;
            return traits_type::eof();
        }
        taken += traits_type::to_char_type(c);
        return c;
    }

private:
    std::size_t room_;
};

TEST(ScoreCliOutput, AFullDiskEndsTheRunWithOneLineAndStatusThree) {
    const test::TempDir dir("cli-full");
    write_images(dir.path(), 40);
    for (const std::string format : {"tsv", "jsonl"}) {
        SCOPED_TRACE(format);
        FullAfter buffer(100);
        std::ostream out(&buffer);
        std::ostringstream err;
        const int status = run_score_cli({"--no-cache", "--recursive", "--format", format, dir.path().string()}, out, err);
        EXPECT_EQ(status, EXIT_OUTPUT_FAILED);
        EXPECT_EQ(buffer.taken.size(), 100u);  // what fitted, then the run stopped
        EXPECT_EQ(count_of(err.str(), "sharpsift-score: "), 1u) << err.str();
        EXPECT_NE(err.str().find("sharpsift-score: cannot write the output: No space left on device\n"), std::string::npos)
            << err.str();
    }
}

#if defined(SHARPSIFT_SCORE_PROGRAM) && !defined(_WIN32)
struct Spawned {
    int wait_status = 0;
    std::string err;
};

// Runs the program with `args`, its standard output on `out_fd`, SIGPIPE left as it is by default
// or ignored (as some shells and Python's subprocess leave it).
Spawned spawn_program(const std::vector<std::string>& args, int out_fd, bool ignore_sigpipe, const fs::path& err_file) {
    std::vector<std::string> argv_text{SHARPSIFT_SCORE_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    if (!ignore_sigpipe) sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // An ignored signal stays ignored across exec.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    sigaction(SIGPIPE, &saved, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    Spawned result;
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return result;
    waitpid(pid, &result.wait_status, 0);
    result.err = test::read_text(err_file);
    return result;
}

TEST(ScoreCliOutput, ProgramOnAFullDeviceSaysSoAndFails) {
    const test::TempDir dir("cli-devfull");
    write_images(dir.path(), 6);
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    for (const std::string format : {"tsv", "jsonl"}) {
        SCOPED_TRACE(format);
        const Spawned run = spawn_program({"--no-cache", "--format", format, dir.path().string()}, full, false,
                                          dir / "err");
        ASSERT_TRUE(WIFEXITED(run.wait_status));
        EXPECT_EQ(WEXITSTATUS(run.wait_status), EXIT_OUTPUT_FAILED);
        EXPECT_EQ(count_of(run.err, "sharpsift-score: "), 1u) << run.err;
        EXPECT_NE(run.err.find("sharpsift-score: cannot write the output: No space left on device\n"), std::string::npos)
            << run.err;
    }
    // --help too.
    const Spawned help = spawn_program({"--help"}, full, false, dir / "err");
    ::close(full);
    ASSERT_TRUE(WIFEXITED(help.wait_status));
    EXPECT_EQ(WEXITSTATUS(help.wait_status), EXIT_OUTPUT_FAILED);
}

// A reader that has gone (`| head`): the program ends without a word, killed by SIGPIPE as Unix
// tools are, or, with SIGPIPE ignored, with status 3.
TEST(ScoreCliOutput, ProgramWhoseReaderHasGoneEndsQuietly) {
    const test::TempDir dir("cli-pipe");
    write_images(dir.path(), 6);
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE as by default");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);  // no reader, before anything is written
        const Spawned run = spawn_program({"--no-cache", dir.path().string()}, fds[1], ignored, dir / "err");
        ::close(fds[1]);
        if (ignored) {
            ASSERT_TRUE(WIFEXITED(run.wait_status));
            EXPECT_EQ(WEXITSTATUS(run.wait_status), EXIT_OUTPUT_FAILED);
        } else {
            ASSERT_TRUE(WIFSIGNALED(run.wait_status));
            EXPECT_EQ(WTERMSIG(run.wait_status), SIGPIPE);
        }
        EXPECT_EQ(run.err.find("sharpsift-score"), std::string::npos) << run.err;
    }
}
#endif

// ---- A run that can't start: a line for every file ---------------------------------------------

#if defined(SHARPSIFT_SCORE_PROGRAM) && !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The real program under a process limit that leaves it no thread (as ScoreCli's
// ProgramOutOfThreadsEndsWithOneLine): with --format jsonl each file still has its line.
TEST(ScoreCliStart, RunThatCannotStartWritesALineForEveryFile) {
    const test::TempDir dir("cli-nostart");
    write_images(dir.path() / "in", 3);  // img0.bmp, day 1/img1.bmp, day 2/img2.bmp
    test::write_text(dir / "list", (dir / "in" / "img0.bmp").string() + "\n" + (dir / "in" / "img0.bmp").string() +
                                       "\nin/day 1/img1.bmp\n");
    const std::string unprivileged =
        "if [ \"$(id -u)\" = 0 ]; then set -- setpriv --reuid=65534 --regid=65534 --clear-groups; else set --; fi; ";
    const std::string limited = "\"$@\" prlimit --nproc=1 '" SHARPSIFT_SCORE_PROGRAM "' ";
    const std::string cd = "cd '" + dir.path().string() + "' && ";
    const std::string script =
        unprivileged + cd + limited + "--help >/dev/null 2>&1 || exit 99; " + cd + limited +
        "--no-cache --recursive --format jsonl in >folder.out 2>folder.err; echo $? >folder.status; " + limited +
        "--no-cache --format jsonl --files-from list >list.out 2>list.err; echo $? >list.status";
    test::write_text(dir / "script.sh", script);
    fs::permissions(dir.path(), fs::perms::all);
    const int shell_status = std::system(("sh '" + (dir / "script.sh").string() + "'").c_str());
    if (shell_status != 0) GTEST_SKIP() << "can't run the scorer under a process limit here (setpriv, prlimit)";
    const std::string why = "not scored: could not start the worker threads: Resource temporarily unavailable";
    EXPECT_EQ(test::read_text(dir / "folder.status"), "1\n");
    EXPECT_EQ(test::sorted_lines(test::read_text(dir / "folder.out")),
              (std::vector<std::string>{"{\"path\":\"day 1/img1.bmp\",\"error\":\"" + why + "\"}",
                                        "{\"path\":\"day 2/img2.bmp\",\"error\":\"" + why + "\"}",
                                        "{\"path\":\"img0.bmp\",\"error\":\"" + why + "\"}"}));
    EXPECT_EQ(test::read_text(dir / "list.status"), "1\n");
    const std::string first = (dir / "in" / "img0.bmp").string();
    EXPECT_EQ(test::sorted_lines(test::read_text(dir / "list.out")),
              (std::vector<std::string>{"{\"path\":\"" + first + "\",\"error\":\"" + why + "\"}",
                                        "{\"path\":\"" + first + "\",\"error\":\"" + why + "\"}",
                                        "{\"path\":\"in/day 1/img1.bmp\",\"error\":\"" + why + "\"}"}));
}
#endif

// ---- The cache's lock held by another program --------------------------------------------------

// Another program holding the lock: a writer in the WAL database (reading goes on, storing can't),
// or an exclusive lock on a database switched to rollback-journal mode (nothing can be read). Either
// way one line, one short wait, and every image scored.
TEST(ScoreCliCache, LockHeldByAnotherProgramCostsOneLineNotTheRun) {
    const struct {
        const char* what;
        const char* before;  // run by the other connection before it takes the lock
        const char* hold;
    } cases[] = {
        {"a writer in the WAL database", "", "BEGIN IMMEDIATE; DELETE FROM scores WHERE 0"},
        {"an exclusive lock in rollback-journal mode", "PRAGMA journal_mode = DELETE", "BEGIN EXCLUSIVE"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const test::TempDir dir("cli-lock");
        write_images(dir / "first", 3);
        write_images(dir / "second", 130);  // more than two batches of the cache's writes
        ASSERT_EQ(run_cli({dir.path().string() + "/first"}).status, EXIT_ALL_SCORED);  // the database exists
        const fs::path db = ScoreCache::default_file();
        ASSERT_TRUE(fs::exists(db)) << db;
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, k.before, nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, k.hold, nullptr, nullptr, nullptr), SQLITE_OK);
        const CliResult locked = run_cli({"--recursive", "--format", "jsonl", (dir / "second").string()});
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        EXPECT_EQ(locked.status, EXIT_ALL_SCORED);
        EXPECT_EQ(lines_of(locked.out).size(), 130u);
        EXPECT_EQ(count_of(locked.err, "Score cache off for this run: another program holds its lock"), 1u) << locked.err;
        EXPECT_EQ(lines_of(locked.err).size(), 2u) << locked.err;  // that line and the done line
        const CliResult free = run_cli({"--recursive", "--format", "jsonl", (dir / "second").string()});
        EXPECT_EQ(test::sorted_lines(free.out), test::sorted_lines(locked.out));
        EXPECT_EQ(free.err, "Image processing done!\n");
        const CliResult cached = run_cli({"--recursive", "--format", "jsonl", (dir / "second").string()});
        EXPECT_EQ(test::sorted_lines(cached.out), test::sorted_lines(locked.out));
    }
}

// ---- --shard K/N ------------------------------------------------------------------------------

TEST(RunPart, ParsesKOfNAndNothingElse) {
    const struct {
        const char* text;
        std::optional<RunPart> part;
    } cases[] = {
        {"1/1", RunPart{1, 1}},   {"3/7", RunPart{3, 7}},    {"7/7", RunPart{7, 7}},  {"1/1000000", RunPart{1, 1000000}},
        {"0/3", std::nullopt},    {"4/3", std::nullopt},     {"1/0", std::nullopt},   {"+1/2", std::nullopt},
        {" 1/2", std::nullopt},   {"1/2 ", std::nullopt},    {"1/2x", std::nullopt},  {"12", std::nullopt},
        {"1/1000001", std::nullopt}, {"-1/2", std::nullopt}, {"1//2", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_run_part(c.text), c.part) << c.text;
}

// The part is FNV-1a (64 bits) of the relative path with "/" between components, modulo N, plus 1:
// the published FNV-1a values of "a" and "foobar", and the others computed by a plain loop in Python.
TEST(RunPart, PartIsTheFnv1aHashOfTheRelativePath) {
    const struct {
        fs::path relative;
        std::uint64_t hash;
    } cases[] = {
        {"a", 0xaf63dc4c8601ec8cULL},
        {"foobar", 0x85944171f73967e8ULL},
        {"2024/IMG_0001.JPG", 0x076a4774315ca13cULL},
        {fs::path("photos") / "day 1" / "x.jpg", 0x10c73a0b33d3190cULL},
    };
    for (const auto& c : cases) {
        for (const std::uint32_t n : {1u, 7u, 1000u}) {
            EXPECT_EQ(part_of(c.relative, n), c.hash % n + 1) << c.relative << " of " << n;
        }
    }
}

TEST(RunPart, AListIsPartedByPathsBelowTheFolderTheyShare) {
    const std::vector<fs::path> here{"/mnt/a/photos/2024/IMG_0001.JPG", "/mnt/a/photos/a", "/mnt/a/photos/foobar"};
    const std::vector<fs::path> there{"/data/foobar", "/data/2024/IMG_0001.JPG", "/data/a"};
    // By the table above: 2024/IMG_0001.JPG in part 5 of 7, a in 6, foobar in 7.
    EXPECT_EQ(files_in_part(here, {5, 7}), (std::vector<std::size_t>{0}));
    EXPECT_EQ(files_in_part(here, {6, 7}), (std::vector<std::size_t>{1}));
    EXPECT_EQ(files_in_part(there, {6, 7}), (std::vector<std::size_t>{2}));
    EXPECT_EQ(files_in_part(there, {7, 7}), (std::vector<std::size_t>{0}));
    // One file: its folder is what is shared, its name is what counts.
    EXPECT_EQ(files_in_part({"/x/y/foobar"}, {7, 7}), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(files_in_part({}, {1, 1}).empty());
}

// Each part's lines, and every part's together.
struct Parts {
    std::vector<std::vector<std::string>> lines;  // sorted, per part
    std::multiset<std::string> all;
};

Parts run_parts(const std::vector<std::string>& args, std::uint32_t n) {
    Parts parts;
    for (std::uint32_t k = 1; k <= n; ++k) {
        std::vector<std::string> with = args;
        with.insert(with.begin(), {"--shard", std::to_string(k) + "/" + std::to_string(n)});
        const CliResult result = run_cli(with);
        EXPECT_EQ(result.status, EXIT_ALL_SCORED) << result.err;
        parts.lines.push_back(test::sorted_lines(result.out));
        parts.all.insert(parts.lines.back().begin(), parts.lines.back().end());
    }
    return parts;
}

TEST(ScoreCliShards, PartsOfAFolderAreDisjointAndTogetherTheFullRun) {
    const test::TempDir dir("cli-shards");
    write_images(dir / "in", 40);
    const std::vector<std::string> args{"--recursive", "--format", "jsonl", (dir / "in").string()};
    const CliResult full = run_cli(args);
    ASSERT_EQ(full.status, EXIT_ALL_SCORED);
    const std::vector<std::string> full_lines = test::sorted_lines(full.out);
    ASSERT_EQ(full_lines.size(), 40u);
    for (const std::uint32_t n : {1u, 3u, 7u, 64u}) {
        SCOPED_TRACE(n);
        const Parts parts = run_parts(args, n);
        // Disjoint and complete: the parts' lines, counted with repeats, are the full run's.
        EXPECT_EQ(std::vector<std::string>(parts.all.begin(), parts.all.end()), full_lines);
        // Each file in the part its relative path's hash names (computed here with part_of, whose
        // hash the test above checks).
        for (std::uint32_t k = 1; k <= n; ++k) {
            for (const std::string& line : parts.lines[k - 1]) {
                const auto start = line.find("\"path\":\"") + 8;
                const fs::path relative = line.substr(start, line.find('"', start) - start);
                EXPECT_EQ(part_of(relative, n), k) << line;
            }
        }
    }
    // A merge that is `cat` of the parts' output holds each file once.
    const test::TempDir out("cli-shards-cat");
    std::string cat;
    for (const auto& lines : run_parts(args, 5).lines) {
        for (const auto& line : lines) cat += line + "\n";
    }
    EXPECT_EQ(test::sorted_lines(cat), full_lines);
}

// The same files listed with other absolute prefixes, in another order, fall into the same parts.
TEST(ScoreCliShards, AListsPartsDoNotDependOnWhereTheFilesLie) {
    const test::TempDir dir("cli-shards-lists");
    write_images(dir / "here" / "photos", 30);
    fs::create_directories(dir / "elsewhere" / "mnt");
    fs::copy(dir / "here" / "photos", dir / "elsewhere" / "mnt" / "photos", fs::copy_options::recursive);
    std::vector<std::string> here, there;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "here" / "photos")) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = entry.path().lexically_relative(dir / "here" / "photos");
        here.push_back(entry.path().string());
        there.push_back((dir / "elsewhere" / "mnt" / "photos" / relative).string());
    }
    ASSERT_EQ(here.size(), 30u);
    std::reverse(there.begin(), there.end());
    std::string here_list, there_list;
    for (const auto& p : here) here_list += p + "\n";
    for (const auto& p : there) there_list += p + "\n";
    test::write_text(dir / "here.list", here_list);
    test::write_text(dir / "there.list", there_list);
    const auto relative_names = [&](const std::vector<std::string>& lines, const std::string& prefix) {
        std::vector<std::string> names;
        for (const auto& line : lines) {
            const auto start = line.find(prefix);
            EXPECT_NE(start, std::string::npos) << line;
            names.push_back(line.substr(start + prefix.size(), line.find('"', start) - start - prefix.size()));
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::uint32_t n = 4;
    const Parts a = run_parts({"--no-cache", "--format", "jsonl", "--files-from", (dir / "here.list").string()}, n);
    const Parts b = run_parts({"--no-cache", "--format", "jsonl", "--files-from", (dir / "there.list").string()}, n);
    std::size_t total = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        const auto names = relative_names(a.lines[k], (dir / "here" / "photos").string() + "/");
        EXPECT_EQ(names, relative_names(b.lines[k], (dir / "elsewhere" / "mnt" / "photos").string() + "/")) << k + 1;
        total += names.size();
    }
    EXPECT_EQ(total, 30u);
    EXPECT_EQ(std::set<std::string>(a.all.begin(), a.all.end()).size(), 30u);  // no file twice
}

TEST(ScoreCliShards, ABadShardIsAUsageError) {
    for (const std::string value : {"0/3", "4/3", "1", "a/b"}) {
        const CliResult result = run_cli({"--shard", value, "."});
        EXPECT_EQ(result.status, EXIT_USAGE) << value;
        EXPECT_NE(result.err.find("--shard takes K/N with 1 <= K <= N, not '" + value + "'"), std::string::npos)
            << result.err;
    }
    const CliResult bursts = run_cli({"--shard", "1/2", "--format", "jsonl", "--bursts", "."});
    EXPECT_EQ(bursts.status, EXIT_USAGE);
    EXPECT_NE(bursts.err.find("--bursts and --shard exclude each other"), std::string::npos) << bursts.err;
    EXPECT_NE(run_cli({"--help"}).out.find("--shard K/N"), std::string::npos);
}

}  // namespace
}  // namespace sharpsift
