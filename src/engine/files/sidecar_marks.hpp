// Marking shots in their XMP sidecars, and undoing a mark.
//
// Which images get which mark (choose_marks): an image whose sidecar already says kept is left
// alone; an image the user keeps gets a keep; otherwise an image scoring below the threshold gets
// a reject. A moved image gets nothing.
//
// Which sidecars (plan_marks): every file of a shot that a catalog shows (the image, and the RAW
// that moves with it) gets the mark in its sidecars: NAME.EXT.xmp and NAME.xmp, each that exists
// (as a companion found when the folder was listed, or on disk now under that exact name); when
// neither exists, one is created, named as `SidecarNames` says. A sidecar shared by two files (a
// RAW and its JPEG both using NAME.xmp) is written once. Planning reads every sidecar and builds
// its new contents in memory; nothing is written yet.
//
// A sidecar that is a symbolic link is written through to the file it points to (the link stays);
// one that can't be written (read-only) or that is larger than MAX_SIDECAR_BYTES is left as it is
// with one line, and a mark that would make a sidecar larger than that is refused the same way,
// so a mark never makes a sidecar unreadable here. Reading a sidecar never takes more memory than
// that cap.
//
// Writing (apply_marks): each sidecar is written whole to a temporary file beside it, flushed and
// renamed over it (platform::StagedFile). Just before the rename, the sidecar is read again: if it
// is no longer what the plan read (another program wrote it meanwhile), it is left as it is and
// the log says so; the others go on. A sidecar to be created is only created if there is still
// none. Image files are never opened for writing. A malformed sidecar is one line and stays.
//
// Undo (MarkJournal::undo): every sidecar the mark wrote gets back its previous bytes exactly, and
// one it created is removed, unless it changed since the mark wrote it: then it stays, one line.
//
// Threads: any one thread at a time per journal; the functions share Exiv2 through xmp_sidecar.
#pragma once

#include "engine/files/xmp_sidecar.hpp"
#include "engine/image_record.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sharpsift {

// How a new sidecar is named: NAME.EXT.xmp (darktable, digiKam; the default) or NAME.xmp
// (Lightroom, Capture One, RawTherapee).
enum class SidecarNames { name_and_extension, name_only };

// The largest sidecar read or written: darktable's with a long history run to a few megabytes.
inline constexpr std::uint64_t MAX_SIDECAR_BYTES = 8u << 20;

// A sidecar's bytes, or none when there is no file of that name (a link is followed). Throws
// std::filesystem::filesystem_error (a folder or a pipe of that name, a read error, larger than
// MAX_SIDECAR_BYTES).
std::optional<std::string> read_sidecar_bytes(const std::filesystem::path& path);

// "ext" or "stem" (the command line's words).
std::optional<SidecarNames> parse_sidecar_names(std::string_view text);

// The decision the image's existing sidecars hold together: kept when any says kept, else rejected
// when any says rejected. A sidecar that can't be read counts as none (a mark says why, if one is
// asked for).
SidecarVerdict read_shot_verdict(const ImageRecord& record);

// The existing sidecars of every file of the shot (the image and its RAW), each once.
std::vector<std::filesystem::path> shot_sidecars(const ImageRecord& record);

struct MarkCandidate {
    ImageRecord record;
    bool kept_by_user = false;  // the Keep box
    bool moved = false;         // moved by a filter: not here any more
    // The sidecar's keep is one this program wrote and the user has unkept the image since: the
    // keep is taken back (a reject below the threshold, else an unkeep).
    bool clear_keep = false;
};

struct MarkRequest {
    ImageRecord record;
    SidecarMark mark = SidecarMark::reject;
};

// The rule at the top of this file, in the candidates' order.
std::vector<MarkRequest> choose_marks(const std::vector<MarkCandidate>& candidates, double threshold);

struct PlannedSidecar {
    enum class State {
        write,           // `contents` is to be written
        already_marked,  // it carries the mark already: nothing to write
        failed,          // malformed or unreadable (`problem` says why): left as it is
    };
    std::string image_name;             // the record's name, for counting images
    std::filesystem::path image;        // the record's image
    std::filesystem::path file;         // the image or RAW file the mark is for
    std::filesystem::path sidecar;
    std::filesystem::path written_file;   // the file written: the sidecar, or the file its link points to
    SidecarMark mark = SidecarMark::reject;
    std::optional<std::string> previous;  // its bytes as read; none when it is to be created
    std::int64_t previous_mtime_ns = 0;   // its modification time as read
    std::string contents;
    State state = State::write;
    std::string problem;
};

struct MarkPlan {
    std::vector<PlannedSidecar> sidecars;
};

MarkPlan plan_marks(const std::vector<MarkRequest>& requests, SidecarNames names);

// One sidecar a mark wrote.
struct WrittenSidecar {
    std::filesystem::path sidecar;
    std::optional<std::string> previous;  // none: the mark created it
    std::string written;
};

// One line for the log, without its line break.
struct MarkLine {
    std::string text;
    bool failure = false;  // a sidecar left as it was against the plan, or an undo that could not be made

    friend bool operator==(const MarkLine&, const MarkLine&) = default;
};

struct MarkReport {
    std::vector<MarkLine> lines;     // the summary last
    std::size_t rejected = 0;        // images with the reject in at least one sidecar now
    std::size_t kept = 0;            // images with the keep in at least one sidecar now
    std::size_t failures = 0;        // sidecars left as they were against the plan
};

class MarkJournal {
public:
    MarkJournal() = default;
    MarkJournal(const MarkJournal&) = delete;
    MarkJournal& operator=(const MarkJournal&) = delete;

    void record(WrittenSidecar written) { written_.push_back(std::move(written)); }
    void clear() { written_.clear(); }
    bool empty() const { return written_.empty(); }
    const std::vector<WrittenSidecar>& written() const { return written_; }

    // Puts back what the mark wrote, the last first (see the top of this file): lines for the
    // log pane, the summary last. Keeps only the sidecars whose undo failed for a reason that may
    // pass (an error reading or writing), so that a later undo can try again.
    std::vector<MarkLine> undo();

private:
    std::vector<WrittenSidecar> written_;
};

// Told about each sidecar about to be written (`before`: it throws to leave it as it is) and
// written (`written`).
struct MarkObserver {
    std::function<void(const PlannedSidecar&)> before;
    std::function<void(const PlannedSidecar&)> written;
};

// Writes the plan (see the top of this file), recording each sidecar written in `journal`.
MarkReport apply_marks(const MarkPlan& plan, MarkJournal& journal, const MarkObserver& observer = {});

}  // namespace sharpsift
