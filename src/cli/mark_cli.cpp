// sharpsift-score --mark: choosing, planning and writing the marks after a run.
#include "cli/mark_cli.hpp"

#include <ostream>

namespace sharpsift {

bool mark_scored_images(const std::vector<ImageRecord>& records, double threshold, SidecarNames names,
                        std::ostream& err) {
    std::vector<MarkCandidate> candidates;
    candidates.reserve(records.size());
    for (const ImageRecord& record : records) candidates.push_back({record});
    MarkJournal journal;  // nothing to undo from the command line: the lines say what was written
    const MarkReport report = apply_marks(plan_marks(choose_marks(candidates, threshold), names), journal);
    for (const std::string& line : report.lines) err << line;
    err.flush();
    return report.failures == 0;
}

}  // namespace sharpsift
