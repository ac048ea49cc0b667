// sharpsift-score: its options, its run over a folder and its output lines.
#include "cli/score_cli.hpp"

#include "cli/mark_cli.hpp"

#include "engine/files/filter_session.hpp"
#include "engine/run/image_processor.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/score_text.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>
#include <thread>
#include <variant>

namespace sharpsift {

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// "laplacian|sobel|fourier|focus" and "laplacian 600, sobel 70, fourier 50000, focus 59", from the
// engine's list of metrics.
std::string metric_names(std::string_view separator, bool with_thresholds) {
    std::string text;
    for (const Metric& entry : METRICS) {
        if (!text.empty()) text += separator;
        text += entry.name;
        if (with_thresholds) text += " " + std::to_string(entry.recommended_threshold);
    }
    return text;
}

std::string usage() {
    return "usage: sharpsift-score [--algorithm " + metric_names("|", false) +
           "] [--threshold N]\n"
           "                       [--all-formats] [--recursive] [--move-to DIR]\n"
           "                       [--mark [--sidecar-names ext|stem]] FOLDER\n"
           "\n"
           "Scores the sharpness of every .png, .jpg, .jpeg and .bmp file of FOLDER (not recursively).\n"
           "Prints one line per image as its score arrives: score, 'blurry' or 'sharp', file name,\n"
           "separated by tabs. An image is blurry when its score is below the threshold (default: the\n"
           "algorithm's recommended value: " +
           metric_names(", ", true) +
           ").\n"
           "File names are written as in PostgreSQL's text COPY format: a backslash, tab, newline or\n"
           "carriage return in a name is written as \\\\, \\t, \\n or \\r, so every line is one image.\n"
           "\n"
           "  --all-formats  also camera RAW files (.cr2 .cr3 .nef .nrw .arw .raf .orf .rw2 .dng .pef\n"
           "                 .srw .x3f), .heic .heif, .tif .tiff and .webp. A RAW and a JPEG (or HEIC)\n"
           "                 of the same name are one shot, scored and printed once, as the JPEG.\n"
           "  --recursive    also the images in subfolders (not hidden ones, not through links to\n"
           "                 folders), printed with their path relative to FOLDER.\n"
           "  --move-to DIR  after scoring, move every blurry image into DIR (which must exist),\n"
           "                 together with the files of its shot (a paired RAW, its sidecars),\n"
           "                 keeping its path relative to FOLDER, in file name order (byte order\n"
           "                 of the names as printed). A file is never replaced: the first image\n"
           "                 whose shot can't move (a file of that name in DIR, say) stops the\n"
           "                 moves, with one line naming it; it and every image after it stay.\n"
           "                 Each move is logged on standard error, then 'Done! Filtered N images'.\n"

           "  --mark         after scoring, mark every image below the threshold rejected in its XMP\n"
           "                 sidecars (xmp:Rating -1, digiKam:PickLabel 1), and the RAW of a RAW+JPEG shot\n"
           "                 too; an image whose sidecar has a rating of 1 or more or PickLabel 3 is left\n"
           "                 alone. Existing sidecars keep everything else; image files are never written.\n"
           "  --sidecar-names ext|stem\n"
           "                 how a new sidecar is named: NAME.EXT.xmp (ext, the default; darktable,\n"
           "                 digiKam) or NAME.xmp (stem; Lightroom, Capture One).\n"

           "                 --mark and --move-to exclude each other.\n"
           "\n"
           "Exit status: 0 every image scored (and, with --move-to, every move made; with --mark,\n"
           "every sidecar marked), 1 some could not be read, the moves stopped or a sidecar could not\n"
           "be marked, 2 usage error.\n";
}

struct Options {
    std::string algorithm{algorithm_name(DEFAULT_ALGORITHM)};
    std::optional<int> threshold;
    std::string folder;
    ListingOptions listing;
    std::optional<std::string> move_to;
    bool mark = false;
    SidecarNames sidecar_names = SidecarNames::name_and_extension;
    bool help = false;
};

// A file name as one field of a tab-separated line, escaped as in PostgreSQL's text COPY format:
// a name can't end the line or start another field, and unescaping gives it back unchanged.
std::string copy_text_field(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::optional<int> parse_int(const std::string& text) {
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Returns the options, or an error text for a usage error.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args) {
    Options options;
    bool have_folder = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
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
        } else if (arg == "--move-to" || arg.starts_with("--move-to=")) {
            auto value = value_of("--move-to");
            if (!value || value->empty()) return std::string("--move-to needs a folder");
            options.move_to = *value;
        } else if (arg.starts_with("-") && arg != "-") {
            return "unknown option '" + arg + "'";
        } else if (have_folder) {
            return std::string("only one FOLDER may be given");
        } else {
            options.folder = arg;
            have_folder = true;
        }
    }
    if (!have_folder && !options.help) return std::string("FOLDER is missing");
    if (options.mark && options.move_to) return std::string("--mark and --move-to exclude each other");
    return options;
}

}  // namespace

int run_score_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto parsed = parse_options(args);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        err << "sharpsift-score: " << *error << "\n" << usage();
        return EXIT_USAGE;
    }
    const Options& options = std::get<Options>(parsed);
    if (options.help) {
        out << usage();
        return EXIT_ALL_SCORED;
    }

    Algorithm algorithm{};
    try {
        algorithm = parse_algorithm(options.algorithm);
    } catch (const InvalidAlgorithm& e) {
        err << e.what() << "\n";
        return EXIT_USAGE;
    }
    const int threshold = options.threshold.value_or(get_default_threshold(algorithm));

    ImageProcessor processor(nullptr);
    try {
        processor.start(std::filesystem::path(options.folder), algorithm, threshold, options.listing);
    } catch (const std::filesystem::filesystem_error& e) {
        err << "sharpsift-score: cannot list folder '" << options.folder
            << "': " << e.code().message() << "\n";
        return EXIT_USAGE;
    }

    // The scored records, for the moves after the run.
    FilterSession session;
    int scored = 0;
    std::vector<ImageRecord> records;  // kept for --mark
    for (;;) {
        const bool done = processor.is_done();
        for (const auto& line : processor.logs.take_all()) err << line;
        err.flush();
        for (const auto& record : processor.images.take_all()) {
            out << format_score(record.blurriness) << '\t'
                << (record.blurriness < threshold ? "blurry" : "sharp") << '\t' << copy_text_field(record.image_name)
                << '\n';
            ++scored;
            if (options.move_to) session.add({record});
            if (options.mark) records.push_back(record);
        }
        out.flush();
        if (done) break;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    const bool all_scored = scored == processor.max_progress();
    if (options.mark) {
        const bool all_marked = mark_scored_images(records, threshold, options.sidecar_names, err);
        return all_scored && all_marked ? EXIT_ALL_SCORED : EXIT_SOME_FAILED;
    }
    if (!options.move_to) return all_scored ? EXIT_ALL_SCORED : EXIT_SOME_FAILED;

    // The window's filter, in a fixed order: the same lines as its log pane.
    const std::vector<std::size_t> order = session.name_order();
    const SessionReport report = session.filter(threshold, std::filesystem::path(*options.move_to), order);
    for (const SessionReport::Line& line : report.lines) err << line.text << '\n';
    err.flush();
    return all_scored && !report.stopped ? EXIT_ALL_SCORED : EXIT_SOME_FAILED;
}

}  // namespace sharpsift
