// sharpsift-score's JSON Lines: JSON strings of file names (invalid UTF-8 escaped) and the lines.
#include "cli/jsonl_output.hpp"

#include "engine/score_text.hpp"

#include <cmath>
#include <cstdio>

namespace sharpsift {

namespace {

// Length of the valid UTF-8 sequence starting at `at` (well-formed as Unicode defines it: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > s.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

void append_escape(std::string& out, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", value);
    out += buffer;
}

// A JSON number that reads back as the same double; JSON has no infinities or NaN.
std::string json_number(double value) { return std::isfinite(value) ? format_score(value) : "null"; }

}  // namespace

std::string json_path_string(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) {
            append_escape(out, 0xDC00u + c);  // Python's surrogateescape
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(bytes.substr(i, length));
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            append_escape(out, c);
        } else {
            out += static_cast<char>(c);
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string jsonl_score_line(const JsonlScore& s) {
    return "{\"path\":" + json_path_string(s.path) + ",\"score\":" + json_number(s.score) +
           ",\"blurry\":" + (s.blurry ? "true" : "false") + ",\"algorithm\":" + json_string(s.algorithm) +
           ",\"threshold\":" + std::to_string(s.threshold) + ",\"size\":" + std::to_string(s.size) +
           ",\"mtime_ns\":" + std::to_string(s.mtime_ns) + "}\n";
}

std::string jsonl_error_line(std::string_view path, std::string_view error) {
    return "{\"path\":" + json_path_string(path) + ",\"error\":" + json_string(error) + "}\n";
}

}  // namespace sharpsift
