/*
 * Writes the batch manifest, one JSON object per line for each job, appended to a file.
 * manifest_line builds a line from an entry, using json_string to escape each text; the sha256
 * field is a hex digest that sha256_of_file can give. Manifest::open must succeed before append is
 * called. append sends each line with a single write, retried only when it is interrupted.
 */
#include "manifest.hpp"

#include "../imageio/one_line.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace skyloom::cli {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    std::size_t n;
    unsigned min;
    unsigned cp;
    if (c < 0x80) return 1;
    // The lead byte sets the length, the smallest code point that length may hold, and its payload
    // bits: 0xC3 gives n = 2, min = 0x80, cp = 3.
    if ((c & 0xE0) == 0xC0) n = 2, min = 0x80, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the string is invalid.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (at(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

void hex_escape(std::string& out, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", value);
    out += buf;
}

}  // namespace

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '\r') out += "\\r";
            else hex_escape(out, c);
            ++i;
        } else if (const std::size_t n = utf8_length(s, i); n > 0) {
            out.append(s, i, n);
            i += n;
        } else {
            hex_escape(out, 0xDC00u + c);
            ++i;
        }
    }
    return out + "\"";
}

std::string sha256_of_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    // The 64 KiB buffer is kept off the stack, one per thread.
    static thread_local char buf[1 << 16];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read goes round again; any other error ends with an empty digest.
            ok = errno == EINTR;
            continue;
        }
        ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // A file that cannot be opened, read or hashed gives an empty string, which manifest_line
    // writes as null.
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned k = 0; k < len; ++k) out.append({hex[digest[k] >> 4], hex[digest[k] & 15]});
    return out;
}

std::string manifest_line(const ManifestEntry& e) {
    char seconds[32];
    // Seconds to the millisecond, written as a bare JSON number.
    std::snprintf(seconds, sizeof seconds, "%.3f", e.seconds);
    std::string line = "{\"input\":" + json_string(e.input) + ",\"output\":" + json_string(e.output) +
                       ",\"status\":" + json_string(e.status) + ",\"message\":" + json_string(e.message) +
                       ",\"seconds\":" + seconds + ",\"version\":" + json_string(e.version) + ",\"settings\":{";
    for (std::size_t k = 0; k < e.settings.size(); ++k)
        line.append(k ? "," : "").append(json_string(e.settings[k].first)).append(":").append(json_string(e.settings[k].second));
    line.append("},\"sha256\":").append(e.sha256.empty() ? "null" : json_string(e.sha256)).append("}\n");
    return line;
}

Manifest::~Manifest() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Manifest::open(const std::string& path) {
    // O_APPEND adds each line at the current end, so lines already in the file are kept.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return "--manifest " + shown(path) + ": cannot open: " + std::strerror(errno);
    return {};
}

std::string Manifest::append(const ManifestEntry& e) {
    const std::string line = manifest_line(e);
    for (;;) {
        const ssize_t n = ::write(fd_, line.data(), line.size());
        // Only a full write counts. A shorter one is reported, and the part already written stays
        // in the file.
        if (n == static_cast<ssize_t>(line.size())) return {};
        if (n < 0 && errno == EINTR) continue;
        // A short write on a regular file means the disk is full or a limit was reached.
        return n < 0 ? std::strerror(errno) : "the line was written short";
    }
}

}  // namespace skyloom::cli
