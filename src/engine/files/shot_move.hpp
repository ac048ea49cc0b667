// Moving a shot: a scored image and its companions (paired RAW, sidecars), together or not at
// all, into the filtered-images folder, keeping each file's path relative to the input folder.
// The filter uses it; so can an undo, with what move_shot reports.
//
// Thread safety: pure functions over the file system; the caller serialises moves of one shot.
#pragma once

#include "engine/image_record.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sharpsift {

struct FileMove {
    std::string name;               // the path relative to the input folder, as logged (UTF-8)
    std::filesystem::path source;
    std::filesystem::path target;
};

struct ShotMove {
    std::filesystem::path target_root;  // the filtered-images folder
    FileMove image;
    std::vector<FileMove> companions;
};

// The record's image goes to target_root / its image name (a file name, or a relative path when
// the run walked subfolders), each companion beside it under its own file name.
ShotMove plan_shot_move(const ImageRecord& record, const std::filesystem::path& target_root);

// Told about a shot's move: `before` once every check passed and before anything changes (the
// files that will move, the image first, and the folders that will be made, outermost first; it
// may throw, and then nothing changes), `made` after each folder was made, `moved` after each file
// moved (by index into those lists).
struct ShotMoveObserver {
    std::function<void(const std::vector<FileMove>& files, const std::vector<std::filesystem::path>& folders)> before;
    std::function<void(std::size_t folder)> made;
    std::function<void(std::size_t file)> moved;
};

// Moves a planned shot, all or nothing:
//  1. a companion that no longer exists is left out (there is nothing of it to keep together);
//  2. every target is checked before anything moves: if one exists, nothing moves;
//  3. missing folders between target_root (which must exist) and the targets are created;
//  4. the files move one by one with platform::move_file, which never replaces anything; if one
//     fails, those already moved go back where they were and the folders made here go again.
// Throws std::filesystem::filesystem_error naming the file that stopped it. Returns what moved,
// the image first, for the log and for moving back.
std::vector<FileMove> move_shot(const ShotMove& shot, const ShotMoveObserver& observer = {});

// Whether anything is at `path`, a dangling link included: a move never goes there.
bool occupied(const std::filesystem::path& path);

// Moves files back from their targets to their sources, last first, never replacing anything.
// Throws at the first that can't go back; those after it in the list stay where they are.
void move_back(const std::vector<FileMove>& moved);

}  // namespace sharpsift
