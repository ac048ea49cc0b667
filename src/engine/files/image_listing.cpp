// list_shots: walking an input folder (and its subfolders) into shots with their companions.
#include "engine/files/image_listing.hpp"

#include "engine/image_formats.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

struct Entry {
    fs::path relative;
    std::string name;    // the file name as UTF-8 text
    std::string lower;   // the same, lower-cased
    ImageFormat format;  // told by that name
    std::size_t order;   // position in the listing
    bool regular;        // a regular file (not a folder, a link or anything else)
};

std::string_view stem_of(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_jpeg(std::string_view lower) { return lower.ends_with(".jpg") || lower.ends_with(".jpeg"); }

constexpr std::array<std::string_view, 3> SIDECAR_ENDINGS{".xmp", ".aae", ".thm"};

// Names (or stems) of one folder and what each stands for. A name is found as it is spelt first;
// failing that, case-insensitively, but only when a single spelling of it is there: of IMG.JPG and
// img.jpg, each finds its own, and Img.jpg finds neither.
template <typename Value>
class NameIndex {
public:
    // The first value given for a spelling stays, unless `replace`.
    void add(const std::string& spelling, Value value, bool replace = false) {
        const auto [at, added] = exact_.try_emplace(spelling, value);
        if (!added) {
            if (replace) at->second = value;
            return;
        }
        spellings_[lower_ascii(spelling)].push_back(spelling);
    }
    const Value* find(const std::string& spelling) const {
        if (const auto at = exact_.find(spelling); at != exact_.end()) return &at->second;
        const auto others = spellings_.find(lower_ascii(spelling));
        if (others == spellings_.end() || others->second.size() != 1) return nullptr;
        return &exact_.at(others->second.front());
    }

private:
    std::unordered_map<std::string, Value> exact_;
    std::unordered_map<std::string, std::vector<std::string>> spellings_;  // lower-cased -> spellings
};

// Appends the shots of one folder's entries, each with the listing position of its image; with
// `other_formats`, adds to it the image files the options leave out (not a RAW that goes with a
// listed image: it is listed as that image's companion).
void add_folder_shots(const std::vector<Entry>& entries, const ListingOptions& options,
                      std::vector<std::pair<std::size_t, ListedShot>>& shots, std::size_t* other_formats = nullptr) {
    // The JPEG or, without one, the HEIC each RAW pairs with: regular files of the same stem. A
    // JPEG's RAW goes with it whatever the options (a shot is never split); a HEIC is listed, and
    // so takes a RAW, only with all_formats.
    std::unordered_map<const Entry*, const Entry*> partner_of_raw;
    std::unordered_set<const Entry*> partners;
    {
        NameIndex<const Entry*> jpegs;
        NameIndex<const Entry*> heifs;
        for (const Entry& entry : entries) {
            if (!entry.regular) continue;
            if (is_jpeg(entry.lower)) jpegs.add(std::string(stem_of(entry.name)), &entry);
            if (options.all_formats && entry.format == ImageFormat::heif) {
                heifs.add(std::string(stem_of(entry.name)), &entry);
            }
        }
        for (const Entry& entry : entries) {
            if (entry.format != ImageFormat::raw || !entry.regular) continue;
            const std::string stem(stem_of(entry.name));
            const Entry* const* partner = jpegs.find(stem);
            if (partner == nullptr) partner = heifs.find(stem);
            if (partner == nullptr) continue;
            partner_of_raw.emplace(&entry, *partner);
            partners.insert(*partner);
        }
    }
    if (other_formats != nullptr) {
        for (const Entry& entry : entries) {
            if (entry.regular && is_listed_format(entry.format, true) &&
                !is_listed_format(entry.format, options.all_formats) && !partner_of_raw.contains(&entry)) {
                ++*other_formats;
            }
        }
    }

    NameIndex<std::size_t> shot_of_name;  // an image's or paired RAW's name -> its shot
    NameIndex<std::size_t> shot_of_stem;  // who takes NAME.xmp, NAME.aae, NAME.thm
    std::unordered_map<const Entry*, std::size_t> shot_of_entry;
    for (const Entry& entry : entries) {
        if (!is_listed_format(entry.format, options.all_formats) || partner_of_raw.contains(&entry)) continue;
        const std::size_t index = shots.size();
        shots.push_back({entry.order, ListedShot{entry.relative, {}}});
        shot_of_entry.emplace(&entry, index);
        shot_of_name.add(entry.name, index);
        // The shot with a paired RAW takes its stem's sidecars; else the first listed.
        shot_of_stem.add(std::string(stem_of(entry.name)), index, partners.contains(&entry));
    }
    for (const Entry& entry : entries) {
        const auto paired = partner_of_raw.find(&entry);
        if (paired == partner_of_raw.end()) continue;
        const std::size_t index = shot_of_entry.at(paired->second);
        shots[index].second.companions.push_back(entry.relative);
        shot_of_name.add(entry.name, index);
    }
    for (const Entry& entry : entries) {
        if (!entry.regular) continue;  // a folder named like a sidecar is none
        const auto ending = std::find_if(SIDECAR_ENDINGS.begin(), SIDECAR_ENDINGS.end(),
                                         [&](std::string_view e) { return entry.lower.ends_with(e); });
        if (ending == SIDECAR_ENDINGS.end()) continue;
        const std::string base = entry.name.substr(0, entry.name.size() - ending->size());
        const std::size_t* index = *ending == ".xmp" ? shot_of_name.find(base) : nullptr;  // NAME.EXT.xmp
        if (index == nullptr) index = shot_of_stem.find(base);  // NAME.xmp, NAME.aae, NAME.thm
        if (index != nullptr) shots[*index].second.companions.push_back(entry.relative);
    }
}

bool is_regular(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type() == fs::file_type::regular;
}

bool is_walked_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    // Links to folders are not followed; hidden folders are left out.
    return entry.symlink_status(ec).type() == fs::file_type::directory &&
           !entry.path().filename().native().starts_with('.');
}

// One folder's entries, read to the end and closed before any of them is looked into.
struct FolderListing {
    fs::path relative;
    std::vector<fs::directory_entry> entries;
    std::size_t next = 0;
};

// Throws for the top folder; a subfolder that can't be read is skipped (`top` false).
std::optional<FolderListing> read_folder(const fs::path& path, const fs::path& relative, bool top) {
    FolderListing listing{relative, {}, 0};
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) {
        if (top) throw fs::filesystem_error("cannot list folder", path, ec);
        return std::nullopt;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        listing.entries.push_back(*it);
    }
    if (ec) {
        if (top) throw fs::filesystem_error("cannot list folder", path, ec);
        return std::nullopt;
    }
    return listing;
}

Entry entry_of(const fs::path& relative, const fs::directory_entry& entry, std::size_t order) {
    const fs::path name = relative.filename();
    const std::string text = utf8_text(name);
    return {relative, text, lower_ascii(text), image_format(name), order, is_regular(entry)};
}

// Counts the shots the recursive listing would find in `subfolders` and below, reading at most
// `limit` entries; `skipped` tells the filtered-images folder.
template <typename Skipped>
void count_subfolder_shots(const std::vector<fs::directory_entry>& subfolders, const ListingOptions& options,
                           const Skipped& skipped, std::size_t limit, ListingOmissions& left_out) {
    std::vector<fs::path> to_read;
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) to_read.push_back(it->path());
    std::size_t read = 0;
    while (!to_read.empty()) {
        const fs::path path = std::move(to_read.back());
        to_read.pop_back();
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) continue;  // a subfolder that can't be read is skipped, as the listing does
        std::vector<Entry> entries;
        std::vector<fs::path> below;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (read++ == limit) {
                left_out.subfolders_counted_whole = false;
                to_read.clear();
                break;
            }
            const fs::directory_entry& entry = *it;
            if (skipped(entry)) continue;
            if (is_walked_folder(entry)) {
                below.push_back(entry.path());
                continue;
            }
            std::error_code status_ec;
            if (entry.symlink_status(status_ec).type() == fs::file_type::directory) continue;  // hidden
            entries.push_back(entry_of(entry.path().filename(), entry, entries.size()));
        }
        std::vector<std::pair<std::size_t, ListedShot>> shots;
        add_folder_shots(entries, options, shots);
        left_out.in_subfolders += shots.size();
        for (auto sub = below.rbegin(); sub != below.rend(); ++sub) to_read.push_back(std::move(*sub));
    }
}

}  // namespace

std::vector<ListedShot> list_shots(const fs::path& folder, const ListingOptions& options, ListingOmissions* left_out,
                                   std::size_t count_limit) {
    if (left_out != nullptr) *left_out = {};
    std::vector<fs::directory_entry> unwalked;  // the subfolders a count of what was left out reads
    // Entries grouped by folder (relative to the input folder), each group in listing order.
    std::map<fs::path, std::vector<Entry>> folders;
    std::size_t order = 0;
    auto add = [&](const fs::path& relative, const fs::directory_entry& entry) {
        folders[relative.parent_path()].push_back(entry_of(relative, entry, order++));
    };
    // "photos/" and "photos" give the same relative paths.
    const fs::path base = !folder.has_filename() && folder.has_relative_path() ? folder.parent_path() : folder;
    // Depth first, in the order the file system gives the entries: a subfolder's entries come
    // where the subfolder does. Each folder is read whole and closed before the walk goes into
    // it, so one folder is open at a time however deep the tree.
    // The filtered-images folder, when it lies inside: recognised by identity, not by spelling.
    const auto skipped = [&](const fs::directory_entry& entry) {
        std::error_code ec;
        return !options.skip_folder.empty() && entry.is_directory(ec) && fs::equivalent(entry.path(), options.skip_folder, ec);
    };
    std::vector<FolderListing> walk;
    walk.push_back(std::move(*read_folder(base, {}, true)));
    while (!walk.empty()) {
        FolderListing& at = walk.back();
        if (at.next == at.entries.size()) {
            walk.pop_back();
            continue;
        }
        const fs::directory_entry entry = std::move(at.entries[at.next++]);
        const fs::path relative = at.relative / entry.path().filename();
        if (skipped(entry)) continue;  // nothing in the filtered-images folder is input
        if (options.recursive && is_walked_folder(entry)) {
            add(relative, entry);
            if (auto sub = read_folder(entry.path(), relative, false)) walk.push_back(std::move(*sub));
            continue;
        }
        if (!options.recursive && left_out != nullptr && is_walked_folder(entry)) unwalked.push_back(entry);
        if (options.recursive) {
            std::error_code ec;
            const bool hidden_folder = entry.symlink_status(ec).type() == fs::file_type::directory;
            if (hidden_folder) continue;
        }
        add(relative, entry);
    }

    std::vector<std::pair<std::size_t, ListedShot>> shots;
    for (const auto& [relative_folder, entries] : folders) {
        add_folder_shots(entries, options, shots, left_out != nullptr ? &left_out->other_formats : nullptr);
    }
    if (left_out != nullptr && !unwalked.empty()) {
        count_subfolder_shots(unwalked, options, skipped, count_limit, *left_out);
    }
    std::stable_sort(shots.begin(), shots.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ListedShot> listed;
    listed.reserve(shots.size());
    for (auto& [position, shot] : shots) {
        if (options.part && part_of(shot.image, options.part->count) != options.part->index) continue;
        listed.push_back(std::move(shot));
    }
    return listed;
}

}  // namespace sharpsift
