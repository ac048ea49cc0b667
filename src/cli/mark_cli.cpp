// sharpsift-score --mark: choosing, planning and writing the marks after a run, as a step of the history.
#include "cli/mark_cli.hpp"

#include "engine/files/decision_history.hpp"
#include "engine/files/filter_session.hpp"

#include <algorithm>
#include <ostream>
#include <system_error>

namespace sharpsift {

namespace fs = std::filesystem;

fs::path common_folder(const std::vector<ImageRecord>& records) {
    std::optional<fs::path> common;
    for (const ImageRecord& record : records) {
        std::error_code ec;
        fs::path folder = fs::absolute(record.image_path, ec).lexically_normal().parent_path();
        if (!common) {
            common = folder;
            continue;
        }
        fs::path shared;
        auto a = common->begin();
        auto b = folder.begin();
        for (; a != common->end() && b != folder.end() && *a == *b; ++a, ++b) shared /= *a;
        common = shared;
    }
    return common.value_or(fs::path());
}

bool mark_scored_images(const std::vector<ImageRecord>& records, int threshold, SidecarNames names,
                        const fs::path& folder, std::ostream& err) {
    FilterSession session(DecisionHistory::default_file());
    if (const auto& error = session.history_error()) {
        err << "The history could not be opened (" << *error << "): this mark can't be undone with --undo.\n";
    }
    session.set_folder(folder);
    session.add(records);
    // In file name order (byte order of the names as printed), not as the scores arrived, so two
    // runs over the same folder write in the same order.
    const SessionReport report = session.mark(threshold, names, session.name_order());
    for (const SessionReport::Line& line : report.lines) err << line.text << '\n';
    err.flush();
    return !report.any_failure();
}

}  // namespace sharpsift
