// Language codes read through ICU's tables of ISO 639 codes, names from ICU's locale data.

#include "Language/LanguageCodes.hpp"

#include <algorithm>
#include <map>
#include <unicode/locid.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

namespace oskel {
namespace {

// Three-letter codes of languages that have a two-letter one, mapped to it ("spa" → "es").
const std::map<std::string, std::string>& twoLetterCodes() {
    // Built on first use from ICU's list of two-letter languages, asking each for its three-letter
    // code; C++ runs this initialiser once, even across threads. Languages without a two-letter
    // code never appear, so their three-letter codes stay as written.
    static const std::map<std::string, std::string> codes = [] {
        std::map<std::string, std::string> found;
        for (const char* const* code = icu::Locale::getISOLanguages(); *code; ++code) {
            const std::string twoLetters = *code;
            if (twoLetters.size() != 2) continue;
            const std::string threeLetters = icu::Locale(*code).getISO3Language();
            if (threeLetters.size() == 3) found.emplace(threeLetters, twoLetters);
        }
        return found;
    }();
    return codes;
}

// Only ASCII letters count; no locale is consulted.
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Debian 12's Apertium pair packages, transitional and tool packages left out.
constexpr const char* apertiumPairPackages[] = {
    "apertium-afr-nld", "apertium-arg-cat", "apertium-bel-rus", "apertium-br-fr",   "apertium-cat-ita",
    "apertium-cat-srd", "apertium-dan-nor", "apertium-en-gl",   "apertium-eng-cat", "apertium-eng-spa",
    "apertium-eo-ca",   "apertium-eo-en",   "apertium-eo-es",   "apertium-eo-fr",   "apertium-es-gl",
    "apertium-es-pt",   "apertium-es-ro",   "apertium-eu-en",   "apertium-eu-es",   "apertium-fr-es",
    "apertium-fra-cat", "apertium-fra-frp", "apertium-hbs-eng", "apertium-hbs-mkd", "apertium-hbs-slv",
    "apertium-ind-zlm", "apertium-isl-eng", "apertium-isl-swe", "apertium-mkd-bul", "apertium-mkd-eng",
    "apertium-nno-nob", "apertium-oc-ca",   "apertium-oc-es",   "apertium-oci-fra", "apertium-pol-szl",
    "apertium-por-cat", "apertium-pt-gl",   "apertium-rus-ukr", "apertium-spa-arg", "apertium-spa-ast",
    "apertium-spa-cat", "apertium-spa-ita", "apertium-srd-ita", "apertium-swe-dan", "apertium-swe-nor",
    "apertium-urd-hin",
};

} // namespace

// Takes the leading ASCII letters as the language part. Example: "es_ES" has 2 letters followed by
// '_', giving "es". "ENG" is lowered to "eng" and mapped to "en". "spanish" has 7 letters and
// gives nothing, and "es3" fails because '3' is not a separator.
std::optional<std::string> minimalLanguageCode(std::string_view code) {
    std::size_t length = 0;
    while (length < code.size() && isLetter(code[length]))
        ++length;
    if (length < 2 || length > 3) return std::nullopt;
    if (length < code.size() && code[length] != '-' && code[length] != '_') return std::nullopt;
    std::string language(code.substr(0, length));
    std::transform(language.begin(), language.end(), language.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (length == 3) {
        const auto& codes = twoLetterCodes();
        if (const auto found = codes.find(language); found != codes.end()) return found->second;
    }
    return language;
}

// Uses ICU's display name first. A result that is empty or just echoes the code means ICU has no
// name for it, and the alias table is tried next.
std::string languageName(const std::string& code, const std::string& displayLocale) {
    const icu::Locale display = displayLocale.empty() ? icu::Locale::getDefault()
                                                      : icu::Locale::createFromName(displayLocale.c_str());
    const auto nameOf = [&display](const std::string& language) {
        icu::UnicodeString name;
        icu::Locale(language.c_str()).getDisplayLanguage(display, name);
        std::string text;
        name.toUTF8String(text);
        return text;
    };
    std::string text = nameOf(code);
    if (text.empty() || text == code) {
        // Apertium's macrolanguage codes that ICU names only by their older two-letter code.
        static const std::map<std::string, std::string> named{{"hbs", "sh"}, {"zlm", "ms"}};
        if (const auto alias = named.find(code); alias != named.end()) text = nameOf(alias->second);
    }
    // Still nothing: the code itself serves as the name.
    return text.empty() || text == code ? code : text;
}

std::string bcp47Tag(const std::string& localeIdentifier) {
    char tag[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_toLanguageTag(localeIdentifier.c_str(), tag, sizeof tag, false, &status);
    // A failure returns the identifier unchanged, as does a tag of the full buffer length, which
    // would leave no room for the terminator.
    if (U_FAILURE(status) || length <= 0 || length >= static_cast<int32_t>(sizeof tag))
        return localeIdentifier;
    return std::string(tag, static_cast<std::size_t>(length));
}

std::optional<std::string> apertiumPackageFor(const std::string& first, const std::string& second) {
    const auto a = minimalLanguageCode(first), b = minimalLanguageCode(second);
    if (!a || !b || *a == *b) return std::nullopt;
    for (const char* package : apertiumPairPackages) {
        // Each package name is cut after "apertium-" and split at its first dash, and both sides
        // are reduced. So "apertium-eng-spa" matches "en" with "es" as well as "es-ES" with
        // "en-GB", in either order.
        const std::string_view name = std::string_view(package).substr(std::string_view("apertium-").size());
        const std::size_t dash = name.find('-');
        const auto left = minimalLanguageCode(name.substr(0, dash));
        const auto right = minimalLanguageCode(name.substr(dash + 1));
        if ((left == a && right == b) || (left == b && right == a)) return std::string(package);
    }
    return std::nullopt;
}

} // namespace oskel
