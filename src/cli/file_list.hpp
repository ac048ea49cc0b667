// sharpsift-score's --files-from: a list of files, one path per line or NUL-separated (--null).
//
// Each entry is taken exactly as written (no trimming, no quoting): a path relative to the
// working folder or absolute. Empty entries are skipped, and so is the end of a list that ends
// with its separator. A path holding a newline needs --null.
//
// Thread safety: pure functions (reading the given stream).
#pragma once

#include <filesystem>
#include <istream>
#include <string>
#include <vector>

namespace sharpsift {

std::vector<std::filesystem::path> read_file_list(std::istream& in, bool null_separated);

// LIST names a file, or "-" for `standard_input`. Throws std::runtime_error
// ("cannot read the file list 'LIST': REASON") when the file can't be read.
std::vector<std::filesystem::path> read_file_list(const std::string& list, bool null_separated,
                                                  std::istream& standard_input);

// The bytes the system names `path` by (UTF-8 on Windows).
std::string path_bytes(const std::filesystem::path& path);

}  // namespace sharpsift
