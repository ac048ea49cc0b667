// sharpsift-score --mark: choosing, planning and writing the marks after a run.
#include "cli/mark_cli.hpp"

#include <algorithm>
#include <ostream>

namespace sharpsift {

bool mark_scored_images(const std::vector<ImageRecord>& records, double threshold, SidecarNames names,
                        std::ostream& err) {
    // In file name order (byte order of the names as printed), not as the scores arrived, so two
    // runs over the same folder write in the same order.
    std::vector<MarkCandidate> candidates;
    candidates.reserve(records.size());
    for (const ImageRecord& record : records) candidates.push_back({record});
    std::sort(candidates.begin(), candidates.end(),
              [](const MarkCandidate& a, const MarkCandidate& b) { return a.record.image_name < b.record.image_name; });
    MarkJournal journal;  // nothing to undo from the command line: the lines say what was written
    const MarkReport report = apply_marks(plan_marks(choose_marks(candidates, threshold), names), journal);
    for (const MarkLine& line : report.lines) err << line.text << '\n';
    err.flush();
    return report.failures == 0;
}

}  // namespace sharpsift
