/*
 * Formats a saved session's modified date as a medium date and short time through an ICU
 * DateFormat kept behind a private struct, so the header needs no ICU types. Each constructor
 * picks a locale and a time zone, builds the format once and hands it the zone. format() turns a
 * Date into text or nothing, and line() joins that text with the preset name.
 */
#include "Pages/SessionDateLine.hpp"

#include "Kit/QtText.hpp"
#include "Sound/SoundSettings.hpp"

#include <QLocale>
#include <cmath>
#include <unicode/datefmt.h>
#include <unicode/fieldpos.h>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

namespace oskel {

struct SessionDateFormat::Formatter {
    std::unique_ptr<icu::DateFormat> format;
};

namespace {

// Maps a locale name to an ICU locale; an empty name takes the C-locale branch rather than being
// passed to ICU.
icu::Locale icuLocale(const std::string& name) {
    // Qt calls the plain C locale "C"; ICU's counterpart is en_US_POSIX.
    if (name.empty() || name == "C" || name == "POSIX") return icu::Locale("en_US_POSIX");
    return icu::Locale(name.c_str());
}

// Takes ownership of zone either way: the format adopts it when both exist, otherwise it is
// deleted here, so callers must not free it. The returned format may be null, which format()
// treats as a date it cannot show.
std::unique_ptr<icu::DateFormat> makeFormat(const icu::Locale& locale, icu::TimeZone* zone) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (format && zone)
        format->adoptTimeZone(zone);
    else
        delete zone;
    return format;
}

} // namespace

SessionDateFormat::SessionDateFormat() : formatter_(std::make_unique<Formatter>()) {
    // Read afresh rather than ICU's default, which keeps the zone it saw first for the whole run.
    formatter_->format =
        makeFormat(icuLocale(QLocale().name().toStdString()), icu::TimeZone::detectHostTimeZone());
}

SessionDateFormat::SessionDateFormat(const std::string& locale, const std::string& timeZone)
    : formatter_(std::make_unique<Formatter>()) {
    formatter_->format =
        makeFormat(icuLocale(locale), icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
}

SessionDateFormat::~SessionDateFormat() = default;

std::optional<QString> SessionDateFormat::format(Date date) const {
    // A hand-edited Recent file may hold anything the JSON number allows.
    const double milliseconds = date.unixSeconds() * 1000;
    if (!std::isfinite(milliseconds) || !formatter_->format) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text;
    icu::FieldPosition position;
    formatter_->format->format(icu::Formattable(milliseconds, icu::Formattable::kIsDate), text, position,
                               status);
    // An error status and an empty text both count as a date that can't be shown, so line() falls
    // back to the name alone.
    if (U_FAILURE(status) || text.isEmpty()) return std::nullopt;
    // ICU's UnicodeString buffer holds UTF-16 code units, as QChar does, so they are copied across
    // without conversion.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QString SessionDateFormat::line(const SavedSession& session) const {
    const std::string_view preset = session.settings.presetName();
    const QString name = qstring(preset);
    if (const auto date = format(session.modified)) return *date + QStringLiteral(" \u00B7 ") + name;
    return name;
}

} // namespace oskel
