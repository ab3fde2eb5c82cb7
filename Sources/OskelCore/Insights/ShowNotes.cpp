/*
 * Holds show notes (title, summary, key points, chapters, quotes and tags) and turns them into
 * Markdown and JSON. The constructor sorts chapters by start. Because fromJson builds through that
 * constructor, decoded notes are sorted as well. markdown writes front matter, then headings,
 * sending every model-written string through the one-line and escaping helpers and every tag
 * through tag. toJson and fromJson map the fields to a fixed-order JSON object and back, with
 * fromJson throwing DecodingError on any missing key or wrong type; encode and decode wrap them
 * with dump and parse.
 */
#include "Insights/ShowNotes.hpp"

#include "Sound/SoundSettings.hpp"
#include "Transcript/TimeFormat.hpp"
#include "Transcript/UnicodeText.hpp"
#include "Values/JsonFields.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace oskel {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace jsonfields;

namespace {

// The model's text on one line: every line break (a bare carriage return too, which some readers take for a
// line's end and so for the start of a heading) a space, bidirectional controls (which turn what follows
// around on screen) dropped.
std::string oneLine(std::string_view text) {
    // Works on UTF-8 bytes and matches each multi-byte character byte by byte; `at` returns 0 past
    // the end, so a sequence cut off at the end falls through and is copied unchanged. "a\r\nb"
    // becomes "a  b" with two spaces.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto at = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
        };
        if (byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f') {
            out += ' ';
            ++i;
        } else if (byte == 0xc2 && at(1) == 0x85) { // the next-line control
            out += ' ';
            i += 2;
        } else if (byte == 0xe2 && at(1) == 0x80 && (at(2) == 0xa8 || at(2) == 0xa9)) { // U+2028, U+2029
            out += ' ';
            i += 3;
        } else if ((byte == 0xe2 && at(1) == 0x80 && (at(2) == 0x8e || at(2) == 0x8f)) || // LRM, RLM
                   (byte == 0xe2 && at(1) == 0x80 && at(2) >= 0xaa && at(2) <= 0xae) ||   // U+202A–U+202E
                   (byte == 0xe2 && at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9)) {   // U+2066–U+2069
            i += 3;
        } else if (byte == 0xd8 && at(1) == 0x9c) { // the Arabic letter mark
            i += 2;
        } else {
            // Every other byte, including the continuation bytes of other characters, is copied as
            // it is.
            out += text[i++];
        }
    }
    return out;
}

// Text from the model as Markdown shows it: on one line, with what Markdown would read as HTML, a character
// reference or a link ("<script>", "&#8238;", "[x](file:///…)") escaped by a backslash. The words shown
// stay the same.
std::string plainMarkdown(std::string_view text) {
    // "a <b> & [c]" becomes "a \<b\> \& \[c\]"; a backslash already in the text is escaped too, so
    // it still shows as one.
    std::string out;
    for (const char c : oneLine(text)) {
        if (c == '\\' || c == '<' || c == '>' || c == '&' || c == '[' || c == ']') out += '\\';
        out += c;
    }
    return out;
}

// Backslashes first, so that the ones put before quotes stay single.
std::string frontMatterValue(std::string_view raw) {
    // He said "hi" \o/ becomes "He said \"hi\" \\o/", one double-quoted value on one line.
    const std::string text = oneLine(raw);
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    return out + "\"";
}

std::string dateText(Date date) {
    int year = 2026, month = 1, day = 1;
    // Flooring sends a negative fraction to the earlier second, so a moment just before midnight
    // stays on its own day.
    const double seconds = std::floor(date.unixSeconds());
    // Far outside time_t (or not a number) the calendar has nothing to say.
    if (seconds > -1e17 && seconds < 1e17) {
        const auto t = static_cast<std::time_t>(seconds);
        std::tm parts{};
        // localtime_r alone keeps the time zone it read first; tzset follows a changed TZ.
        tzset();
        // If the conversion fails, the preset fallback values stay.
        if (localtime_r(&t, &parts)) {
            year = parts.tm_year + 1900;
            month = parts.tm_mon + 1;
            day = parts.tm_mday;
        }
    }
    char buffer[64];
    // 64 bytes hold the widest three ints this format can produce.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
    return buffer;
}

// Lowers case with ICU full case mapping in the root locale (the empty locale string). Text longer
// than INT32_MAX bytes is cut to that length, and on any other ICU failure the input comes back
// unchanged.
std::string lowerCased(std::string_view text) {
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX))));
    // Full case mapping can lengthen the text (İ becomes i and a combining dot); one retry with the size ICU
    // asks for.
    std::u16string lowered(static_cast<std::size_t>(source.length()) + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                            source.getBuffer(), source.length(), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, so the buffer is resized to that and
            // the second attempt fits.
            lowered.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        if (U_FAILURE(status)) break;
        lowered.resize(static_cast<std::size_t>(length));
        std::string out;
        // The read-only aliasing constructor converts the buffer to UTF-8 without copying it into
        // a UnicodeString first.
        icu::UnicodeString(false, lowered.data(), length).toUTF8String(out);
        return out;
    }
    return std::string(text);
}

bool isLetterOrNumber(std::string_view character) {
    const std::u32string scalars = unicode::scalars(character);
    if (scalars.empty()) return false;
    // Only the first scalar decides, so "é" written as e plus a combining accent counts as a
    // letter through its e.
    return (U_GET_GC_MASK(static_cast<UChar32>(scalars.front())) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

template <class Item> ordered_json itemJson(const Item& item, const char* textKey, const std::string& text) {
    ordered_json out = ordered_json::object();
    out["start"] = number(item.start);
    out[textKey] = text;
    return out;
}

// `required` handles a missing key; this adds the array check and throws a type mismatch naming
// the key.
const json& requiredArray(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_array()) throw DecodingError::typeMismatch(key, "an array");
    return value;
}

std::vector<std::string> strings(const json& object, const char* key) {
    std::vector<std::string> out;
    const json& list = requiredArray(object, key);
    out.reserve(list.size());
    for (const auto& value : list) {
        // A single non-string element rejects the whole list.
        if (!value.is_string()) throw DecodingError::typeMismatch(key, "an array of strings");
        out.push_back(value.get<std::string>());
    }
    return out;
}

} // namespace

ShowNotes::ShowNotes(std::string title, std::string summary, std::vector<std::string> keyPoints,
                     std::vector<Chapter> chapters, std::vector<Quote> quotes, std::vector<std::string> tags)
    : title(std::move(title)), summary(std::move(summary)), keyPoints(std::move(keyPoints)),
      chapters(std::move(chapters)), quotes(std::move(quotes)), tags(std::move(tags)) {
    // Starts that are not numbers go last, so the order stays a strict weak ordering.
    std::stable_sort(this->chapters.begin(), this->chapters.end(), [](const Chapter& a, const Chapter& b) {
        // NaN starts sort after every number and count as equal among themselves; stable_sort
        // keeps the input order of equal starts.
        return a.start < b.start || (!std::isnan(a.start) && std::isnan(b.start));
    });
}

// Runs of anything other than letters and numbers become one hyphen, with none at the ends: "Rock
// & Roll!" gives "rock-roll", and text without letters or numbers gives "".
std::string ShowNotes::tag(std::string_view tag) {
    const std::string lowered = lowerCased(tag);
    std::string out;
    bool inRun = false;
    for (std::string_view character : unicode::characters(lowered)) {
        if (!isLetterOrNumber(character)) {
            inRun = false;
            continue;
        }
        if (!inRun && !out.empty()) out += '-';
        out += character;
        inRun = true;
    }
    return out;
}

std::string ShowNotes::markdown(std::string_view sourceName, double duration, Date date) const {
    std::vector<std::string> lines{
        "---",
        "title: " + frontMatterValue(title),
        "date: " + dateText(date),
        "duration: " + frontMatterValue(TimeFormat::clock(duration)),
        "source: " + frontMatterValue(sourceName),
    };
    std::vector<std::string> tagLines;
    for (const auto& t : tags)
        if (std::string form = tag(t); !form.empty()) tagLines.push_back("  - " + form);
    // Tags that reduce to nothing are dropped; when none are left, the list is written as an empty
    // flow list so the key still parses.
    if (tagLines.empty()) {
        lines.emplace_back("tags: []");
    } else {
        lines.emplace_back("tags:");
        lines.insert(lines.end(), tagLines.begin(), tagLines.end());
    }
    lines.emplace_back("---");
    lines.emplace_back();
    // The title heading is always written; each later section appears only when it has content.
    lines.push_back("# " + plainMarkdown(title));
    lines.emplace_back();
    if (!summary.empty()) {
        lines.push_back(plainMarkdown(summary));
        lines.emplace_back();
    }
    if (!keyPoints.empty()) {
        lines.emplace_back("## Key points");
        for (const auto& point : keyPoints)
            lines.push_back("- " + plainMarkdown(point));
        lines.emplace_back();
    }
    if (!chapters.empty()) {
        lines.emplace_back("## Chapters");
        for (const auto& chapter : chapters)
            lines.push_back("- " + TimeFormat::clock(chapter.start) + " " + plainMarkdown(chapter.title));
        lines.emplace_back();
    }
    if (!quotes.empty()) {
        lines.emplace_back("## Quotes");
        for (const auto& quote : quotes) {
            // A blank line after each quote keeps consecutive block quotes from running together
            // into one.
            lines.push_back("> " + plainMarkdown(quote.text) + " (" + TimeFormat::clock(quote.start) + ")");
            lines.emplace_back();
        }
    }

    // Adds up the lengths first so the output string is allocated once.
    std::size_t size = 0;
    for (const auto& line : lines)
        size += line.size() + 1;
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

ordered_json ShowNotes::toJson() const {
    ordered_json chapterList = ordered_json::array(), quoteList = ordered_json::array();
    for (const auto& chapter : chapters)
        chapterList.push_back(itemJson(chapter, "title", chapter.title));
    for (const auto& quote : quotes)
        quoteList.push_back(itemJson(quote, "text", quote.text));
    ordered_json out = ordered_json::object();
    out["title"] = title;
    out["summary"] = summary;
    out["keyPoints"] = keyPoints;
    out["chapters"] = std::move(chapterList);
    out["quotes"] = std::move(quoteList);
    out["tags"] = tags;
    return out;
}

ShowNotes ShowNotes::fromJson(const json& object) {
    requireObject(object, "show notes");
    std::string title = requiredString(object, "title");
    std::string summary = requiredString(object, "summary");
    std::vector<std::string> keyPoints = strings(object, "keyPoints");
    std::vector<Chapter> chapters;
    for (const auto& item : requiredArray(object, "chapters")) {
        requireObject(item, "chapters");
        chapters.push_back({requiredNumber(item, "start"), requiredString(item, "title")});
    }
    std::vector<Quote> quotes;
    for (const auto& item : requiredArray(object, "quotes")) {
        requireObject(item, "quotes");
        quotes.push_back({requiredNumber(item, "start"), requiredString(item, "text")});
    }
    std::vector<std::string> tags = strings(object, "tags");
    return ShowNotes(std::move(title), std::move(summary), std::move(keyPoints), std::move(chapters),
                     std::move(quotes), std::move(tags));
}

std::string ShowNotes::encode() const {
    // Compact output with non-ASCII characters kept as UTF-8; invalid UTF-8 is replaced with
    // U+FFFD instead of making dump throw.
    return toJson().dump(-1, ' ', false, json::error_handler_t::replace);
}

ShowNotes ShowNotes::decode(std::string_view text) {
    // Any parse or decoding error from the two calls reaches the caller unchanged.
    return fromJson(parseJson(text));
}

} // namespace oskel
