// RunPart: one of N disjoint parts of a run's files ("--shard K/N"), the same on every machine.
//
// A file's part is a stable 64-bit hash (FNV-1a) of its path relative to the run's base: for a
// folder, the path relative to that folder (as the run names it); for a list of files, the path
// relative to the deepest folder every listed path lies in (their common leading folders). The
// path's components are joined with "/" whatever the system, so the same files fall into the same
// parts on every machine, whatever the absolute place the folder is mounted at or a list's paths
// start with, and whatever the order of the list. Parts 1..N together are every file exactly once;
// a listed path given twice falls twice into the same part.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace sharpsift {

struct RunPart {
    std::uint32_t index = 1;  // K, 1..count
    std::uint32_t count = 1;  // N

    friend bool operator==(const RunPart&, const RunPart&) = default;
};

// "K/N" with 1 <= K <= N (decimal, no signs or spaces), N at most 1,000,000; nothing otherwise.
std::optional<RunPart> parse_run_part(std::string_view text);

// The part (1..count) a path falls into; `relative` is relative to the run's base.
std::uint32_t part_of(const std::filesystem::path& relative, std::uint32_t count);

// The positions of `files` (a list, paths as given) that fall into `part`, in list order.
std::vector<std::size_t> files_in_part(const std::vector<std::filesystem::path>& files, const RunPart& part);

}  // namespace sharpsift
