#pragma once

// File paths through Qt's URLs and texts, which hold Unicode, while a Linux file name is any bytes.

#include <QString>
#include <QUrl>
#include <filesystem>
#include <optional>

namespace oskel::LocalPaths {

// The local file a URL names, with its percent escapes decoded to bytes: a file manager's drop and the
// desktop's file dialog escape each byte of a name that is not UTF-8, which the URL's own text form would
// turn into U+FFFD. Nothing for a URL that names no local file.
std::optional<std::filesystem::path> fromUrl(const QUrl& url);

// A path Qt gives as text (its own dialog lists only names it can decode, so this is exact there).
std::filesystem::path fromText(const QString& path);

} // namespace oskel::LocalPaths
