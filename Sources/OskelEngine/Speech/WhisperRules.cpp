// The rules of decoding: which tokens may follow (suppression and timestamps), the compression ratio that
// tells repeated text, and the scripts a language is written in.

#include "Speech/WhisperParts.hpp"
#include "Speech/WhisperRecognizer.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unicode/uscript.h>
#include <unicode/utf8.h>
#include <zlib.h>

namespace oskel::whisper {

double compressionRatio(std::string_view text) {
    if (text.empty()) return 0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 9) != Z_OK)
        return 0;
    return double(text.size()) / double(size);
}

bool writtenInScriptsOf(std::string_view text, std::string_view language) {
    // A region makes ICU read the code as a locale: "yi" alone is also the name of a script.
    const std::string locale = std::string(language) + "_001";
    UScriptCode scripts[8];
    UErrorCode status = U_ZERO_ERROR;
    const int count = uscript_getCode(locale.c_str(), scripts, 8, &status);
    if (U_FAILURE(status) || count <= 0) return true; // a language ICU knows no script of
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (at < length) {
        UChar32 c;
        U8_NEXT(text.data(), at, length, c);
        if (c < 0) continue; // a piece of a character the byte-level tokens split
        UErrorCode error = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(c, &error);
        // Punctuation, digits and combining marks belong to every script; names and terms in Latin
        // letters turn up in speech of any language.
        if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_LATIN) continue;
        if (std::none_of(scripts, scripts + count, [&](UScriptCode s) { return uscript_hasScript(c, s); }))
            return false;
    }
    return true;
}

double parts::applyRules(std::span<float> l, const std::vector<std::int64_t>& suppress,
                         const std::vector<std::int64_t>& generated) {
    const float none = -std::numeric_limits<float>::infinity();
    auto clear = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::min(to, vocabularySize); ++i)
            l[static_cast<std::size_t>(i)] = none;
    };
    for (auto id : suppress)
        l[static_cast<std::size_t>(id)] = none;
    if (generated.empty()) l[220] = l[endOfText] = none;
    l[noTimestamps] = none;
    const std::size_t n = generated.size();
    const bool lastIsTime = n >= 1 && generated[n - 1] >= firstTimestamp;
    const bool beforeIsTime = n < 2 || generated[n - 2] >= firstTimestamp;
    if (lastIsTime) {
        if (beforeIsTime)
            clear(firstTimestamp, vocabularySize);
        else
            clear(0, endOfText);
    }
    std::int64_t lastTime = -1;
    for (auto t : generated)
        if (t >= firstTimestamp) lastTime = t;
    if (lastTime >= 0) clear(firstTimestamp, lastIsTime && !beforeIsTime ? lastTime : lastTime + 1);
    if (generated.empty()) {
        clear(0, firstTimestamp);
        clear(firstTimestamp + 2, vocabularySize);
    }
    const double all = logSumExp(l);
    const double times = logSumExp(l.subspan(static_cast<std::size_t>(firstTimestamp)));
    const float bestText = *std::max_element(l.begin(), l.begin() + firstTimestamp);
    if (!(times - all > bestText - all)) return all;
    // Only the timestamps are left: the row's sum is theirs (the cleared entries add exact zeros).
    clear(0, firstTimestamp);
    return times;
}

} // namespace oskel::whisper
