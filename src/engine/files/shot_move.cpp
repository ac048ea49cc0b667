// Planning and moving a shot all or nothing, and moving it back.
#include "engine/files/shot_move.hpp"

#include "engine/image_formats.hpp"
#include "engine/platform/platform.hpp"

#include <stdexcept>
#include <system_error>

namespace sharpsift {

namespace fs = std::filesystem;

bool occupied(const fs::path& path) {
    // The error code keeps a failed status query from throwing.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));  // a dangling link is in the way too
}

// Only paths are computed here; the disk isn't touched. With image name "trip/a.jpg", a companion
// a.cr2 is named "trip/a.cr2" and goes to target_root/trip/a.cr2, wherever its source lies. The
// image name has to be relative, because joining an absolute path would discard target_root.
ShotMove plan_shot_move(const ImageRecord& record, const fs::path& target_root) {
    const fs::path relative = path_from_utf8(record.image_name);
    ShotMove shot{target_root, {record.image_name, record.image_path, target_root / relative}, {}};
    for (const fs::path& companion : record.companions) {
        const fs::path companion_relative = relative.parent_path() / companion.filename();
        shot.companions.push_back({utf8_text(companion_relative), companion, target_root / companion_relative});
    }
    return shot;
}

std::vector<FileMove> move_shot(const ShotMove& shot, const ShotMoveObserver& observer) {
    // The image is taken without a look at the disk, unlike the companions, so a missing image
    // makes its move fail rather than being skipped.
    std::vector<FileMove> files{shot.image};
    for (const FileMove& companion : shot.companions) {
        if (occupied(companion.source)) files.push_back(companion);
    }
    for (const FileMove& file : files) {
        if (occupied(file.target)) {
            throw fs::filesystem_error("cannot move file", file.source, file.target,
                                       std::make_error_code(std::errc::file_exists));
        }
    }

    // Folders below the filtered-images folder, made as needed, outermost first.
    std::vector<fs::path> made;
    // Companions are planned beside the image, so the parent of the image's target is the one
    // folder that has to exist for the whole shot.
    const fs::path folder = shot.image.target.parent_path();
    if (folder != shot.target_root && !folder.empty()) {
        if (!fs::is_directory(shot.target_root)) {
            throw fs::filesystem_error("cannot move file", shot.image.source, shot.image.target,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        std::vector<fs::path> missing;
        // The walk goes upwards and inserts at the front, which puts parents before children. If
        // target_root/x/y is needed and neither exists, missing becomes x, then x/y; if x exists,
        // it holds x/y alone.
        for (fs::path at = folder; at != shot.target_root && !at.empty() && !fs::is_directory(at); at = at.parent_path()) {
            missing.insert(missing.begin(), at);
        }
        if (observer.before) observer.before(files, missing);
        for (auto it = missing.begin(); it != missing.end(); ++it) {
            std::error_code ec;
            // create_directory also returns false when the folder is already there, so one that
            // appeared since the walk stops the move. That way made lists only folders created by
            // this call, and removing them can't take away anyone else's.
            if (!fs::create_directory(*it, ec)) {
                for (auto m = made.rbegin(); m != made.rend(); ++m) fs::remove(*m, ec);
                throw fs::filesystem_error("cannot create folder", *it,
                                           ec ? ec : std::make_error_code(std::errc::file_exists));
            }
            made.push_back(*it);
            if (observer.made) observer.made(made.size() - 1);
        }
    } else if (observer.before) {
        observer.before(files, {});
    }

    std::vector<FileMove> moved;
    try {
        for (const FileMove& file : files) {
            platform::move_file(file.source, file.target);
            // The file is listed before the observer hears of it, so if the observer throws, this
            // file goes back with the others.
            moved.push_back(file);
            if (observer.moved) observer.moved(moved.size() - 1);
        }
    } catch (const std::exception& stopped) {
        try {
            move_back(moved);
        } catch (const std::exception& stuck) {
            // Someone took a source's place in the meantime: the file stays, complete, at its
            // target, and the error says so.
            throw std::runtime_error(std::string(stopped.what()) + "; then " + stuck.what() +
                                     " (that file stays in the filtered-images folder)");
        }
        std::error_code ec;
        // Innermost folders go first, since a parent can't be removed while it still holds a
        // child. Errors are ignored here so that the rethrow below still reports what stopped the
        // move.
        for (auto m = made.rbegin(); m != made.rend(); ++m) fs::remove(*m, ec);  // only if empty
        throw;
    }
    return moved;
}

void move_back(const std::vector<FileMove>& moved) {
    // The walk is backwards, so the image, first in the list, goes back last. If one move throws,
    // entries later in the list are already back and the earlier ones are not tried.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) platform::move_file(it->target, it->source);
}

}  // namespace sharpsift
