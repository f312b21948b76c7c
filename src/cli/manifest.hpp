#pragma once

#include <string>
#include <utility>
#include <vector>

namespace skyloom::cli {

// s as a JSON string, quotes included. Valid UTF-8 is kept; quote, backslash
// and control characters are escaped; each byte that is not part of valid
// UTF-8 (file names are bytes) becomes \udcXX, the lone low surrogate of
// U+DC80 to U+DCFF that stands for byte XX, so that no two names read alike.
std::string json_string(const std::string& s);

// The SHA-256 of the file's bytes in lower-case hex; empty when unreadable.
std::string sha256_of_file(const std::string& path);

// One input's record.
struct ManifestEntry {
    std::string input;
    std::string output;
    std::string status;   // "ok", "failed" or "skipped"
    std::string message;  // the failure's line; empty on success
    double seconds = 0;
    std::string version;
    std::vector<std::pair<std::string, std::string>> settings;  // the settings file's names and values
    std::string sha256;   // of the output as it now is; empty: none
};

// The entry as one JSON object on one line, ended by a newline.
std::string manifest_line(const ManifestEntry& e);

// A manifest file opened for appending. Each line goes out in one write()
// on an O_APPEND descriptor, which the kernel places at the end whole, so
// that several processes may share the file.
class Manifest {
public:
    Manifest() = default;
    ~Manifest();
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;

    // Empty on success, else one line naming the file and the cause.
    std::string open(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    // Empty on success, else the cause.
    std::string append(const ManifestEntry& e);

private:
    int fd_ = -1;
};

}  // namespace skyloom::cli
