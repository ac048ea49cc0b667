// KeepMarks: the files the user keeps whatever their score. A keep mark belongs to the file, not
// to a run or a table: it lasts across Loads (of the same folder or another) and across filters,
// until the user unkeeps the file or the program ends (it is kept in memory only).
//
// A file is known by its key: its absolute path with dot segments, repeated separators and links
// resolved as far as the path exists (std::filesystem::weakly_canonical), so that "photos/a.jpg",
// "/home/me/photos/./a.jpg" and a path through a link to the folder are one file. Computing a key
// asks the file system; callers compute it once per file (when a record arrives) and keep it.
//
// Thread safety: owned and used by one thread (the window's user-interface thread).
#pragma once

#include <cstddef>
#include <filesystem>
#include <unordered_set>

namespace sharpsift {

class KeepMarks {
public:
    using Key = std::filesystem::path::string_type;

    KeepMarks() = default;
    KeepMarks(const KeepMarks&) = delete;
    KeepMarks& operator=(const KeepMarks&) = delete;

    // The key of `file` (see the top of this file). Never throws: a path the file system can't
    // resolve is made absolute and normalised lexically.
    static Key key_of(const std::filesystem::path& file);

    void set(const Key& key, bool keep);
    bool kept(const Key& key) const { return !keys_.empty() && keys_.contains(key); }
    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

private:
    std::unordered_set<Key> keys_;
};

}  // namespace sharpsift
