// KeepMarks: the kept files, by the key of each file.
#include "engine/files/keep_marks.hpp"

#include <system_error>

namespace sharpsift {

namespace fs = std::filesystem;

KeepMarks::Key KeepMarks::key_of(const fs::path& file) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(file, ec);
    if (ec) {
        ec.clear();
        key = fs::absolute(file, ec);
        if (ec) key = file;
        key = key.lexically_normal();
    }
    return key.native();
}

void KeepMarks::set(const Key& key, bool keep) {
    if (keep) {
        keys_.insert(key);
    } else {
        keys_.erase(key);
    }
}

}  // namespace sharpsift
