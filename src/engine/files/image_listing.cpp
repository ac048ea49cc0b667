// list_shots: walking an input folder (and its subfolders) into shots with their companions.
#include "engine/files/image_listing.hpp"

#include "engine/image_formats.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

struct Entry {
    fs::path relative;
    std::string lower;  // the lower-cased file name
    ImageFormat format; // told by that name
    std::size_t order;  // position in the listing
};

std::string_view stem_of(std::string_view lower_name) {
    const auto dot = lower_name.rfind('.');
    return dot == std::string_view::npos ? lower_name : lower_name.substr(0, dot);
}

bool is_jpeg(std::string_view lower) { return lower.ends_with(".jpg") || lower.ends_with(".jpeg"); }

constexpr std::array<std::string_view, 3> SIDECAR_ENDINGS{".xmp", ".aae", ".thm"};

// Appends the shots of one folder's entries, each with the listing position of its image.
void add_folder_shots(const std::vector<Entry>& entries, const ListingOptions& options,
                      std::vector<std::pair<std::size_t, ListedShot>>& shots) {
    // RAWs that pair with a JPEG or HEIC of the same name: stem -> the partner's entry.
    // A JPEG's RAW goes with it whatever the options (a shot is never split); a HEIC is listed,
    // and so takes a RAW, only with all_formats.
    std::unordered_map<std::string, const Entry*> partner_of_stem;
    {
        std::unordered_set<std::string_view> raw_stems;
        for (const Entry& entry : entries) {
            if (entry.format == ImageFormat::raw) raw_stems.insert(stem_of(entry.lower));
        }
        for (const bool jpeg_pass : {true, false}) {
            if (!jpeg_pass && !options.all_formats) break;
            for (const Entry& entry : entries) {
                const bool partner = jpeg_pass ? is_jpeg(entry.lower) : entry.format == ImageFormat::heif;
                if (partner && raw_stems.contains(stem_of(entry.lower))) {
                    partner_of_stem.try_emplace(std::string(stem_of(entry.lower)), &entry);
                }
            }
        }
    }

    std::unordered_map<std::string, std::size_t> shot_of_name;  // an image's or paired RAW's lower name
    std::unordered_map<std::string, std::size_t> shot_of_stem;  // who takes NAME.xmp, NAME.aae, NAME.thm
    std::vector<const Entry*> paired_raws;
    for (const Entry& entry : entries) {
        const std::string stem(stem_of(entry.lower));
        const auto partner = partner_of_stem.find(stem);
        if (partner != partner_of_stem.end() && entry.format == ImageFormat::raw) {
            paired_raws.push_back(&entry);
            continue;
        }
        if (!is_listed_format(entry.format, options.all_formats)) continue;
        const std::size_t index = shots.size();
        shots.push_back({entry.order, ListedShot{entry.relative, {}}});
        shot_of_name.emplace(entry.lower, index);
        const bool owns_pair = partner != partner_of_stem.end() && partner->second == &entry;
        if (owns_pair) {
            shot_of_stem.insert_or_assign(stem, index);
        } else {
            shot_of_stem.try_emplace(stem, index);
        }
    }
    for (const Entry* raw : paired_raws) {
        const std::size_t index = shot_of_name.at(partner_of_stem.at(std::string(stem_of(raw->lower)))->lower);
        shots[index].second.companions.push_back(raw->relative);
        shot_of_name.emplace(raw->lower, index);
    }
    for (const Entry& entry : entries) {
        const auto ending = std::find_if(SIDECAR_ENDINGS.begin(), SIDECAR_ENDINGS.end(),
                                         [&](std::string_view e) { return entry.lower.ends_with(e); });
        if (ending == SIDECAR_ENDINGS.end()) continue;
        const std::string base = entry.lower.substr(0, entry.lower.size() - ending->size());
        std::size_t index = 0;
        if (const auto named = shot_of_name.find(base); *ending == ".xmp" && named != shot_of_name.end()) {
            index = named->second;  // NAME.EXT.xmp
        } else if (const auto stem = shot_of_stem.find(base); stem != shot_of_stem.end()) {
            index = stem->second;   // NAME.xmp, NAME.aae, NAME.thm
        } else {
            continue;
        }
        shots[index].second.companions.push_back(entry.relative);
    }
}

}  // namespace

std::vector<ListedShot> list_shots(const fs::path& folder, const ListingOptions& options) {
    // Entries grouped by folder (relative to the input folder), each group in listing order.
    std::map<fs::path, std::vector<Entry>> folders;
    std::size_t order = 0;
    auto add = [&](const fs::path& relative) {
        const fs::path name = relative.filename();
        folders[relative.parent_path()].push_back({relative, lower_case_name(name), image_format(name), order++});
    };
    // The filtered-images folder, when it lies inside: recognised by identity, not by spelling.
    const auto skipped = [&](const fs::directory_entry& entry) {
        std::error_code ec;
        return !options.skip_folder.empty() && entry.is_directory(ec) && fs::equivalent(entry.path(), options.skip_folder, ec);
    };
    if (!options.recursive) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!skipped(entry)) add(entry.path().filename());
        }
    } else {
        // "photos/" and "photos" give the same relative paths.
        const fs::path base = !folder.has_filename() && folder.has_relative_path() ? folder.parent_path() : folder;
        // Links to folders are not followed (the default); unreadable subfolders are skipped.
        auto it = fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied);
        for (; it != fs::recursive_directory_iterator(); ++it) {
            std::error_code ec;
            if (it->is_directory(ec) && !it->is_symlink(ec) &&
                (it->path().filename().native().starts_with('.') || skipped(*it))) {
                it.disable_recursion_pending();  // a hidden folder, or the filtered-images folder
                continue;
            }
            add(it->path().lexically_relative(base));
        }
    }

    std::vector<std::pair<std::size_t, ListedShot>> shots;
    for (const auto& [relative_folder, entries] : folders) add_folder_shots(entries, options, shots);
    std::stable_sort(shots.begin(), shots.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ListedShot> listed;
    listed.reserve(shots.size());
    for (auto& [position, shot] : shots) listed.push_back(std::move(shot));
    return listed;
}

}  // namespace sharpsift
