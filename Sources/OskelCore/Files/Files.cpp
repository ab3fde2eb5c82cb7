#include "Files/Files.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <vector>

namespace oskel {

namespace fs = std::filesystem;

namespace {

// Longest file name the usual Linux file systems take, in bytes.
constexpr std::size_t maxNameBytes = 255;

struct NameParts {
    std::string_view stem;
    std::optional<std::string_view> extension;
};

// Only the last extension counts, and a leading dot (a hidden file) starts no extension.
NameParts split(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string lowercased(std::string_view text) {
    auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool isSpace(UChar32 c) {
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

template <class Pred> std::string_view trimmed(std::string_view text, Pred drop) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(p, i, length, c);
        if (c < 0 || !drop(c)) break;
        start = i;
    }
    int32_t end = length;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(p, start, i, c);
        if (c < 0 || !drop(c)) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Byte offsets of the user-perceived character boundaries, 0 and the end included.
std::vector<std::size_t> characterBounds(std::string_view utf8) {
    std::vector<std::size_t> bounds{0};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_SUCCESS(status) && it) {
        it->setText(text, status);
        if (U_SUCCESS(status))
            for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next())
                bounds.push_back(static_cast<std::size_t>(b));
    }
    utext_close(text);
    if (bounds.back() != utf8.size()) { // no break iterator: one byte a step keeps the length rules working
        bounds.clear();
        for (std::size_t i = 0; i <= utf8.size(); ++i)
            bounds.push_back(i);
    }
    return bounds;
}

// The longest prefix of whole characters within maxBytes; falls back to a code-point boundary when even the
// first character is longer.
std::string_view prefixWithin(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes) return utf8;
    const auto bounds = characterBounds(utf8);
    auto it = std::upper_bound(bounds.begin(), bounds.end(), maxBytes);
    std::size_t cut = *std::prev(it);
    if (cut == 0) {
        cut = maxBytes;
        while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
            --cut;
    }
    return utf8.substr(0, cut);
}

// stem + suffix + extension, the stem shortened so the whole stays a valid file name.
std::string fittedName(const std::string& stem, const std::string& suffix, const std::string& extension) {
    if (stem.size() + suffix.size() + extension.size() <= maxNameBytes) return stem + suffix + extension;
    if (suffix.size() + extension.size() < maxNameBytes) {
        auto head = prefixWithin(stem, maxNameBytes - suffix.size() - extension.size());
        if (!head.empty()) return std::string(head) + suffix + extension;
    }
    // An absurdly long extension: keep what fits of the whole name.
    return std::string(prefixWithin(stem + extension, maxNameBytes - suffix.size())) + suffix;
}

// The source's stem, marked once, with `extension` (".wav"), within a file name's bytes: a long stem is
// shortened, never the mark. Leading dots go, so the name is never hidden.
std::string markedName(std::string_view sourceName, const std::string& extension) {
    std::string_view stem = trimmed(split(sourceName).stem, isSpace);
    stem = trimmed(stem.substr(std::min(stem.find_first_not_of('.'), stem.size())), isSpace);
    if (stem.ends_with(ExportNaming::mark)) stem.remove_suffix(ExportNaming::mark.size());
    if (stem.empty()) stem = ExportNaming::fallbackName;
    return fittedName(std::string(stem), std::string(ExportNaming::mark), extension);
}

bool isForbiddenInStem(UChar32 c) {
    switch (c) {
    case '/':
    case ':':
    case '\\':
    case '?':
    case '%':
    case '*':
    case '|':
    case '<':
    case '>':
    case '"':
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default: {
        const auto type = u_charType(c);
        return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    }
    }
}

} // namespace

FileKind SupportedFiles::kind(std::string_view fileName) {
    const auto extension = split(fileName).extension;
    if (!extension) return FileKind::other;
    const auto lower = lowercased(*extension);
    auto in = [&](const auto& set) { return std::find(set.begin(), set.end(), lower) != set.end(); };
    if (in(audioExtensions)) return FileKind::audio;
    if (in(videoExtensions)) return FileKind::video;
    return FileKind::other;
}

std::vector<std::string> SupportedFiles::mimeTypes() {
    std::vector<std::string> types;
    for (const auto& name : mimeNames)
        if (std::find(types.begin(), types.end(), name.type) == types.end()) types.emplace_back(name.type);
    return types;
}

std::string ExportNaming::suggestedName(std::string_view sourceName) {
    return markedName(sourceName, ".wav");
}

std::string ExportNaming::suggestedVideoName(std::string_view sourceName) {
    std::string extension(1, '.');
    extension += videoContainerExtension(sourceName);
    return markedName(sourceName, extension);
}

std::string_view ExportNaming::videoContainerExtension(std::string_view sourceName) {
    const auto extension = split(sourceName).extension;
    return extension && lowercased(*extension) == "mov" ? "mov" : "mp4";
}

fs::path ExportNaming::uniqueURL(const fs::path& folder, std::string_view name,
                                 const std::function<bool(const fs::path&)>& exists) {
    // One path component, whatever the caller passed: nothing may lead out of the folder.
    std::string safe;
    for (char c : name)
        if (c != '/' && c != '\0') safe += c;
    if (safe.empty() || safe == "." || safe == "..") safe = fallbackName;

    const fs::path first(safe);
    std::string stem = first.stem().string();
    const std::string extension = first.extension().string();
    // A marked name keeps its mark when it is shortened to make room for the number.
    std::string marked;
    if (stem.size() > ExportNaming::mark.size() && stem.ends_with(ExportNaming::mark)) {
        stem.resize(stem.size() - ExportNaming::mark.size());
        marked = ExportNaming::mark;
    }
    auto candidate = [&](const std::string& suffix) {
        auto file = fittedName(stem, marked + suffix, extension);
        if (file == "." || file == "..") file = fallbackName;
        return folder / file;
    };
    if (auto url = candidate(""); !exists(url)) return url;
    for (std::uint64_t n = 2;; ++n) {
        std::string suffix(1, ' ');
        suffix += std::to_string(n);
        if (auto url = candidate(suffix); !exists(url)) return url;
    }
}

std::optional<std::string> ExportNaming::fileStem(std::string_view title) {
    std::string kept;
    {
        const auto* p = reinterpret_cast<const std::uint8_t*>(title.data());
        const auto length = static_cast<int32_t>(title.size());
        for (int32_t i = 0; i < length;) {
            const int32_t start = i;
            UChar32 c;
            U8_NEXT(p, i, length, c);
            if (c < 0 || isForbiddenInStem(c)) continue; // bytes that are not UTF-8 go too
            kept.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    std::string text(trimmed(kept, [](UChar32 c) { return isSpace(c) || c == '.'; }));

    std::string single;
    for (char c : text)
        if (!(c == ' ' && !single.empty() && single.back() == ' ')) single += c;

    constexpr std::size_t maxCharacters = 80;
    const auto bounds = characterBounds(single);
    std::size_t cut = single.size();
    if (bounds.size() - 1 > maxCharacters) cut = bounds[maxCharacters];
    // 80 characters of emoji or CJK can exceed what a file name holds once the mark and extension follow.
    if (cut > maxStemBytes) cut = *std::prev(std::upper_bound(bounds.begin(), bounds.end(), maxStemBytes));
    if (cut < single.size()) single = std::string(trimmed(std::string_view(single).substr(0, cut), isSpace));

    if (single.empty()) return std::nullopt;
    return single;
}

} // namespace oskel
