/*
 * Reads a file list whole, then splits it into names: read_file_list opens and reads, and
 * split_file_list does the splitting.
 */
#include "file_list.hpp"

#include "../imageio/one_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skyloom::cli {

std::vector<std::string> split_file_list(const std::string& text, bool null_separated) {
    const char end = null_separated ? '\0' : '\n';
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find(end, start);
        // Without a final separator, the last name runs to the end of the text.
        if (stop == std::string::npos) stop = text.size();
        // Empty entries are skipped, so "a\n\nb\n" gives a and b.
        if (stop > start) names.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return names;
}

FileList read_file_list(const std::string& path, bool null_separated) {
    FileList list;
    const bool from_stdin = path == "-";
    const int fd = from_stdin ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        list.error = "--files-from " + shown(path) + ": cannot open: " + std::strerror(errno);
        return list;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A read cut short by a signal is retried, not reported.
            if (errno == EINTR) continue;
            list.error = "--files-from " + shown(path) + ": cannot read: " + std::strerror(errno);
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Standard input is left open.
    if (!from_stdin) ::close(fd);
    // After a read error, no names are returned, not even those read before it.
    if (list.error.empty()) list.names = split_file_list(text, null_separated);
    return list;
}

}  // namespace skyloom::cli
