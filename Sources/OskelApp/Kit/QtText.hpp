#pragma once

// The libraries' UTF-8 text as Qt's strings.

#include <QString>
#include <string_view>

namespace oskel {

// Malformed bytes read as U+FFFD, as Qt reads them.
inline QString qstring(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

} // namespace oskel
