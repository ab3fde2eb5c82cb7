// Show notes' transcript parts and list tidying.

#include "Insights/NotesText.hpp"

#include "Transcript/ModelText.hpp"
#include "Transcript/TimeFormat.hpp"
#include "Transcript/UnicodeText.hpp"

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace oskel {

namespace {

// Lower case without a language's own rules (the root locale), so every user gets the same result.
std::string lowerCased(const std::string& text) {
    // Folds case through ICU in the root locale, so the same input gives the same key whatever
    // language the device is set to.
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

} // namespace

// Builds one timed line per sentence and flushes the buffered lines as a part when the next line
// would push the running length past the limit. The check needs at least one buffered line, so a
// line that is longer than the limit on its own still becomes its own part.
std::vector<NotesParts::Part> NotesParts::split(const Transcript& transcript, std::size_t maximumCharacters) {
    std::vector<Part> parts;
    std::vector<std::string> lines;
    const TranscriptSentence* first = nullptr;
    const TranscriptSentence* last = nullptr;
    std::size_t length = 0; // the lines' characters plus one line feed each

    // Does nothing with no buffered lines, so the final call after the loop never adds an empty
    // part; it resets the buffer and length for the next part.
    auto close = [&] {
        if (lines.empty()) return;
        Part part;
        part.range = IndexRange{first->range.lower, last->range.upper};
        part.start = first->start;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) part.text += '\n';
            part.text += lines[i];
        }
        parts.push_back(std::move(part));
        lines.clear();
        length = 0;
    };

    // The sentences are held in a local vector so that `first` and `last` still point at live
    // elements when `close` reads them.
    const std::vector<TranscriptSentence> sentences = transcript.sentences();
    for (const auto& sentence : sentences) {
        std::string line = "[";
        line += TimeFormat::clock(sentence.start);
        line += "] ";
        line += sentence.text;
        // Counts user-perceived characters, not bytes. With a limit of 30 and lines of 12, 15 and
        // 5 characters, length becomes 13 and then 29; 29 + 5 = 34 is over 30, so the first two
        // lines go out together as 28 characters of text.
        const std::size_t count = unicode::characterCount(line);
        if (!lines.empty() && length + count > maximumCharacters) close();
        if (lines.empty()) first = &sentence;
        last = &sentence;
        lines.push_back(std::move(line));
        length += count + 1;
    }
    close();
    return parts;
}

// Stops once `limit` items are kept, so a limit of zero gives nothing. Each new key is checked by
// a linear scan over all earlier keys, and the first spelling seen is the one kept.
std::vector<std::string> NotesTidy::list(const std::vector<std::string>& items, std::size_t limit) {
    std::vector<std::string> kept;
    std::vector<std::string> keys;
    for (const auto& item : items) {
        if (kept.size() >= limit) break;
        std::string cleaned = ModelText::line(item, 200);
        if (cleaned.empty()) continue;
        std::string key = lowerCased(cleaned);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        kept.push_back(std::move(cleaned));
    }
    return kept;
}

} // namespace oskel
