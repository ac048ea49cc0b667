// FilterJournal: recording what a filter moved and moving it back, the last first.
#include "engine/files/filter_journal.hpp"

#include "engine/platform.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace sharpsift {

namespace fs = std::filesystem;

void FilterJournal::record(MovedShot shot) {
    if (!shot.files.empty()) shots_.push_back(std::move(shot));
}

UndoReport FilterJournal::undo() {
    UndoReport report;
    std::vector<MovedShot> stayed;
    for (auto shot = shots_.rbegin(); shot != shots_.rend(); ++shot) {
        const auto step = [&](const FileMove& file, UndoStep::Outcome outcome, std::string reason = {}) {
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
        if (present.empty()) continue;

        // All or nothing: one taken place keeps the whole shot where it is.
        bool taken = false;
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
                    const bool clash = e.code() == std::errc::file_exists;
                    step(**file, clash ? UndoStep::Outcome::taken : UndoStep::Outcome::failed,
                         clash ? std::string() : e.code().message());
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
                if (occupied(file->target)) rest.files.push_back(*file);
            }
            if (!rest.files.empty()) stayed.push_back(std::move(rest));
            continue;
        }
        // Logged in the order the files went back: the image last, as it moved first.
        for (const FileMove* file : moved_back) step(*file, UndoStep::Outcome::moved_back);
        if (std::find(moved_back.begin(), moved_back.end(), &shot->files.front()) != moved_back.end()) {
            report.restored.push_back(shot->record);
        }
    }
    // Kept in the order the filter moved them, for the next attempt.
    std::reverse(stayed.begin(), stayed.end());
    report.stayed = stayed;
    shots_ = std::move(stayed);
    return report;
}

}  // namespace sharpsift
