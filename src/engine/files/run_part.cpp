// RunPart: parsing "K/N" and hashing a file's relative path into its part.
#include "engine/files/run_part.hpp"

#include "engine/image_formats.hpp"

#include <charconv>
#include <string>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

// The limit itself is accepted: "1/1000000" parses and "1/1000001" gives nothing.
constexpr std::uint32_t MOST_PARTS = 1'000'000;

// The whole text must be one number: "12" gives 12 and "007" gives 7, while "", "+3", "3x" and a
// value too large for 32 bits give nothing.
std::optional<std::uint32_t> parse_count(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// FNV-1a, 64 bits, of the components joined with "/".
std::uint64_t path_hash(fs::path::const_iterator begin, fs::path::const_iterator end) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto add = [&](std::string_view bytes) {
        for (const char c : bytes) {
            // Without the cast a byte above 127 would be sign-extended where char is signed, and
            // the same name would hash differently from one system to another.
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ULL;
        }
    };
    bool first = true;
    for (auto at = begin; at != end; ++at) {
        if (at->empty()) continue;  // the empty last component of "dir/"
        if (!first) add("/");
        add(utf8_text(*at));
        first = false;
    }
    return hash;
}

// The remainder is 0 to count - 1, so adding 1 gives a part from 1 to count: hash 10 with count 4
// leaves 2, which is part 3. A count of 0 must never get here, as it would divide by zero.
std::uint32_t part_of_hash(std::uint64_t hash, std::uint32_t count) {
    return static_cast<std::uint32_t>(hash % count) + 1;
}

}  // namespace

std::optional<RunPart> parse_run_part(std::string_view text) {
    // Only the first slash splits the text, so "1/2/3" leaves "2/3" as the count, which
    // parse_count refuses.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto index = parse_count(text.substr(0, slash));
    const auto count = parse_count(text.substr(slash + 1));
    if (!index || !count || *count < 1 || *count > MOST_PARTS || *index < 1 || *index > *count) return std::nullopt;
    return RunPart{*index, *count};
}

std::uint32_t part_of(const fs::path& relative, std::uint32_t count) {
    return part_of_hash(path_hash(relative.begin(), relative.end()), count);
}

std::vector<std::size_t> files_in_part(const std::vector<fs::path>& files, const RunPart& part) {
    // The common leading folders: the components all paths share, short of each one's file name.
    std::size_t common = 0;
    if (!files.empty()) {
        const std::vector<fs::path> first(files.front().begin(), files.front().end());
        common = first.empty() ? 0 : first.size() - 1;
        for (const fs::path& file : files) {
            std::size_t shared = 0;
            std::size_t components = 0;
            for (auto at = file.begin(); at != file.end(); ++at, ++components) {
                // Once a component differs, shared falls behind components and stops growing, so
                // only an unbroken leading run counts. The test against common also keeps the
                // index inside first.
                if (shared == components && shared < common && *at == first[shared]) ++shared;
            }
            // Stopping one short of each path's length keeps its file name in the hash. For
            // "p/a/x.jpg" and "p/b/y.jpg", common starts at 2 and drops to 1, so "a/x.jpg" and
            // "b/y.jpg" are hashed.
            common = std::min(common, std::min(shared, components == 0 ? 0 : components - 1));
        }
    }
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto begin = files[i].begin();
        for (std::size_t skip = 0; skip < common; ++skip) ++begin;
        if (part_of_hash(path_hash(begin, files[i].end()), part.count) == part.index) chosen.push_back(i);
    }
    return chosen;
}

}  // namespace sharpsift
