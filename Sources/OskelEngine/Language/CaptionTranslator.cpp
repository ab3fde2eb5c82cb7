// The caption translator: Apertium first, the language model second, languages named and sorted by ICU.

#include "Language/CaptionTranslator.hpp"

#include "Language/ApertiumTranslator.hpp"
#include "Language/LanguageCodes.hpp"
#include "Transcript/Captions.hpp"

#include <algorithm>
#include <charconv>
#include <unicode/coll.h>
#include <unicode/unistr.h>

namespace oskel {

// Reads id as a plain decimal index and accepts it only within [first, first + count). Signs,
// spaces and overflowing numbers are rejected. Example: "12" with first 10 and count 5 gives 12;
// with count 2 it gives nothing, since 12 - 10 is not below 2.
std::optional<std::size_t> answerIndex(std::string_view id, std::size_t first, std::size_t count) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), index);
    if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
    if (index < first || index - first >= count) return std::nullopt;
    return index;
}

CaptionTranslator::CaptionTranslator(std::vector<std::shared_ptr<TranslationProvider>> providers,
                                     std::string displayLocale)
    : providers_(std::move(providers)), displayLocale_(std::move(displayLocale)) {}

// Apertium comes first, so it is used whenever both providers have the pair.
CaptionTranslator CaptionTranslator::standard(ModelAccess model) {
    return CaptionTranslator(
        {std::make_shared<ApertiumTranslator>(), std::make_shared<ModelTranslator>(std::move(model))});
}

std::vector<CaptionTranslator::Language> CaptionTranslator::supportedLanguages() const {
    std::vector<Language> languages;
    for (const auto& provider : providers_) {
        for (const std::string& offered : provider->languages()) {
            // Codes are reduced so that "spa" from one provider and "es" from another count once;
            // a code that cannot be reduced is kept as given.
            const std::string code = minimalLanguageCode(offered).value_or(offered);
            if (std::none_of(languages.begin(), languages.end(),
                             [&](const Language& seen) { return seen.code == code; }))
                languages.push_back({code, languageName(code, displayLocale_)});
        }
    }
    const icu::Locale locale = displayLocale_.empty() ? icu::Locale::getDefault()
                                                      : icu::Locale::createFromName(displayLocale_.c_str());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    // SECONDARY strength makes case differences count as equal while accents still order names. If
    // no collator can be made, names sort by bytes. The stable sort keeps provider order for names
    // that compare equal.
    if (U_SUCCESS(status) && collator) {
        collator->setStrength(icu::Collator::SECONDARY);
        std::stable_sort(languages.begin(), languages.end(), [&](const Language& a, const Language& b) {
            UErrorCode compared = U_ZERO_ERROR;
            return collator->compareUTF8(a.name, b.name, compared) == UCOL_LESS;
        });
    } else {
        std::stable_sort(languages.begin(), languages.end(),
                         [](const Language& a, const Language& b) { return a.name < b.name; });
    }
    return languages;
}

std::vector<std::string> CaptionTranslator::translate(const std::vector<std::string>& texts,
                                                      const std::string& from, const std::string& to,
                                                      std::stop_token stop) const {
    for (const auto& provider : providers_) {
        // The first provider reporting the pair handles the whole batch; no later provider is
        // tried, even if this one throws.
        if (!provider->hasPair(from, to)) continue;
        // Whatever a translator writes becomes one line of a cue; one that writes nothing keeps the source.
        std::vector<std::string> translated = provider->translate(texts, from, to, stop);
        for (std::size_t i = 0; i < translated.size(); ++i) {
            translated[i] = Captions::cueText(translated[i]);
            // The index guard covers a provider that returns more texts than it was given.
            if (translated[i].empty() && i < texts.size()) translated[i] = Captions::cueText(texts[i]);
        }
        return translated;
    }
    // Reached only when no provider has the pair, which includes an empty provider list.
    throw TranslationError("No translator on this computer translates between these languages.");
}

void CaptionTranslator::prepare(const std::string& from, const std::string& to) const {
    for (const auto& provider : providers_)
        if (provider->hasPair(from, to)) return;
    // The package is looked up either way round, whether or not any provider would then use it.
    if (const auto package = apertiumPackageFor(from, to))
        throw TranslationError("install the Debian package " + *package +
                               ", or set up a language model in Settings ▸ General.");
    throw TranslationError("no Apertium package translates between these languages; set up a language model "
                           "in Settings ▸ General.");
}

} // namespace oskel
