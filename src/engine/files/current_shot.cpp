// CurrentShots: listing an image's folder again to find its shot's companions as they are now.
#include "engine/files/current_shot.hpp"

#include "engine/files/image_listing.hpp"

#include <system_error>

namespace sharpsift {

namespace fs = std::filesystem;

// Lists an image's folder, without subfolders, on the first question about it and keeps the result
// in folders_, so later questions, even after a failed listing, are answered without listing
// again.
std::optional<std::vector<fs::path>> CurrentShots::companions(const fs::path& image) {
    const fs::path folder = image.parent_path();
    auto [at, added] = folders_.try_emplace(folder.native());
    if (added) {
        try {
            Folder shots;
            const fs::path listed = folder.empty() ? fs::path(".") : folder;
            for (ListedShot& shot : list_shots(listed, ListingOptions{.all_formats = true, .recursive = false})) {
                std::vector<fs::path> files;
                // Joined to folder instead of taken as listed, so an image given as a bare name
                // gets bare companion names, not ones under the "." that was listed for it.
                for (const fs::path& companion : shot.companions) files.push_back(folder / companion.filename());
                shots.emplace(shot.image.filename().native(), std::move(files));
            }
            at->second = std::move(shots);
        } catch (const std::exception&) {
            at->second.reset();
        }
    }
    if (!at->second) return std::nullopt;
    const auto found = at->second->find(image.filename().native());
    // A shot without companions gives an empty list instead.
    if (found == at->second->end()) return std::nullopt;
    return found->second;
}

}  // namespace sharpsift
