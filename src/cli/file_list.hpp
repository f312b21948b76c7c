#pragma once

#include <string>
#include <vector>

namespace skyloom::cli {

struct FileList {
    std::vector<std::string> names;
    std::string error;  // one line; empty when the list was read
};

// The names in the file at path ("-": standard input), one a line or, with
// null_separated, each ended by a NUL byte. Empty entries are passed over;
// a name is otherwise taken as it is, spaces included.
FileList read_file_list(const std::string& path, bool null_separated);

// The same split of text already read.
std::vector<std::string> split_file_list(const std::string& text, bool null_separated);

}  // namespace skyloom::cli
