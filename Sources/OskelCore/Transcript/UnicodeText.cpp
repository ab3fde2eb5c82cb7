/*
 * Answers Unicode questions about UTF-8 text through ICU: conversion to scalars, case and
 * diacritic folding, NFC comparison, character categories, grapheme segmentation, splitting and
 * trimming. Byte-level walks use U8_NEXT and U8_PREV, which give a negative value for a malformed
 * sequence; each function decides for itself whether that reads as U+FFFD, a non-match or a stop.
 * Grapheme work goes through forEachCharacter, which borrows a per-thread root-locale character
 * break iterator and falls back to one character per scalar when ICU cannot give one.
 */
#include "Transcript/UnicodeText.hpp"

#include <climits>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace oskel::unicode {

namespace {

// ICU indexes with 32-bit integers; longer texts are read up to that length.
int32_t icuLength(std::string_view text) {
    // Clamps rather than casts, so a text longer than INT32_MAX bytes is read as its first
    // INT32_MAX bytes instead of wrapping to a negative length.
    return text.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(text.size());
}

// Advances one or two UTF-16 units per scalar, so a surrogate pair gives one scalar.
void appendScalars(const icu::UnicodeString& s, std::u32string& out) {
    for (int32_t i = 0; i < s.length();) {
        UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
}

// Drops nonspacing marks that are also diacritics, so the combining acute goes while Mn characters
// without Diacritic stay. Also drops every default-ignorable code point, such as variation
// selectors.
bool isDroppedInFolding(UChar32 c) {
    if (u_charType(c) == U_NON_SPACING_MARK && u_hasBinaryProperty(c, UCHAR_DIACRITIC)) return true;
    return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Gives null when ICU cannot create the iterator; the failure is kept for the thread, so later
// calls on that thread go straight to the scalar fallback.
icu::BreakIterator* characterBreaks() {
    // Creating a break iterator loads rules; keep one per thread.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return iterator.get();
}

// Calls visit(start, end) with the byte range of every user-perceived character.
template <class Visit> void forEachCharacter(std::string_view text, Visit visit) {
    // Empty text gives no visit, so characters("") is empty and characterCount("") is 0.
    if (text.empty()) return;
    const int32_t length = icuLength(text);
    icu::BreakIterator* breaks = characterBreaks();
    UErrorCode status = U_ZERO_ERROR;
    // UText reads the UTF-8 bytes in place, so the iterator's boundaries are byte offsets into
    // text and go to visit unchanged.
    UText* ut = breaks ? utext_openUTF8(nullptr, text.data(), length, &status) : nullptr;
    if (ut && U_SUCCESS(status)) breaks->setText(ut, status);
    if (!ut || U_FAILURE(status)) {
        // No break rules: fall back to one character per scalar.
        for (int32_t i = 0; i < length;) {
            int32_t start = i;
            UChar32 c;
            // U8_NEXT moves i past a malformed sequence too, so bad bytes become their own
            // character and the loop always advances.
            U8_NEXT(text.data(), i, length, c);
            (void)c;
            visit(static_cast<std::size_t>(start), static_cast<std::size_t>(i));
        }
        // setText may fail after the UText opened, so it still needs closing here.
        if (ut) utext_close(ut);
        return;
    }
    // Boundaries pair up consecutively: "e", the combining acute (2 bytes), then "a" give the
    // visits (0,3) and (3,4).
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next())
        visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
    // The iterator keeps its own shallow copy; the next text replaces it before any use.
    utext_close(ut);
}

} // namespace

// Reserving by byte count is an upper bound, because every scalar takes at least one byte.
std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const int32_t length = icuLength(text);
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

// U8_APPEND_UNSAFE does not check its input, so surrogates and values past U+10FFFF become U+FFFD
// first; four bytes is the longest sequence it writes.
std::string utf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
        char buffer[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, c);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Case folds, then applies NFD so precomposed letters expose their marks, then drops them, then
// applies NFC: "É" becomes "é", then "e" plus U+0301, then "e". If a normaliser is unavailable,
// status fails and the folded text is used without decomposition, so precomposed accents stay.
std::u32string folded(std::string_view text) {
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icuLength(text)));
    source.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(source, status) : source;
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (!isDroppedInFolding(c)) kept.append(c);
    }
    icu::UnicodeString result = kept;
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(kept, status);
        if (U_SUCCESS(status)) result = composed;
    }
    std::u32string out;
    appendScalars(result, out);
    return out;
}

// Identical bytes are equal before any ICU work. Otherwise a malformed sequence in either text, or
// a length past INT32_MAX, gives false.
bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (a.size() > static_cast<std::size_t>(INT32_MAX) || b.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    // Still normalises after ok turns false; the final check then discards the result.
    auto composed = [&](std::string_view text, bool& ok) {
        int32_t offset = 0;
        const auto length = static_cast<int32_t>(text.size());
        while (offset < length) {
            UChar32 c;
            U8_NEXT(text.data(), offset, length, c);
            if (c < 0) ok = false;
        }
        return nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length)), status);
    };
    bool ok = true;
    icu::UnicodeString left = composed(a, ok);
    icu::UnicodeString right = composed(b, ok);
    return ok && U_SUCCESS(status) && left == right;
}

// U_GET_GC_MASK turns the category into a one-bit mask, so every L, M and N subcategory is tested
// by a single AND.
bool isLetterMarkOrNumber(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isPunctuation(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool isWhitespace(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Line and paragraph separators and newlines are not included, unlike isWhitespace.
bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    forEachCharacter(text, [&](std::size_t a, std::size_t b) { out.push_back(text.substr(a, b - a)); });
    return out;
}

std::size_t characterCount(std::string_view text) {
    std::size_t n = 0;
    forEachCharacter(text, [&](std::size_t, std::size_t) { ++n; });
    return n;
}

// Segments the whole text to return one character, so the cost grows with the text's length.
std::string_view firstCharacter(std::string_view text) {
    auto all = characters(text);
    return all.empty() ? std::string_view{} : all.front();
}

std::string_view lastCharacter(std::string_view text) {
    auto all = characters(text);
    return all.empty() ? std::string_view{} : all.back();
}

// The iterator still walks the whole text. With count 2 over "aéb" (precomposed, 4 bytes), end
// becomes 3 and seen becomes 3, so "aé" is returned. Count 0 gives an empty view for non-empty
// text.
std::string_view firstCharacters(std::string_view text, std::size_t count) {
    if (text.size() <= count) return text; // never more characters than bytes
    std::size_t seen = 0;
    std::size_t end = 0;
    forEachCharacter(text, [&](std::size_t, std::size_t b) {
        if (seen++ < count) end = b;
    });
    return seen <= count ? text : text.substr(0, end);
}

// Malformed bytes are never whitespace, so they stay inside a piece. Each whitespace scalar moves
// pieceStart past itself, so "a  b" gives "a" and "b" and no empty piece.
std::vector<std::string_view> splitAtWhitespace(std::string_view text) {
    std::vector<std::string_view> out;
    const int32_t length = icuLength(text);
    int32_t pieceStart = 0;
    for (int32_t i = 0; i < length;) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (at > pieceStart)
                out.push_back(text.substr(static_cast<std::size_t>(pieceStart),
                                          static_cast<std::size_t>(at - pieceStart)));
            pieceStart = i;
        }
    }
    if (length > pieceStart)
        out.push_back(
            text.substr(static_cast<std::size_t>(pieceStart), static_cast<std::size_t>(length - pieceStart)));
    return out;
}

// The back loop stops at begin, so a text made only of dropped scalars gives an empty view at its
// end. A malformed sequence matches no drop and stops trimming on that side.
std::string_view trim(std::string_view text, bool (*drop)(char32_t)) {
    const int32_t length = icuLength(text);
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(text.data(), next, length, c);
        if (c < 0 || !drop(static_cast<char32_t>(c))) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(text.data(), begin, previous, c);
        if (c < 0 || !drop(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

} // namespace oskel::unicode
