// Tests of sharpsift-score's file lists (--files-from, --null), JSON Lines (--format jsonl) and
// score cache (--no-cache, two scorers at once). JSON is read back by Python's own json module.
#include "support/fixtures.hpp"
#include "cli/file_list.hpp"
#include "cli/jsonl_output.hpp"
#include "cli/score_cli.hpp"
#include "score_cli_run.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/platform/platform.hpp"
#include "engine/score_text.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;

using test::quoted;
using test::shell;

// Checks the scorer at three levels: direct calls of its list reader and JSON string writer,
// command lines passed to test::run_cli, and the built program started through the shell where
// standard input, redirection or two processes matter. The ScoreLists fixture gives tests a
// temporary folder to fill with generated images, and score_of supplies expected scores by reading
// those files again. Runs may print their lines in any order, so results are sorted or keyed by
// path before they are compared.
const char* const PYTHON = "/usr/bin/python3";


// The newline is dropped and blank lines are kept, so "a\n\nb" gives three entries. Empty text
// gives none, and a last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each JSON line of `jsonl` read by Python: "HEX(path bytes) SCORE-or-ERROR-marker" per line, the
// path's bytes from json.loads + encode("utf-8", "surrogateescape"), the score as repr(float).
std::map<std::string, std::string> decoded_by_python(const test::TempDir& dir, const fs::path& jsonl) {
    const fs::path script = dir / "decode.py";
    // The assert on the key set makes Python exit with an error if a scored line lacks a field or
    // has one too many, which the status check below then reports. Error lines are not held to
    // that set. Printing the path as hex keeps each record on one ASCII line even when the name
    // holds a newline or bytes that are not UTF-8.
    test::write_text(script,
                     "import json, sys\n"
                     "for line in open(sys.argv[1], encoding='utf-8'):\n"
                     "    o = json.loads(line)\n"
                     "    p = o['path'].encode('utf-8', 'surrogateescape').hex()\n"
                     "    if 'error' in o:\n"
                     "        print(p, 'error')\n"
                     "    else:\n"
                     "        assert set(o) == {'path', 'score', 'blurry', 'algorithm', 'threshold', 'size', 'mtime_ns'}\n"
                     "        print(p, repr(float(o['score'])), o['blurry'], o['algorithm'], o['threshold'], o['size'])\n");
    const fs::path out = dir / "decoded.txt";
    EXPECT_EQ(shell(std::string(PYTHON) + " " + quoted(script.string()) + " " + quoted(jsonl.string()) + " > " +
                    quoted(out.string())),
              0);
    std::map<std::string, std::string> decoded;
    for (const std::string& line : lines_of(test::read_text(out))) {
        // Hex holds no space, so the first space ends the path. What follows is either "error" or
        // the score and its fields.
        const auto space = line.find(' ');
        // A path seen twice would overwrite its first entry here, so a caller that cares about
        // repeats has to count the raw lines as well.
        decoded[line.substr(0, space)] = line.substr(space + 1);
    }
    return decoded;
}

// Two lowercase digits per byte, high half first, the same form as Python's bytes.hex(), so both
// sides build equal map keys: byte 0xc3 gives 12 and 3, hence "c3".
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned because, where char is signed, 0xff would be -1 and the
    // shift would give a negative index into digits.
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}


TEST(JsonPathString, WritesUtf8AndEscapesEveryInvalidByte) {
    struct Case {
        std::string bytes;
        std::string json;
    } cases[] = {
        {"a.jpg", R"("a.jpg")"},
        {"with space/and \"quote\" \\ back", R"("with space/and \"quote\" \\ back")"},
        {"new\nline\ttab\rcr", R"("new\nline\ttab\rcr")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x93\xb7", "\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x93\xb7\""},  // ü € camera
        {"bad\xff\xfe", R"("bad\udcff\udcfe")"},
        {"cut\xe4\xbd", R"("cut\udce4\udcbd")"},           // a 3-byte sequence cut short
        {"\xc0\xaf", R"("\udcc0\udcaf")"},                 // overlong '/'
        {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},       // an encoded surrogate
        {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},  // above U+10FFFF
        {"\x80x\xc3\xbc", "\"\\udc80x\xc3\xbc\""},         // a lone continuation byte, then valid text
    };
    // A failing case is named in hex, since its raw bytes may not be printable.
    for (const Case& c : cases) EXPECT_EQ(json_path_string(c.bytes), c.json) << hex(c.bytes);
}

TEST(FileList, OneEntryPerLineOrPerNulAndEmptyEntriesSkipped) {
    std::istringstream lines("a.jpg\n\nwith space.png\n/abs/b.png\n");
    EXPECT_EQ(read_file_list(lines, false), (std::vector<fs::path>{"a.jpg", "with space.png", "/abs/b.png"}));
    std::istringstream no_end("a.jpg\nb.jpg");
    EXPECT_EQ(read_file_list(no_end, false), (std::vector<fs::path>{"a.jpg", "b.jpg"}));
    // The length is given because the text holds NULs that would end a plain C string: 12 bytes of
    // name, 2 NULs, 5 bytes of " lead" and a last NUL make 20. In this mode a newline is part of
    // the name, and the leading space is kept in both modes.
    std::istringstream nul(std::string("new\nline.png\0\0 lead\0", 20));
    EXPECT_EQ(read_file_list(nul, true), (std::vector<fs::path>{"new\nline.png", " lead"}));
    std::istringstream unused;
    // A list that can't be opened throws instead of passing for an empty one; UsageErrors checks
    // the exit status this leads to.
    EXPECT_THROW(read_file_list("/no/such/list", false, unused), std::runtime_error);
}

using Result = test::CliResult;

Result run(const std::vector<std::string>& args) { return test::run_cli(args); }

// GoogleTest builds a new fixture object for each test, so no test sees another's files in dir.
class ScoreLists : public ::testing::Test {
protected:
    test::TempDir dir{"cli-lists"};
    const fs::path program = SHARPSIFT_SCORE_PROGRAM;

    // Only the score is returned, so the threshold of 0 need not match that of the run being
    // checked. The path must hold a readable image.
    double score_of(const fs::path& path, const std::string& algorithm = "laplacian") {
        return is_image_blurry(cv::imread(path.string()), algorithm, 0).score;
    }
};

TEST_F(ScoreLists, OddNamesRoundTripThroughJsonl) {
    const std::vector<std::string> names{
        "with space.png",   "new\nline.png",   "bad\xff\xfe.png", "\xc3\xbcml\xc3\xa4ut.png",
        "quote\"back\\.png", "tab\there.png",  std::string("\x01" "ctrl.png"), "cut\xe4\xbd.png",
        "-dash.png"};
    std::string list;
    std::map<std::string, std::string> expected;  // hex of the path -> what Python reads after the score
    std::map<std::string, double> expected_scores;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fs::path path = dir / names[i];
        // Height and seed both change with i, so a score printed beside the wrong path would show
        // up as a mismatch.
        test::write_image(path, test::noise_colour(16 + static_cast<int>(i), 20, static_cast<std::uint32_t>(i)));
        // Entries end in NUL because one of the names contains a newline, which would split it in
        // a list read by lines.
        list += path.string() + '\0';
        const double score = score_of(path);
        // These are the fields in the order decode.py prints them after the score, with Python's
        // spelling of booleans. A score of exactly 600 is not blurry.
        expected[hex(path.string())] =
            std::string(score < 600 ? "True" : "False") + " laplacian 600 " + std::to_string(fs::file_size(path));
        expected_scores[hex(path.string())] = score;
    }
    // This file is never written, so it must get an error line of its own while the nine real
    // images are still scored. Its invalid byte checks that error lines escape paths too.
    const fs::path missing = dir / "missing\xff.png";
    list += missing.string() + '\0';
    expected[hex(missing.string())] = "error";
    test::write_text(dir / "list", list);

    const fs::path out = dir / "out.jsonl";
    EXPECT_EQ(shell(quoted(program.string()) + " --no-cache --format jsonl --null --files-from " +
                    quoted((dir / "list").string()) + " > " + quoted(out.string()) + " 2> /dev/null"),
              EXIT_SOME_FAILED);
    // Nine images and the missing file make ten lines. The count is taken from the raw output
    // because the map built next would hide a repeated path.
    EXPECT_EQ(lines_of(test::read_text(out)).size(), names.size() + 1);
    auto decoded = decoded_by_python(dir, out);
    // Each score is compared as a number and then cut from its entry in place, which leaves just
    // the text fields for the comparison of whole maps at the end.
    for (auto& [path, fields] : decoded) {
        if (fields == "error") continue;
        // The score as Python read it, then read back by strtod: the same double.
        const auto space = fields.find(' ');
        EXPECT_EQ(std::strtod(fields.substr(0, space).c_str(), nullptr), expected_scores[path]) << path;
        fields.erase(0, space + 1);
    }
    EXPECT_EQ(decoded, expected);
}

TEST_F(ScoreLists, ListFromStandardInputWithPathsAsGiven) {
    fs::create_directories(dir / "sub");
    test::write_image(dir / "sub" / "a.png", test::noise_colour(20, 20, 1));
    test::write_image(dir / "b.png", test::noise_colour(20, 21, 2));
    const fs::path out = dir / "out.txt";
    // Relative paths, written out as listed (with the "./" and the doubled slash).
    EXPECT_EQ(shell("cd " + quoted(dir.path().string()) + " && printf './sub//a.png\\nb.png\\n' | " +
                    quoted(program.string()) + " --no-cache --files-from - > " + quoted(out.string()) + " 2> /dev/null"),
              EXIT_ALL_SCORED);
    auto lines = lines_of(test::read_text(out));
    std::sort(lines.begin(), lines.end());
    const double a = score_of(dir / "sub" / "a.png"), b = score_of(dir / "b.png");
    std::vector<std::string> expected{format_score(a) + "\tsharp\t./sub//a.png", format_score(b) + "\tsharp\tb.png"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(ScoreLists, JsonlForAFolderNamesPathsRelativeToIt) {
    fs::create_directories(dir / "in" / "2024");
    test::write_image(dir / "in" / "2024" / "x.png", test::noise_colour(20, 20, 3));
    // One file that is no image gives an error line and EXIT_SOME_FAILED, but must not stop the
    // other from being scored.
    test::write_text(dir / "in" / "broken.png", "not a png");
    const Result result = run({"--no-cache", "--format=jsonl", "--recursive", "--algorithm", "sobel",
                               (dir / "in").string() + "/"});
    EXPECT_EQ(result.status, EXIT_SOME_FAILED);
    auto lines = lines_of(result.out);
    // Both lines begin with the same characters up to the path, and '2' sorts before 'b', so the
    // scored image comes first and the broken one second.
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 2u);
    const fs::path x = dir / "in" / "2024" / "x.png";
    // No threshold is passed, so 70 is the default for sobel, where laplacian uses 600. The slash
    // at the end of the folder argument must not show up in the path.
    EXPECT_EQ(lines[0], "{\"path\":\"2024/x.png\",\"score\":" + format_score(score_of(x, "sobel")) +
                            ",\"blurry\":false,\"algorithm\":\"sobel\",\"threshold\":70,\"size\":" +
                            std::to_string(fs::file_size(x)) + ",\"mtime_ns\":" +
                            std::to_string(platform::file_stamp(x)->mtime_ns) + "}");
    EXPECT_TRUE(lines[1].starts_with("{\"path\":\"broken.png\",\"error\":\"")) << lines[1];
}

// A burst is known only when its frames are all scored: --bursts adds each line's place in its
// burst, the sharpest being the frame with the highest score.
TEST_F(ScoreLists, BurstsAddEachFramesBurstToItsLine) {
    fs::create_directories(dir / "shoot");
    const std::vector<double> sigmas{1.5, 0.0, 2.0};
    for (int i = 0; i < 3; ++i) {
        // The capture times are 0, 300 and 600 ms, close enough to form one burst. The later shot
        // at 10600 ms comes 10 s after the last of them.
        test::write_bytes(dir / "shoot" / test::numbered("frame_", i, ".jpg"),
                          test::jpeg_taken_at(test::burst_frame(1, i, sigmas[i]), 300 * i));
    }
    // 10 s later the same scene again, alone: a single shot; and one without a capture time.
    test::write_bytes(dir / "shoot" / "later.jpg", test::jpeg_taken_at(test::burst_frame(1, 3, 0.0), 10600));
    test::write_bytes(dir / "shoot" / "untimed.jpg", test::encode(".jpg", test::burst_frame(1, 4, 0.0)));

    const Result result = run({"--no-cache", "--format", "jsonl", "--bursts", (dir / "shoot").string()});
    ASSERT_EQ(result.status, EXIT_ALL_SCORED) << result.err;
    std::map<std::string, std::string> tail_of;  // path -> the fields after mtime_ns
    for (const std::string& line : lines_of(result.out)) {
        const auto path_end = line.find("\",\"score\"");
        const auto tail = line.find(",\"burst\":");
        ASSERT_NE(path_end, std::string::npos) << line;
        ASSERT_NE(tail, std::string::npos) << line;
        // The opening {"path":" is 9 characters long, so the name starts at index 9. The names
        // used here need no JSON escapes and can be compared as they stand. The tail keeps the
        // closing brace.
        tail_of[line.substr(9, path_end - 9)] = line.substr(tail);
    }
    ASSERT_EQ(tail_of.size(), 5u);
    // The sharpest frame by the scores of an independent read of each file.
    int sharpest = 0;
    for (int i = 1; i < 3; ++i) {
        const auto score = [&](int k) { return score_of(dir / "shoot" / test::numbered("frame_", k, ".jpg")); };
        // With a strict comparison the earlier frame would win a tie.
        if (score(i) > score(sharpest)) sharpest = i;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tail_of.at(test::numbered("frame_", i, ".jpg")),
                  std::string(",\"burst\":1,\"burst_size\":3,\"sharpest_in_burst\":") +
                      (i == sharpest ? "true" : "false") + "}");
    }
    for (const char* single : {"later.jpg", "untimed.jpg"}) {
        // An image outside any burst has null for its number and a size of 1, and is not called
        // the sharpest even though it has no rival.
        EXPECT_EQ(tail_of.at(single), ",\"burst\":null,\"burst_size\":1,\"sharpest_in_burst\":false}") << single;
    }
    // Only JSON Lines has room for them.
    EXPECT_EQ(run({"--bursts", (dir / "shoot").string()}).status, EXIT_USAGE);
}

TEST_F(ScoreLists, UsageErrors) {
    test::write_text(dir / "list", "a.png\n");
    // The list and the folder both exist, so each command line fails for one reason: a list
    // together with a folder, --null without a list, an unknown format, a missing value, and a
    // list that can't be opened.
    const std::vector<std::vector<std::string>> cases{
        {"--files-from", (dir / "list").string(), dir.path().string()},
        {"--null", dir.path().string()},
        {"--format", "xml", dir.path().string()},
        {"--files-from"},
        {"--files-from", (dir / "no such list").string()},
    };
    for (const auto& args : cases) {
        const Result result = run(args);
        EXPECT_EQ(result.status, EXIT_USAGE) << args[0];
        // Standard output stays empty on a usage error, so a program reading it gets no partial
        // result.
        EXPECT_TRUE(result.out.empty()) << args[0];
        EXPECT_TRUE(result.err.starts_with("sharpsift-score: ")) << result.err;
    }
}

// Folders of images dated in the past, so that their scores are stored.
void write_old_images(const fs::path& folder, int count, std::uint32_t seed) {
    fs::create_directories(folder);
    // Starting from the folder's own time gives a value of the file clock's type without
    // converting from another clock.
    const auto old = fs::last_write_time(folder) - std::chrono::hours(24);
    for (int i = 0; i < count; ++i) {
        const fs::path path = folder / test::numbered("i", i, ".png");
        test::write_image(path, test::noise_colour(12, 12 + i % 5, seed + static_cast<std::uint32_t>(i)));
        // The date is set after the image is written, because writing would move it back to the
        // present.
        fs::last_write_time(path, old);
    }
}

// Any failure gives 0 rows. Opening read-only also means that a missing database is not created by
// looking for it.
std::size_t rows_in(const fs::path& db_file) {
    sqlite3* db = nullptr;
    std::size_t rows = 0;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM scores", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            rows = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
        }
        // The statement has to be finalized before the connection is closed, or sqlite3_close
        // would refuse with SQLITE_BUSY. Finalizing a null statement, as after a failed prepare,
        // does nothing.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

TEST_F(ScoreLists, TwoScorersAtOnceLoseNothing) {
    write_old_images(dir / "one", 300, 1);
    // Seeds 1 to 300 and 1000 to 1299 do not overlap, so the two folders are filled from different
    // noise.
    write_old_images(dir / "two", 300, 1000);
    // Both processes get the same new cache folder, so they compete for one database and its rows
    // come from this test alone.
    const std::string env = "XDG_CACHE_HOME=" + quoted((dir / "cache").string()) + " ";
    const std::string scorer = env + quoted(program.string()) + " ";
    // A plain wait returns 0 once both background jobs have ended, whatever their own statuses.
    // The row count below is what shows that both stored their work.
    EXPECT_EQ(shell("(" + scorer + quoted((dir / "one").string()) + " > /dev/null 2>&1 & " + scorer +
                    quoted((dir / "two").string()) + " > /dev/null 2>&1 & wait)"),
              0);
    // 300 rows from each scorer. A write dropped because the other process held the lock would
    // leave fewer.
    EXPECT_EQ(rows_in(dir / "cache" / "sharpsift" / "scores.sqlite3"), 600u);
}

TEST_F(ScoreLists, CachedScoresAreBitIdenticalToScoresWithoutTheCache) {
    write_old_images(dir / "in", 12, 5);
    // The same files go through each algorithm in turn, so a cache that did not keep algorithms
    // apart would hand laplacian scores to the sobel run.
    for (const std::string algorithm : {"laplacian", "sobel", "fourier", "focus"}) {
        const Result uncached = run({"--no-cache", "--format", "jsonl", "--algorithm", algorithm, (dir / "in").string()});
        // The order matters: this run fills the cache for the algorithm, and the next one can then
        // read from it. Both must print the same text as the run that bypassed the cache.
        const Result first = run({"--format", "jsonl", "--algorithm", algorithm, (dir / "in").string()});
        const Result cached = run({"--format", "jsonl", "--algorithm", algorithm, (dir / "in").string()});
        EXPECT_EQ(test::sorted_lines(first.out), test::sorted_lines(uncached.out)) << algorithm;
        EXPECT_EQ(test::sorted_lines(cached.out), test::sorted_lines(uncached.out)) << algorithm;
        // The closing message is all that may appear, so a warning about the cache would fail the
        // test even with correct scores.
        EXPECT_EQ(cached.err, "Image processing done!\n");
    }
}

}  // namespace
}  // namespace sharpsift
