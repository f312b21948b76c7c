/*
 * Recovers the file system's own bytes for a name Qt decoded with loss. If the plain encoding
 * exists, or nothing was replaced, it is used as is; otherwise each component containing U+FFFD is
 * matched by decoded text against the entries of its folder. If the result still does not exist,
 * the plain encoding is returned.
 */
#include "file_names.hpp"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <dirent.h>
#include <sys/stat.h>

namespace skyloom {

namespace {

bool exists(const std::string& name) {
    struct stat st {};
    // lstat does not follow links, so a dangling link still counts as existing.
    return ::lstat(name.c_str(), &st) == 0;
}

// The one entry of dir whose name reads as text; empty when none or several do.
std::string entry_reading_as(const std::string& dir, const QString& text) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return {};
    std::string found;
    int matches = 0;
    // Every match is counted, so when two entries decode to the same text the name is refused
    // instead of guessed.
    while (const dirent* e = ::readdir(d))
        if (QFile::decodeName(QByteArray(e->d_name)) == text) {
            found = e->d_name;
            ++matches;
        }
    ::closedir(d);
    return matches == 1 ? found : std::string();
}

}  // namespace

std::string native_name(const QString& path) {
    const std::string encoded = QFile::encodeName(path).toStdString();
    if (exists(encoded) || !path.contains(QChar::ReplacementCharacter)) return encoded;
    // An absolute path starts with an empty part, so "/a/b" gives "", "a" and "b", and out is
    // rebuilt as "/a/b".
    const QStringList parts = path.split('/');
    std::string out;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        const QString& part = parts[i];
        std::string bytes = QFile::encodeName(part).toStdString();
        if (part.contains(QChar::ReplacementCharacter) && !exists(out + bytes)) {
            const std::string dir = out.empty() ? std::string(".") : out;
            const std::string entry = entry_reading_as(dir, part);
            if (!entry.empty()) bytes = entry;
        }
        out += bytes;
    }
    return exists(out) ? out : encoded;
}

std::string native_name(const QUrl& url) {
    // Percent-escapes are decoded as raw bytes, which avoids decoding the path as text.
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

}  // namespace skyloom
