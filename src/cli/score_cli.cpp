// sharpsift-score: its options, its run over a folder and its output lines.
#include "cli/score_cli.hpp"

#include "cli/file_list.hpp"
#include "cli/history_cli.hpp"
#include "cli/jsonl_output.hpp"
#include "cli/mark_cli.hpp"
#include "engine/files/bursts.hpp"
#include "engine/files/decision_history.hpp"
#include "engine/files/filter_session.hpp"
#include "engine/files/run_part.hpp"
#include "engine/run/image_processor.hpp"
#include "engine/image_formats.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/score_text.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string_view>
#include <thread>
#include <variant>

namespace sharpsift {

namespace {

// The pause between two rounds of emptying the processor's queues. A longer one delays the result
// lines and the noticing of the run's end; a shorter one wakes the thread more often for nothing.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// "laplacian|sobel|fourier|focus" and "laplacian 600, sobel 70, fourier 50000, focus 43", from the
// engine's list of metrics.
std::string metric_names(std::string_view separator, bool with_thresholds) {
    // The separator goes in front of an entry whenever some text is already there, so the list
    // neither starts nor ends with one.
    std::string text;
    for (const Metric& entry : METRICS) {
        if (!text.empty()) text += separator;
        text += entry.name;
        if (with_thresholds) {
            text += ' ';
            text += std::to_string(entry.recommended_threshold);
        }
    }
    return text;
}

// Metric names and thresholds come from METRICS and follow it by themselves; the rest is fixed
// text that has to be kept in step with parse_options() by hand. It is printed on standard output
// for --help and on standard error after a usage error.
std::string usage() {
    std::string text = "usage: sharpsift-score [--algorithm ";
    text += metric_names("|", false);
    text += "] [--threshold N]\n"
           "                       [--all-formats] [--recursive] [--move-to DIR] [--no-cache]\n"
           "                       [--mark [--sidecar-names ext|stem]] [--format tsv|jsonl] FOLDER\n"
           "       sharpsift-score [options] --files-from LIST [--null]\n"
           "       sharpsift-score --undo FOLDER | --history FOLDER\n"
           "       (either scoring form also [--shard K/N])\n"
           "       (with --format jsonl also [--bursts])\n"
           "\n"
           "Scores the sharpness of every .png, .jpg, .jpeg and .bmp file of FOLDER (not recursively).\n"
           "Prints one line per image as its score arrives: score, 'blurry' or 'sharp', file name,\n"
           "separated by tabs. An image is blurry when its score is below the threshold (default: the\n"
           "algorithm's recommended value: ";
    text += metric_names(", ", true);
    text += ").\n"
           "File names are written as in PostgreSQL's text COPY format: a backslash, tab, newline or\n"
           "carriage return in a name is written as \\\\, \\t, \\n or \\r, so every line is one image.\n"
           "\n"
           "  --all-formats  also camera RAW files (.cr2 .cr3 .nef .nrw .arw .raf .orf .rw2 .dng .pef\n"
           "                 .srw .x3f), .heic .heif, .tif .tiff and .webp. A RAW and a JPEG (or HEIC)\n"
           "                 of the same name are one shot, scored and printed once, as the JPEG.\n";
    text += "  --recursive    also the images in subfolders (not hidden ones, not through links to\n"
           "                 folders), printed with their path relative to FOLDER.\n"
           "  --files-from LIST  score exactly the files LIST names, one path per line ('-': standard\n"
           "                 input), each written out as given; every listed file is scored, whatever\n"
           "                 its ending. With --null the paths are separated by NUL bytes instead\n"
           "                 (for names holding a newline; find -print0 writes such lists).\n"
           "  --shard K/N    score only the K-th of N parts of the files (1 <= K <= N), for task K of\n"
           "                 a job array: a file's part is a hash of its path relative to FOLDER (of a\n"
           "                 list: relative to the folder all its paths share), the same on every\n"
           "                 machine; parts 1 to N together are every file once.\n"
           "  --format jsonl  one JSON object per line instead: path, score, blurry, algorithm,\n"
           "                 threshold, size (bytes), mtime_ns (modification time, ns since 1970); for a\n"
           "                 file that was not scored, whatever the reason (the run could not start,\n"
           "                 say), path and error. A path is its name's bytes\n"
           "                 as UTF-8; each byte that isn't valid UTF-8 is written as \\udc80-\\udcff\n"
           "                 (Python's surrogateescape: os.fsencode(json.loads(line)['path']) gives the\n"
           "                 bytes back).\n"
           "  --bursts       with --format jsonl: group the images into bursts (frames taken at most 2 s\n"
           "                 apart that look alike, by the capture time in their EXIF data) and add\n"
           "                 burst (its number, the same for the frames of one burst; null for a\n"
           "                 single shot), burst_size and sharpest_in_burst to each line. The lines\n"
           "                 then come when the run ends, in the order the scores arrived.\n"
           "  --no-cache     neither read nor write the score cache (scores kept by file, size,\n"
           "                 modification time, inode and change time in $XDG_CACHE_HOME/sharpsift,\n"
           "                 else ~/.cache/sharpsift).\n"
           "  --move-to DIR  after scoring, move every blurry image into DIR (which must exist),\n"
           "                 together with the files of its shot (a paired RAW, its sidecars),\n"
           "                 keeping its path relative to FOLDER, in file name order (byte order\n"
           "                 of the names as printed). A file is never replaced: the first image\n"
           "                 whose shot can't move (a file of that name in DIR, say) stops the\n"
           "                 moves, with one line naming it; it and every image after it stay.\n"
           "                 Each move is logged on standard error, then 'Done! Filtered N images'.\n";
    text += "  --mark         after scoring, mark every image below the threshold rejected in its XMP\n"
           "                 sidecars (xmp:Rating -1, digiKam:PickLabel 1), and the RAW of a RAW+JPEG shot\n"
           "                 too; an image whose sidecar has a rating of 1 or more or PickLabel 3 is left\n"
           "                 alone. Existing sidecars keep everything else; image files are never written.\n"
           "  --sidecar-names ext|stem\n"
           "                 how a new sidecar is named: NAME.EXT.xmp (ext, the default; darktable,\n"
           "                 digiKam) or NAME.xmp (stem; Lightroom, Capture One).\n"
           "                 --mark and --move-to exclude each other.\n";
    text += history_usage();
    text += "\n"
           "Exit status: 0 every image scored (and, with --move-to, every move made; with --mark,\n"
           "every sidecar marked), 1 some could not be read, the moves stopped or a sidecar could not\n"
           "be marked, 2 usage error, 3 the output could not be written (one line on standard error;\n"
           "none when the reader has gone, as with | head).\n";
    return text;
}

enum class OutputFormat { tsv, jsonl };

// What the command line asked for, with the defaults for what it left out. An empty optional means
// the flag was not given, which the checks between options and the run itself rely on.
struct Options {
    // Kept as text: parse_options() accepts any word, and run_score_cli() turns it into an
    // Algorithm or refuses it. The same text is written into the JSON lines.
    std::string algorithm{algorithm_name(DEFAULT_ALGORITHM)};
    // Empty until the algorithm is known, since the default depends on it and --algorithm may come
    // later on the command line.
    std::optional<int> threshold;
    std::string folder;
    ListingOptions listing;
    std::optional<std::string> move_to;
    bool mark = false;
    SidecarNames sidecar_names = SidecarNames::name_and_extension;
    bool help = false;
    std::optional<std::string> files_from;
    bool null_separated = false;
    OutputFormat format = OutputFormat::tsv;
    bool use_cache = true;
    bool bursts = false;
    std::optional<RunPart> part;
};

// Accepts a text only when the number fills all of it: "600" gives 600 and "-5" gives -5, while
// "600px", "+5", " 5", an empty text and a value too large for an int give nothing.
std::optional<int> parse_int(const std::string& text) {
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Returns the options, or an error text for a usage error.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args) {
    // Arguments are read from left to right, and a repeated option with a value overrides the
    // earlier one. Rules between options wait until after the loop, so the order in which they
    // were given doesn't matter.
    Options options;
    // A flag of its own, because an empty argument given as FOLDER leaves the folder text empty
    // too.
    bool have_folder = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Gives the value of the option at `arg`, which must be `flag` itself or begin with
        // `flag=`. In the two-word form it moves `i` on, so the loop skips the value, and takes
        // the next argument even if it starts with a dash; it returns nothing when there is none.
        // In the other form "--threshold=600" is cut after 11 + 1 characters, leaving "600", and
        // "--threshold=" gives an empty text rather than nothing.
        auto value_of = [&](const std::string& flag) -> std::optional<std::string> {
            if (arg == flag) {
                if (i + 1 >= args.size()) return std::nullopt;
                return args[++i];
            }
            return arg.substr(flag.size() + 1);  // --flag=value
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--all-formats") {
            options.listing.all_formats = true;
        } else if (arg == "--recursive") {
            options.listing.recursive = true;
        } else if (arg == "--mark") {
            options.mark = true;
        } else if (arg == "--sidecar-names" || arg.starts_with("--sidecar-names=")) {
            auto value = value_of("--sidecar-names");
            if (!value) return std::string("--sidecar-names needs a value");
            const auto names = parse_sidecar_names(*value);
            if (!names) return "--sidecar-names takes ext or stem, not '" + *value + "'";
            options.sidecar_names = *names;
        } else if (arg == "--algorithm" || arg.starts_with("--algorithm=")) {
            auto value = value_of("--algorithm");
            if (!value) return std::string("--algorithm needs a value");
            options.algorithm = *value;
        } else if (arg == "--threshold" || arg.starts_with("--threshold=")) {
            auto value = value_of("--threshold");
            if (!value) return std::string("--threshold needs a value");
            options.threshold = parse_int(*value);
            if (!options.threshold) return "--threshold needs a whole number, not '" + *value + "'";
        } else if (arg == "--bursts") {
            options.bursts = true;
        } else if (arg == "--no-cache") {
            options.use_cache = false;
        } else if (arg == "--shard" || arg.starts_with("--shard=")) {
            auto value = value_of("--shard");
            if (!value) return std::string("--shard needs a value");
            options.part = parse_run_part(*value);
            if (!options.part) return "--shard takes K/N with 1 <= K <= N, not '" + *value + "'";
        } else if (arg == "--null") {
            options.null_separated = true;
        } else if (arg == "--files-from" || arg.starts_with("--files-from=")) {
            auto value = value_of("--files-from");
            if (!value) return std::string("--files-from needs a value");
            options.files_from = *value;
        } else if (arg == "--format" || arg.starts_with("--format=")) {
            auto value = value_of("--format");
            if (!value) return std::string("--format needs a value");
            if (*value == "jsonl") {
                options.format = OutputFormat::jsonl;
            } else if (*value == "tsv") {
                options.format = OutputFormat::tsv;
            } else {
                return "--format is tsv or jsonl, not '" + *value + "'";
            }
        } else if (arg == "--move-to" || arg.starts_with("--move-to=")) {
            auto value = value_of("--move-to");
            // An empty value, as in "--move-to=", is refused along with a missing one.
            if (!value || value->empty()) return std::string("--move-to needs a folder");
            options.move_to = *value;
        } else if (arg.starts_with("-") && arg != "-") {
            // A lone "-" doesn't end up here but is taken as FOLDER. A folder whose name starts
            // with a dash can be given as ./-name.
            return "unknown option '" + arg + "'";
        } else if (have_folder) {
            return std::string("only one FOLDER may be given");
        } else {
            options.folder = arg;
            have_folder = true;
        }
    }
    if (options.files_from && have_folder) return std::string("give either FOLDER or --files-from, not both");
    if (options.null_separated && !options.files_from) return std::string("--null goes with --files-from");
    if (options.move_to && options.files_from) return std::string("--move-to goes with a FOLDER, not --files-from");
    if (options.bursts && options.format != OutputFormat::jsonl) return std::string("--bursts goes with --format jsonl");
    if (options.bursts && options.part) return std::string("--bursts and --shard exclude each other: a burst may span parts");
    // --help excuses a missing FOLDER, but the other checks still hold, so --help together with a
    // stray --null is a usage error.
    if (!have_folder && !options.files_from && !options.help) return std::string("FOLDER is missing");
    if (options.mark && options.move_to) return std::string("--mark and --move-to exclude each other");
    return options;
}

// The name a result line gives an image: the path as listed, or relative to FOLDER.
std::string listed_name(const Options& options, const std::filesystem::path& image_path) {
    // The result also serves as the key in Unanswered, so scores, failures and the expected names
    // must all go through here to match. The relative form is worked out from the text alone,
    // without the disk: FOLDER "photos" and image "photos/sub/a.jpg" give "sub/a.jpg".
    if (options.files_from) return path_bytes(image_path);
    return path_bytes(image_path.lexically_relative(std::filesystem::path(options.folder)));
}

void write_record(std::ostream& out, const Options& options, int threshold, const ImageRecord& record,
                  const BurstPlace* burst = nullptr) {
    // Strictly below: with a threshold of 600 a score of 599.9 is blurry and one of exactly 600 is
    // sharp.
    const bool blurry = record.blurriness < threshold;
    if (options.format == OutputFormat::jsonl) {
        const std::string name = listed_name(options, record.image_path);
        // The line holds views, not copies, so `name` has to be a variable that lives until the
        // line is written; a temporary would leave the path dangling.
        JsonlScore line{name, record.blurriness, blurry, options.algorithm, threshold, record.file_bytes,
                        record.mtime_ns};
        // Without --bursts the pointer is null and the burst fields are left unset.
        if (burst != nullptr) {
            line.with_burst = true;
            line.burst = burst->burst;
            line.burst_size = burst->size;
            line.sharpest_in_burst = burst->sharpest;
        }
        out << jsonl_score_line(line);
        return;
    }
    const std::string name = options.files_from ? record.image_path.string() : record.image_name;
    // A tab or newline in a file name would break the columns, hence one_line_name().
    out << format_score(record.blurriness) << '\t' << (blurry ? "blurry" : "sharp") << '\t' << one_line_name(name)
        << '\n';
}

// The end of a run whose output could not be written: one line, unless the reader has gone
// (a closed pipe ends quietly, as `| head` expects).
int output_failed(int error, ImageProcessor* processor, std::ostream& err) {
    // Stops the run first, since its remaining scores have nowhere to go; the pointer is null for
    // --help, which fails before a processor exists. The error number comes in as an argument, so
    // callers read errno before the calls here can change it.
    if (processor != nullptr) processor->cancel();
    // A closed pipe skips only the message; the status returned is the same as for other write
    // failures.
    if (error != EPIPE) {
        err << "sharpsift-score: cannot write the output: " << (error != 0 ? std::strerror(error) : "write error")
            << "\n";
        err.flush();
    }
    return EXIT_OUTPUT_FAILED;
}

// The names of the run's images that have no line yet; each line written crosses its name off.
class Unanswered {
public:
    // Counts instead of merely noting the name, because a list may name a file twice and then two
    // lines are owed.
    void expect(std::string name) { ++owed_[std::move(name)]; }
    void answered(const std::string& name) {
        // A name that isn't expected is ignored. One whose count falls to zero is removed, so
        // owed() holds just the names that still lack a line.
        const auto at = owed_.find(name);
        if (at != owed_.end() && --at->second == 0) owed_.erase(at);
    }
    const std::map<std::string, int>& owed() const { return owed_; }

private:
    // An ordered map, so the leftover lines come out sorted by name whatever order the files were
    // listed in.
    std::map<std::string, int> owed_;
};

// Must match the start of the processor's log line word for word, the space at the end included:
// the loop in run_score_cli() recognises a run that could not start by it and keeps the rest of
// the line as the reason.
constexpr std::string_view START_ERROR = "Error starting image processing: ";

}  // namespace

// Settles the arguments, starts the processor, then empties its queues in a loop on this thread
// until it is done. Marks and moves wait until the last result line has been written and flushed,
// so a run whose output fails ends without touching a file through them. Each step that can fail
// returns its own status on the spot.
int run_score_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Comes before the history options, so the file operations of an undo are counted too.
    stop_after_operations_from_environment();
    // Has to run before parse_options(), which would refuse --undo and --history as unknown
    // options.
    if (const auto status = run_history_cli(args, out, err)) return *status;
    auto parsed = parse_options(args);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        err << "sharpsift-score: " << *error << "\n" << usage();
        return EXIT_USAGE;
    }
    const Options& options = std::get<Options>(parsed);
    if (options.help) {
        out << usage();
        // Flushed before the stream is tested, because a write error may show only when the
        // buffered text goes out.
        out.flush();
        return out ? EXIT_ALL_SCORED : output_failed(errno, nullptr, err);
    }

    Algorithm algorithm{};
    try {
        algorithm = parse_algorithm(options.algorithm);
    } catch (const InvalidAlgorithm& e) {
        err << e.what() << "\n";
        return EXIT_USAGE;
    }
    // Only a missing --threshold brings in the algorithm's default; an explicit 0 is kept.
    const int threshold = options.threshold.value_or(get_default_threshold(algorithm));

    ImageProcessor processor(nullptr);
    processor.use_score_cache(options.use_cache);
    if (options.files_from) {
        std::vector<std::filesystem::path> files;
        try {
            // The whole list is read before anything starts, so a list that can't be read costs no
            // scoring and counts as a usage error.
            files = read_file_list(*options.files_from, options.null_separated, std::cin);
        } catch (const std::runtime_error& e) {
            err << "sharpsift-score: " << e.what() << "\n";
            return EXIT_USAGE;
        }
        if (options.part) {
            std::vector<std::filesystem::path> chosen;
            // The indices are worked out once, before the first path is moved out of `files`, so
            // the choice of the part sees the paths whole.
            for (const std::size_t i : files_in_part(files, *options.part)) chosen.push_back(std::move(files[i]));
            files = std::move(chosen);
        }
        processor.start_files(files, algorithm, threshold);
    } else {
        ListingOptions listing = options.listing;
        // For a folder the part is handed to the listing, while for a list of files it is picked
        // above, before the processor gets the list.
        listing.part = options.part;
        try {
            // The filtered-images folder is never scanned, wherever it lies.
            if (options.move_to) listing.skip_folder = std::filesystem::path(*options.move_to);
            processor.start(std::filesystem::path(options.folder), algorithm, threshold, listing);
        } catch (const std::filesystem::filesystem_error& e) {
            err << "sharpsift-score: cannot list folder '" << options.folder << "': " << e.code().message()
                << "\n";
            return EXIT_USAGE;
        }
    }
    // With --format jsonl every image gets a line: those with neither a score nor an error when
    // the run ends (a run that could not start) get one saying so.
    Unanswered unanswered;
    // Done after the start, when the processor has its file names. For a list the base is empty
    // and leaves the path as it is; for a folder it is put in front so that listed_name() can take
    // it off again. With TSV nothing is expected, and the leftover loop at the end writes nothing.
    if (options.format == OutputFormat::jsonl) {
        const std::filesystem::path base = options.files_from ? std::filesystem::path() : std::filesystem::path(options.folder);
        for (const auto& image : processor.image_filenames()) unanswered.expect(listed_name(options, base / image));
    }
    std::string start_error;

    // The scored records, for the moves after the run: a step of the history, which --undo undoes.
    FilterSession session(options.move_to ? DecisionHistory::default_file() : std::filesystem::path());
    if (options.move_to) {
        if (const auto& error = session.history_error()) {
            err << "The history could not be opened (" << *error << "): these moves can't be undone with --undo.\n";
        }
        session.set_folder(std::filesystem::path(options.folder));
    }
    int scored = 0;
    // With --bursts a frame's burst is known only once its neighbours are scored: its line waits
    // for the end of the run.
    BurstGrouping bursts;
    std::vector<ImageRecord> waiting;
    std::vector<ImageRecord> records;  // kept for --mark
    for (;;) {
        // Read before the queues are emptied, not after. A result that arrives between emptying
        // them and asking would otherwise be lost; this way the round that sees the end still
        // collects everything queued before it.
        const bool done = processor.is_done();
        for (const auto& line : processor.logs.take_all()) {
            // The reason still carries the log line's newline here; it is taken off after the
            // loop.
            if (line.starts_with(START_ERROR)) start_error = line.substr(START_ERROR.size());
            err << line;
        }
        err.flush();
        for (const auto& record : processor.images.take_all()) {
            if (options.bursts) {
                // The grouping gets every frame as it arrives, while `waiting` keeps the order of
                // arrival for the lines written later.
                bursts.add(record);
                waiting.push_back(record);
            } else {
                write_record(out, options, threshold, record);
                if (options.format == OutputFormat::jsonl) unanswered.answered(listed_name(options, record.image_path));
            }
            ++scored;
            if (options.move_to) session.add({record});
            if (options.mark) records.push_back(record);
        }
        for (const auto& failure : processor.failures.take_all()) {
            // With TSV a failed image gets no line on standard output, but it still tells in the
            // exit status because `scored` isn't raised for it.
            if (options.format == OutputFormat::jsonl) {
                const std::string name = listed_name(options, failure.image_path);
                out << jsonl_error_line(name, failure.error);
                unanswered.answered(name);
            }
        }
        // Flushed in every round, so lines appear while the run goes on and a reader that has gone
        // is noticed now instead of after the last image.
        out.flush();
        if (!out) return output_failed(errno, &processor, err);
        if (done) break;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    // Empty without --bursts. The places are asked for only here, once all frames have been added,
    // because a later frame could still have joined or changed a burst.
    for (const ImageRecord& record : waiting) {
        const BurstPlace place = bursts.place(record.image_path);
        write_record(out, options, threshold, record, &place);
        unanswered.answered(listed_name(options, record.image_path));
    }
    if (!start_error.empty() && start_error.back() == '\n') start_error.pop_back();
    for (const auto& [name, count] : unanswered.owed()) {
        const std::string why = start_error.empty() ? "not scored" : "not scored: " + start_error;
        // Writes a line for each time the name is still owed: a file listed twice in a run that
        // could not start gets two.
        for (int i = 0; i < count; ++i) out << jsonl_error_line(name, why);
    }
    out.flush();
    if (!out) return output_failed(errno, &processor, err);
    // Images that failed or were never reached leave the count short: 9 scores against a progress
    // of 10 make the exit status 1.
    const bool all_scored = scored == processor.max_progress();
    if (options.mark) {
        // A list has no FOLDER to file the step under, so it goes under the folder shared by the
        // images that were scored; those that failed have no part in it.
        const std::filesystem::path folder =
            options.files_from ? common_folder(records) : std::filesystem::path(options.folder);
        // Called on a line of its own rather than inside the condition below, where a failed image
        // would skip the marking altogether.
        const bool all_marked = mark_scored_images(records, threshold, options.sidecar_names, folder, err);
        return all_scored && all_marked ? EXIT_ALL_SCORED : EXIT_SOME_FAILED;
    }
    if (!options.move_to) return all_scored ? EXIT_ALL_SCORED : EXIT_SOME_FAILED;

    // The window's filter, in a fixed order: the same lines as its log pane.
    const std::vector<std::size_t> order = session.name_order();
    // Runs even when some images could not be scored; the session holds only the scored ones, so
    // the others are not considered for a move.
    const SessionReport report = session.filter(threshold, std::filesystem::path(*options.move_to), order);
    for (const SessionReport::Line& line : report.lines) err << line.text << '\n';
    err.flush();
    // Success needs both halves: moves that all went through don't make up for an image without a
    // score.
    return all_scored && !report.stopped ? EXIT_ALL_SCORED : EXIT_SOME_FAILED;
}

}  // namespace sharpsift
