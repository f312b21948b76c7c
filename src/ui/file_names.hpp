#pragma once

#include <QString>
#include <QUrl>

#include <string>

namespace skyloom {

// The file system's own bytes for a name the user picked. Qt holds names as
// text, and a name that is not valid UTF-8 (a Latin-1 "é") loses its bytes
// on the way in; such a name is found again by listing the folders on its
// way, component by component, for the one entry that reads as the same text.
std::string native_name(const QString& path);

// The bytes of a local file URL's path, percent-escapes decoded as bytes.
std::string native_name(const QUrl& url);

}  // namespace skyloom
