// Marks in XMP sidecars: choosing them, planning them, writing them safely, undoing them.
#include "engine/files/sidecar_marks.hpp"

#include "engine/image_formats.hpp"
#include "engine/platform/platform.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_bytes(const fs::path& path) { return read_sidecar_bytes(path); }

std::string name_of(const fs::path& path) { return one_line_text(path.filename()); }

// The message of the error code alone is used, because what() of a filesystem_error may also spell
// out full paths, and the log lines already name the sidecar.
std::string reason_of(const fs::filesystem_error& e) { return e.code().message(); }

const char* mark_word(SidecarMark mark) {
    switch (mark) {
        case SidecarMark::reject:
            return "rejected";
        case SidecarMark::keep:
            return "kept";
        case SidecarMark::unkeep:
            return "unkept";
    }
    // Reached only by a value outside the enumerators; the switch returns for each of them.
    return "rejected";
}

std::string images_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " image" : " images"); }

}  // namespace

std::optional<std::string> read_sidecar_bytes(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Only "not found" means there is no sidecar, and that includes a link whose target is gone.
    // Other status failures go on to the open below, so that an unreadable sidecar isn't mistaken
    // for a missing one.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    const platform::ReadOnlyFile file(path);
    // The size is checked before the buffer is allocated, which is what bounds the memory used. A
    // file of exactly MAX_SIDECAR_BYTES is still read.
    if (file.size() > MAX_SIDECAR_BYTES) {
        throw fs::filesystem_error("too large for a sidecar", path, std::make_error_code(std::errc::file_too_large));
    }
    std::string bytes(static_cast<std::size_t>(file.size()), '\0');
    const std::size_t got =
        file.read_at(0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    // A read that yields fewer bytes than the size promised would otherwise leave zero bytes at
    // the end, and the later comparisons of contents would see a difference.
    bytes.resize(got);
    return bytes;
}

namespace {

// The files of a shot a catalog shows: the image, then each RAW that moves with it.
std::vector<fs::path> shot_files(const ImageRecord& record) {
    std::vector<fs::path> files{record.image_path};
    for (const fs::path& companion : record.companions) {
        // Companions without an image format are left out here; sidecars are found from the file
        // names by existing_sidecars.
        if (image_format(companion.filename()) != ImageFormat::none) files.push_back(companion);
    }
    return files;
}

// The existing sidecars of one file NAME.EXT: NAME.EXT.xmp, then NAME.xmp; among the companions
// (any case), else on disk under that exact name.
std::vector<fs::path> existing_sidecars(const ImageRecord& record, const fs::path& file) {
    std::vector<fs::path> found;
    // The += operator appends text without a separator, so a.cr2 gives "a.cr2.xmp" and "a.xmp".
    // Using / would name a file inside a folder.
    for (const fs::path& wanted : {fs::path(file.filename()) += ".xmp", fs::path(file.stem()) += ".xmp"}) {
        const std::string lower = lower_case_name(wanted);
        bool listed = false;
        for (const fs::path& companion : record.companions) {
            // The companion's own path is returned, with its real spelling, so "A.XMP" is reused
            // for a.cr2 rather than a second sidecar being made. A listed companion isn't looked
            // up on disk again; if it has gone, plan_one finds no bytes and plans to create it.
            if (lower_case_name(companion.filename()) == lower) {
                found.push_back(companion);
                listed = true;
                break;
            }
        }
        std::error_code ec;
        const fs::path on_disk = file.parent_path() / wanted;
        // The link itself is examined, not its target, so a dangling link counts as an existing
        // sidecar. plan_one then fails to resolve it and reports it, and no new sidecar is planned
        // in its place.
        if (!listed && fs::exists(fs::symlink_status(on_disk, ec))) found.push_back(on_disk);
    }
    return found;
}

// For a.cr2 this is "a.cr2.xmp" or "a.xmp". With the second form a RAW and its JPEG get the same
// path, which plan_marks reduces to one entry.
fs::path new_sidecar(const fs::path& file, SidecarNames names) {
    return file.parent_path() /
           (names == SidecarNames::name_and_extension ? fs::path(file.filename()) += ".xmp"
                                                      : fs::path(file.stem()) += ".xmp");
}

// The caller must have set sidecar and mark; the rest of the outcome is filled in here. State
// starts as write and stays so unless a check below changes it. Malformed content and file system
// errors become a failed entry with its log line, so one bad sidecar doesn't end the planning of
// the others.
void plan_one(PlannedSidecar& planned) {
    try {
        planned.written_file = planned.sidecar;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(planned.sidecar, ec))) {
            // Written through to the file it points to; the link stays.
            planned.written_file = fs::canonical(planned.sidecar);
        }
        planned.previous = read_bytes(planned.written_file);
        if (planned.previous) {
            // The time stays 0 when there is no file yet or no stamp can be had.
            if (const auto stamp = platform::file_stamp(planned.written_file)) planned.previous_mtime_ns = stamp->mtime_ns;
            if (platform::read_only(planned.written_file)) {
                planned.state = PlannedSidecar::State::failed;
                planned.problem = "Not marked: " + name_of(planned.sidecar) + " is read-only; it was left as it is";
                return;
            }
        }
        // A sidecar to be created is handed on as empty text. An existing file of zero bytes looks
        // the same here but still has a value in previous, so it will be replaced rather than
        // created.
        const std::string_view before = planned.previous ? std::string_view(*planned.previous) : std::string_view();
        if (planned.previous && carries_mark(read_sidecar_decision(before), planned.mark)) {
            planned.state = PlannedSidecar::State::already_marked;
            return;
        }
        planned.contents = apply_sidecar_mark(before, planned.mark);
        // The new contents face the same cap as reading does, so that a later read or undo can
        // still load the file. The shift in the message turns the cap of 8 << 20 bytes back into
        // 8.
        if (planned.contents.size() > MAX_SIDECAR_BYTES) {
            planned.state = PlannedSidecar::State::failed;
            planned.problem = "Not marked: " + name_of(planned.sidecar) + " would grow beyond " +
                              std::to_string(MAX_SIDECAR_BYTES >> 20) + " MB; it was left as it is";
            return;
        }
    } catch (const MalformedSidecar& e) {
        planned.state = PlannedSidecar::State::failed;
        planned.problem = "Not marked: " + name_of(planned.sidecar) + " is " + e.what() + "; it was left as it is";
    } catch (const fs::filesystem_error& e) {
        planned.state = PlannedSidecar::State::failed;
        planned.problem = "Not marked: " + name_of(planned.sidecar) + " can't be read (" + reason_of(e) +
                          "); it was left as it is";
    }
}

}  // namespace

std::optional<SidecarNames> parse_sidecar_names(std::string_view text) {
    // The match is exact and case-sensitive: "EXT" or an empty text gives nothing.
    if (text == "ext") return SidecarNames::name_and_extension;
    if (text == "stem") return SidecarNames::name_only;
    return std::nullopt;
}

std::vector<fs::path> shot_sidecars(const ImageRecord& record) {
    std::vector<fs::path> found;
    for (const fs::path& file : shot_files(record)) {
        for (const fs::path& sidecar : existing_sidecars(record, file)) {
            // The linear search keeps the order of discovery, with the image's sidecars ahead of
            // its companions', and drops an a.xmp already found for another file of the shot.
            if (std::find(found.begin(), found.end(), sidecar) == found.end()) found.push_back(sidecar);
        }
    }
    return found;
}

SidecarVerdict read_shot_verdict(const ImageRecord& record) {
    bool rejected = false;
    std::set<fs::path> seen;
    for (const fs::path& file : shot_files(record)) {
        for (const fs::path& sidecar : existing_sidecars(record, file)) {
            // An a.xmp shared by a.jpg and a.cr2 is read once.
            if (!seen.insert(sidecar).second) continue;
            try {
                const auto bytes = read_bytes(sidecar);
                if (!bytes) continue;
                const SidecarVerdict verdict = read_sidecar_decision(*bytes).verdict();
                // A keep outranks everything, so the search can end here. A reject is only
                // remembered, because a later sidecar may still say kept: rejected in a.jpg.xmp
                // and kept in a.xmp gives kept.
                if (verdict == SidecarVerdict::kept) return SidecarVerdict::kept;
                rejected = rejected || verdict == SidecarVerdict::rejected;
            } catch (const MalformedSidecar&) {
                // no decision to read
            } catch (const fs::filesystem_error&) {
                // no decision to read
            }
        }
    }
    return rejected ? SidecarVerdict::rejected : SidecarVerdict::none;
}

// The order of the tests is the rule. With a threshold of 100, a score of 80 gets a reject and
// exactly 100 gets nothing; with the Keep box set, 80 gets a keep; with clear_keep set and no Keep
// box, 80 gets a reject and 120 an unkeep.
std::vector<MarkRequest> choose_marks(const std::vector<MarkCandidate>& candidates, double threshold) {
    std::vector<MarkRequest> requests;
    for (const MarkCandidate& candidate : candidates) {
        if (candidate.moved) continue;
        // This uses the verdict stored in the record; the sidecar isn't read again here. It comes
        // before the Keep box, so an image already marked kept needs no new request.
        if (candidate.record.sidecar == SidecarVerdict::kept && !candidate.clear_keep) continue;
        if (candidate.kept_by_user) {
            requests.push_back({candidate.record, SidecarMark::keep});
        } else if (candidate.record.blurriness < threshold) {
            requests.push_back({candidate.record, SidecarMark::reject});
        } else if (candidate.clear_keep) {
            requests.push_back({candidate.record, SidecarMark::unkeep});
        }
    }
    return requests;
}

MarkPlan plan_marks(const std::vector<MarkRequest>& requests, SidecarNames names) {
    MarkPlan plan;
    std::set<fs::path> planned;  // a sidecar is written once, for the first image that names it
    for (const MarkRequest& request : requests) {
        for (const fs::path& file : shot_files(request.record)) {
            std::vector<fs::path> sidecars = existing_sidecars(request.record, file);
            if (sidecars.empty()) sidecars.push_back(new_sidecar(file, names));
            for (const fs::path& sidecar : sidecars) {
                // The set spans all requests, so when two images share a.xmp the first request
                // decides its mark and the second adds no entry for it. Planning both would make
                // the second write fail, since the file would no longer match what was read.
                if (!planned.insert(sidecar).second) continue;
                PlannedSidecar entry;
                entry.image_name = request.record.image_name;
                entry.image = request.record.image_path;
                entry.file = file;
                entry.sidecar = sidecar;
                entry.mark = request.mark;
                // plan_one reads sidecar and mark, so it has to run after they are set.
                plan_one(entry);
                plan.sidecars.push_back(std::move(entry));
            }
        }
    }
    return plan;
}

MarkReport apply_marks(const MarkPlan& plan, MarkJournal& journal, const MarkObserver& observer) {
    MarkReport report;
    // Image names are collected in sets, so an image marked in two sidecars counts once. It also
    // counts when one of its sidecars succeeds and another fails.
    std::set<std::string> rejected;
    std::set<std::string> kept;
    for (const PlannedSidecar& planned : plan.sidecars) {
        const std::string file = name_of(planned.file);
        const std::string sidecar = name_of(planned.sidecar);
        // A throwaway set gives the reference below something to bind to for an unkeep, which the
        // summary doesn't count.
        std::set<std::string> unkept;
        auto& marked = planned.mark == SidecarMark::reject ? rejected : planned.mark == SidecarMark::keep ? kept : unkept;
        switch (planned.state) {
            case PlannedSidecar::State::failed:
                report.lines.push_back({planned.problem, true});
                ++report.failures;
                // Inside the switch, continue moves on to the next sidecar, while the break of the
                // write case only leaves the switch and reaches the writing below.
                continue;
            case PlannedSidecar::State::already_marked:
                report.lines.push_back({file + " is already marked " + mark_word(planned.mark) + " in " + sidecar});
                // An image that already carried the mark counts in the totals, but nothing goes
                // into the journal, so undo won't touch its sidecar.
                marked.insert(planned.image_name);
                continue;
            case PlannedSidecar::State::write:
                break;
        }
        try {
            // The new contents are staged before the sidecar is read again, which keeps the time
            // between that comparison and the rename short.
            platform::StagedFile staged(planned.written_file, planned.contents);
            // Another program may have written the sidecar since the plan read it.
            if (read_bytes(planned.written_file) != planned.previous) {
                // The comparison covers presence as well as bytes: a file that has vanished
                // differs from its earlier contents and is logged as changed, and one where none
                // was expected is logged as appeared.
                report.lines.push_back({"Not marked: " + sidecar + (planned.previous ? " changed" : " appeared") +
                                            " on disk since it was read; it was left as it is",
                                        true});
                ++report.failures;
                continue;
            }
            // The observer is told only after the comparison has passed, so it never hears of a
            // sidecar skipped for having changed.
            if (observer.before) observer.before(planned);
            if (planned.previous) {
                staged.replace_target();
            } else {
                // Creating rather than replacing closes the last gap: a sidecar that appears after
                // the comparison makes this fail with file_exists, which the handler below reports
                // as appeared.
                staged.create_target();
            }
        } catch (const std::runtime_error& e) {
            // filesystem_error derives from runtime_error, so both arrive in this handler. The
            // type test separates them and makes the static_cast further down valid.
            if (!dynamic_cast<const fs::filesystem_error*>(&e)) {
                // The record of the mark could not be written first: nothing is written.
                report.lines.push_back({"Not marked: " + sidecar + " (" + one_line_name(e.what()) + "); it was left as it is",
                                        true});
                ++report.failures;
                continue;
            }
            const auto& fe = static_cast<const fs::filesystem_error&>(e);
            const bool appeared = !planned.previous && fe.code() == std::errc::file_exists;
            report.lines.push_back({"Not marked: " + sidecar +
                                        (appeared ? " appeared on disk since it was read"
                                                  : " can't be written (" + reason_of(fe) + ")") +
                                        "; it was left as it is",
                                    true});
            ++report.failures;
            continue;
        }
        // Recorded only once the write has succeeded, so undo handles nothing that wasn't written.
        // The resolved file is stored instead of the link, so undo restores the target and the
        // link stays.
        journal.record({planned.written_file, planned.previous, planned.contents});
        if (observer.written) observer.written(planned);
        report.lines.push_back({"Marked " + file + " " + mark_word(planned.mark) + " in " + sidecar});
        marked.insert(planned.image_name);
    }
    report.rejected = rejected.size();
    report.kept = kept.size();
    // The part about failures appears only when there are some: two rejected, one kept and none
    // failed gives "Done! Marked 2 images rejected and 1 kept".
    report.lines.push_back({"Done! Marked " + images_count(report.rejected) + " rejected and " +
                            std::to_string(report.kept) + " kept" +
                            (report.failures ? ", " + std::to_string(report.failures) + " sidecars left as they were"
                                             : std::string())});
    return report;
}

std::vector<MarkLine> MarkJournal::undo() {
    std::vector<MarkLine> lines;
    std::vector<WrittenSidecar> retry;
    std::size_t restored = 0;
    std::size_t removed = 0;
    // Going backwards matters when one sidecar was written twice, from A to B and then from B to
    // C. C goes back to B first, which is what the earlier entry expects to find before it
    // restores A. In list order the first entry would find C and leave it.
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
        const WrittenSidecar& entry = *it;
        const std::string sidecar = name_of(entry.sidecar);
        try {
            const auto now = read_bytes(entry.sidecar);
            // The bytes are compared, not the modification time, so a file merely touched can
            // still be undone. A missing file also counts as different.
            if (now != entry.written) {
                lines.push_back({"Undo left " + sidecar + " as it is: it " +
                                     (now ? "changed since the mark wrote it" : "is no longer there"),
                                 true});
                // An entry skipped here isn't kept for a retry, so a later undo won't report it
                // again.
                continue;
            }
            if (entry.previous) {
                platform::StagedFile staged(entry.sidecar, *entry.previous);
                // Checked once more after staging, as in apply_marks, to catch a change made while
                // the old contents were being prepared.
                if (read_bytes(entry.sidecar) != entry.written) {
                    lines.push_back({"Undo left " + sidecar + " as it is: it changed since the mark wrote it", true});
                    continue;
                }
                staged.replace_target();
                lines.push_back({"Put back " + sidecar + " as it was"});
                ++restored;
            } else {
                // The file holds exactly what the mark wrote and had no earlier contents, so
                // removing it restores the former state.
                fs::remove(entry.sidecar);
                lines.push_back({"Removed " + sidecar + ", which the mark created"});
                ++removed;
            }
        } catch (const fs::filesystem_error& e) {
            lines.push_back({"Undo could not put back " + sidecar + " (" + reason_of(e) + "); it stays as the mark left it",
                             true});
            // The walk is backwards, so inserting at the front restores the original order. If
            // entries 1 and 3 of three fail, retry goes from {3} to {1, 3}, and the next undo
            // again starts with the last.
            retry.insert(retry.begin(), entry);
        }
    }
    // Replacing the whole list drops the restored, removed and skipped entries, so calling undo
    // again repeats only the failed ones.
    written_ = std::move(retry);
    lines.push_back({"Undo done! Put back " + std::to_string(restored) + " sidecars and removed " +
                     std::to_string(removed)});
    return lines;
}

}  // namespace sharpsift
