#pragma once

// The second line of a Recent row: when the entry was last cleaned, then the settings used.

#include "Values/Date.hpp"

#include <QString>
#include <memory>
#include <optional>
#include <string>

namespace oskel {

struct SavedSession;

// Medium date and short time in one locale and time zone (ICU's, since QLocale has no medium date).
// Building one is costly, so a page makes one and formats every row with it.
class SessionDateFormat {
public:
    // The user's: the application's locale and the time zone TZ (or the system) names now.
    SessionDateFormat();
    // A locale name such as "de_DE" and an Olson time zone such as "Asia/Tokyo".
    SessionDateFormat(const std::string& locale, const std::string& timeZone);
    ~SessionDateFormat();
    SessionDateFormat(const SessionDateFormat&) = delete;
    SessionDateFormat& operator=(const SessionDateFormat&) = delete;

    // Nothing for a date that cannot be shown (not finite, or beyond the calendar's range).
    std::optional<QString> format(Date date) const;
    // The date, " · ", the settings' preset name; the preset name alone when the date can't be shown.
    QString line(const SavedSession& session) const;

private:
    struct Formatter;
    std::unique_ptr<Formatter> formatter_;
};

} // namespace oskel
