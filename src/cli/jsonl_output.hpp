// sharpsift-score's JSON Lines output (--format jsonl): one JSON object per image and line.
//
//   {"path":"a.jpg","score":612.5,"blurry":false,"algorithm":"laplacian","threshold":600,"size":1234,"mtime_ns":1700000000123456789}
//   {"path":"b.jpg","error":"..."}
//
// Paths are JSON strings of the file name's bytes read as UTF-8. A byte that is not part of valid
// UTF-8 (0x80-0xFF) is written as the escape \udc80-\udcff, the lone low surrogate U+DC00 plus
// the byte, as Python's "surrogateescape" error handler does: json.loads(line)["path"] then
// .encode("utf-8", "surrogateescape") (or os.fsencode) gives back the exact bytes, and since valid
// UTF-8 never holds a surrogate, no real name is written the same way.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sharpsift {

// `bytes` as a JSON string, quotes included, with invalid UTF-8 escaped as above.
std::string json_path_string(std::string_view bytes);

// A JSON string of text that is valid UTF-8 (an algorithm's name, an error message; invalid
// bytes are escaped as for paths).
inline std::string json_string(std::string_view text) { return json_path_string(text); }

struct JsonlScore {
    std::string_view path;  // the name's bytes
    double score = 0.0;
    bool blurry = false;
    std::string_view algorithm;
    int threshold = 0;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
};

// One line, "\n" included.
std::string jsonl_score_line(const JsonlScore& score);
std::string jsonl_error_line(std::string_view path, std::string_view error);

}  // namespace sharpsift
