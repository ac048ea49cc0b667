// FilterJournal: recording what a filter moved and moving it back, the last first.
#include "engine/files/filter_journal.hpp"

#include "engine/platform/platform.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

// Turns a filter's moved shots into tab-separated text and back, keeps that text in a file, and
// moves the files back where they came from. serialise() and parse() mirror each other through the
// same escaping helpers, so a change on one side needs its match on the other. record() adds a
// shot in memory first and then to the file; undo() works from the shots in memory and writes
// those that stayed over the file. A failed write is held in save_error_ instead of thrown, and
// makes the next record() write the whole journal again.
constexpr std::string_view MAGIC = "sharpsift-filter-journal";
constexpr char HEX[] = "0123456789ABCDEF";

// The space counts as printable and stays as it is. '%' is shut out although it is visible,
// because it opens an escape: left bare, the name "a%41" would read back as "aA".
bool printable(unsigned value) { return value >= 0x20 && value < 0x7F && value != '%'; }

// Bytes outside printable ASCII, '%' and the tab (not printable) as %XX.
std::string encode_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // The cast comes first because a plain char may be signed: the byte C3 could be negative,
        // and the shift below would then index HEX outside its range.
        const auto byte = static_cast<unsigned char>(c);
        if (printable(byte)) {
            out += c;
        } else {
            // The high half goes first: a tab (09) becomes "%09", and the two UTF-8 bytes of é (C3
            // A9) become "%C3%A9".
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
    return out;
}

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    throw std::runtime_error("bad escape in the journal");
}

// Works from the left, multiplying by 16 at each digit: "1F" gives 1, then 1 * 16 + 15 = 31. The
// length isn't checked here; the callers pass two or four digits, far from overflowing.
unsigned hex_number(std::string_view digits) {
    unsigned value = 0;
    for (const char c : digits) value = value * 16 + hex_value(c);
    return value;
}

std::string decode_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two characters after its '%'. In "ab%4" the '%' is at 2, and 2 + 2
        // reaches the size 4, so it throws instead of taking one digit for a whole escape.
        if (i + 2 >= text.size()) {
            throw std::runtime_error("bad escape in the journal");
        }
        out += static_cast<char>(hex_number(text.substr(i + 1, 2)));
        i += 2;
    }
    return out;
}

// A path as its native code units: printable ASCII as it is, other bytes as %XX, and (where the
// native unit is wider, on Windows) other units as %uXXXX.
std::string encode_path(const fs::path& path) {
    using Unit = fs::path::value_type;
    if constexpr (std::is_same_v<Unit, char>) {
        return encode_text(path.native());
    } else {
        std::string out;
        for (const Unit unit : path.native()) {
            const auto value = static_cast<unsigned>(unit);
            if (printable(value)) {
                out += static_cast<char>(value);
            } else {
                out += "%u";
                // Four digits, the highest first: the unit 20AC gives "%u20AC". On this branch '%'
                // itself becomes "%u0025", and a character made of two units becomes two escapes.
                for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
            }
        }
        return out;
    }
}

fs::path decode_path(std::string_view text) {
    using Unit = fs::path::value_type;
    if constexpr (std::is_same_v<Unit, char>) {
        return fs::path(decode_text(text));
    } else {
        std::basic_string<Unit> native;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%') {
                native += static_cast<Unit>(static_cast<unsigned char>(text[i]));
            } else if (i + 5 < text.size() && text[i + 1] == 'u') {
                // i + 5 is the last digit of "%uXXXX" and must lie inside the text. A shorter
                // "%u20" falls to the branch below, where 'u' is no hex digit and throws.
                native += static_cast<Unit>(hex_number(text.substr(i + 2, 4)));
                i += 5;
            } else {
                if (i + 3 > text.size()) throw std::runtime_error("bad escape in the journal");
                native += static_cast<Unit>(hex_number(text.substr(i + 1, 2)));
                i += 2;
            }
        }
        return fs::path(native);
    }
}

std::string number_text(double value) {
    char buffer[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // with a '.' in any locale. The longest such text has 24 characters, so the buffer can't run
    // out.
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
    return std::string(buffer, result.ptr);
}

template <class Number>
Number parse_number(std::string_view text) {
    Number value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed: ec catches a field that is no number or is out of range, and ptr
    // catches leftovers, as in "12x", where 12 alone would have been read.
    if (ec != std::errc() || ptr != text.data() + text.size()) throw std::runtime_error("bad number in the journal");
    return value;
}

// Empty fields count too, and an empty line still gives one field, so parse() may read fields[0]
// unchecked. The views point into the caller's line and hold only until that line changes.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

std::string header(const std::string& algorithm) {
    return std::string(MAGIC) + "\t" + std::to_string(FilterJournal::FORMAT_VERSION) + "\nalgorithm\t" +
           encode_text(algorithm) + "\n";
}

// The field counts, keyword included, are those parse() insists on: 5 for "shot", 2 for
// "companion", 4 for "file", 1 for "end".
std::string block(const MovedShot& shot) {
    std::string out = "shot\t" + encode_text(shot.record.image_name) + "\t" + encode_path(shot.record.image_path) +
                      "\t" + number_text(shot.record.blurriness) + "\t" + std::to_string(shot.record.size_bytes) + "\n";
    for (const fs::path& companion : shot.record.companions) out += "companion\t" + encode_path(companion) + "\n";
    for (const FileMove& file : shot.files) {
        out += "file\t" + encode_text(file.name) + "\t" + encode_path(file.source) + "\t" + encode_path(file.target) + "\n";
    }
    return out + "end\n";
}

}  // namespace

fs::path journal_file() {
    const fs::path data = platform::user_data_folder();
    if (data.empty()) return {};
    return data / "sharpsift" / "filter-journal";
}

std::string FilterJournal::serialise(const std::string& algorithm, const std::vector<MovedShot>& shots) {
    std::string out = header(algorithm);
    for (const MovedShot& shot : shots) out += block(shot);
    return out;
}

std::vector<MovedShot> FilterJournal::parse(const std::string& text, std::string& algorithm) {
    std::vector<MovedShot> shots;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) return shots;  // an empty file: an empty journal
    const auto head = fields_of(line);
    if (head.size() != 2 || head[0] != MAGIC) throw std::runtime_error("not a filter journal");
    // Checked before any other line is read, since the lines of another version may mean something
    // else.
    if (parse_number<int>(head[1]) != FORMAT_VERSION) {
        throw std::runtime_error("a filter journal of format version " + std::string(head[1]) +
                                 ", this program reads version " + std::to_string(FORMAT_VERSION));
    }
    // The block being read. "algorithm" and "shot" are accepted only while it is empty, the other
    // kinds only while it is set, so a "shot" before the last block's "end" is an error, not a
    // silent merge of two shots.
    std::optional<MovedShot> open;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // a last line without its newline was cut short
        const auto fields = fields_of(line);
        const std::string_view kind = fields[0];
        if (kind == "algorithm" && fields.size() == 2 && !open) {
            algorithm = decode_text(fields[1]);
        } else if (kind == "shot" && fields.size() == 5 && !open) {
            open = MovedShot{ImageRecord{.image_name = decode_text(fields[1]),
                                         .image_path = decode_path(fields[2]),
                                         .blurriness = parse_number<double>(fields[3]),
                                         .size_bytes = parse_number<std::uintmax_t>(fields[4])},
                             {}};
        } else if (kind == "companion" && fields.size() == 2 && open) {
            open->record.companions.push_back(decode_path(fields[1]));
        } else if (kind == "file" && fields.size() == 4 && open) {
            open->files.push_back({decode_text(fields[1]), decode_path(fields[2]), decode_path(fields[3])});
        } else if (kind == "end" && fields.size() == 1 && open) {
            // undo() takes files.front() of a shot without asking, so a shot without files must
            // not get into shots_; record() turns such shots away as well.
            if (!open->files.empty()) shots.push_back(std::move(*open));
            open.reset();
        } else {
            throw std::runtime_error("unexpected line in the filter journal: " + line.substr(0, 80));
        }
    }
    return shots;  // a block without its "end" was cut short: left out
}

FilterJournal::FilterJournal(fs::path file) : file_(std::move(file)) {
    std::error_code ec;
    if (file_.empty() || !fs::exists(file_, ec)) return;
    try {
        std::ifstream in(file_, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open it");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("cannot read it");
        shots_ = parse(text, algorithm_);
    } catch (const std::exception& e) {
        // parse() fills algorithm_ as it goes, so a text that turns out bad further down may have
        // left a name there already.
        shots_.clear();
        algorithm_.clear();
        load_error_ = e.what();
    }
}

// Writes everything held in memory, which also makes good an append that failed earlier. That is
// why a success here, unlike one in append(), resets save_error_.
void FilterJournal::rewrite() {
    if (file_.empty()) return;
    try {
        fs::create_directories(file_.parent_path());
        platform::write_file_atomically(file_, serialise(algorithm_, shots_));
        save_error_.reset();
    } catch (const std::exception& e) {
        save_error_ = e.what();
    }
}

void FilterJournal::append(const MovedShot& shot) {
    if (file_.empty()) return;
    try {
        platform::append_to_file(file_, block(shot), false);
    } catch (const std::exception& e) {
        save_error_ = e.what();
    }
}

void FilterJournal::begin(std::string algorithm) {
    shots_.clear();
    algorithm_ = std::move(algorithm);
    rewrite();
}

void FilterJournal::record(MovedShot shot) {
    if (shot.files.empty()) return;
    shots_.push_back(std::move(shot));
    // After a failed write the file lacks earlier blocks: write it whole again.
    if (save_error_) {
        rewrite();
    } else {
        append(shots_.back());
    }
}

void FilterJournal::flush() {
    // After a failed write the file lacks something that memory has; flushing it would gain
    // nothing, and the next record() writes it whole.
    if (file_.empty() || save_error_) return;
    try {
        platform::append_to_file(file_, {}, true);
    } catch (const std::exception& e) {
        save_error_ = e.what();
    }
}

// Each shot's files are first split into present and missing, then the original places are
// checked, then the present files move back in reverse. A failure part way sends those already
// back to the filtered folder again.
UndoReport FilterJournal::undo() {
    UndoReport report;
    std::vector<MovedShot> stayed;
    for (auto shot = shots_.rbegin(); shot != shots_.rend(); ++shot) {
        const auto step = [&](const FileMove& file, UndoStep::Outcome outcome, std::string reason = {}) {
            // Compared by address, not by name, so callers must pass the element inside
            // shot->files and not a copy of it.
            const bool is_image = &file == &shot->files.front();
            report.steps.push_back({file, is_image, outcome, std::move(reason)});
        };

        // What is still where the filter put it can go back; the rest is gone.
        std::vector<const FileMove*> present;
        for (const FileMove& file : shot->files) {
            if (occupied(file.target)) {
                present.push_back(&file);
            } else {
                step(file, UndoStep::Outcome::missing);
            }
        }
        // Nothing of this shot is left to move, so it isn't added to `stayed` and drops out of the
        // journal.
        if (present.empty()) continue;

        // All or nothing: one taken place keeps the whole shot where it is.
        bool taken = false;
        // Goes on after the first taken place, so that the report names each one.
        for (const FileMove* file : present) {
            if (occupied(file->source)) {
                step(*file, UndoStep::Outcome::taken);
                taken = true;
            }
        }

        std::vector<const FileMove*> moved_back;
        if (!taken) {
            // The image moved first, so it goes back last.
            for (auto file = present.rbegin(); file != present.rend(); ++file) {
                try {
                    platform::move_file((*file)->target, (*file)->source);
                    moved_back.push_back(*file);
                } catch (const fs::filesystem_error& e) {
                    // The place was free at the check above, but another program may have filled
                    // it since; that is reported as taken, not as a failure.
                    const bool clash = e.code() == std::errc::file_exists;
                    step(**file, clash ? UndoStep::Outcome::taken : UndoStep::Outcome::failed,
                         clash ? std::string() : e.code().message());
                    // From here on `taken` stands for "the shot stays", whatever stopped the move.
                    taken = true;
                    break;
                }
            }
            if (taken) {
                // Keep the shot together: what already went back returns to the filtered folder.
                for (auto file = moved_back.rbegin(); file != moved_back.rend(); ++file) {
                    try {
                        platform::move_file((*file)->source, (*file)->target);
                    } catch (const fs::filesystem_error&) {
                        step(**file, UndoStep::Outcome::moved_back);  // it is back, if alone
                    }
                }
                moved_back.clear();
            }
        }

        if (taken) {
            MovedShot rest{shot->record, {}};
            for (const FileMove* file : present) {
                // Asked again after the moves: a file that couldn't be returned to the filtered
                // folder is at its source now, and a later undo must not look for it here.
                if (occupied(file->target)) rest.files.push_back(*file);
            }
            if (!rest.files.empty()) stayed.push_back(std::move(rest));
            continue;
        }
        // Logged in the order the files went back: the image last, as it moved first.
        for (const FileMove* file : moved_back) step(*file, UndoStep::Outcome::moved_back);
        // The companions may have gone back while the image itself was missing; the record then
        // isn't restored.
        if (std::find(moved_back.begin(), moved_back.end(), &shot->files.front()) != moved_back.end()) {
            report.restored.push_back(shot->record);
        }
    }
    // Kept in the order the filter moved them, for the next attempt.
    std::reverse(stayed.begin(), stayed.end());
    report.stayed = stayed;
    shots_ = std::move(stayed);
    rewrite();
    return report;
}

}  // namespace sharpsift
