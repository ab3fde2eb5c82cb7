#pragma once

// Caption texts translated into another language on this computer: by Apertium when its pair is installed,
// otherwise by the on-device language model. Every call may block; callers run it off the GUI thread.

#include "Language/ModelTranslator.hpp"
#include "Language/TranslationProvider.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace oskel {

class CaptionTranslator {
public:
    // A language offered: its minimal code and its name in the user's language.
    struct Language {
        std::string code;
        std::string name;
        bool operator==(const Language&) const = default;
    };

    // Providers in the order they are asked. `displayLocale` names languages (an ICU locale name; empty:
    // the user's locale).
    explicit CaptionTranslator(std::vector<std::shared_ptr<TranslationProvider>> providers,
                               std::string displayLocale = {});
    // Apertium, then the language model while `model` gives a client.
    static CaptionTranslator standard(ModelAccess model);

    // Every provider's languages once (the first occurrence wins), sorted by name.
    std::vector<Language> supportedLanguages() const;

    // One text per input, in input order, by the first provider with the pair, each on one line with single
    // spaces (a translation that comes back empty keeps the source text). Throws TranslationError,
    // or Cancelled when `stop` is requested.
    std::vector<std::string> translate(const std::vector<std::string>& texts, const std::string& from,
                                       const std::string& to, std::stop_token stop) const;

    // Returns when a provider has the pair; otherwise throws TranslationError with what the user can do,
    // the sentence shown after "The languages couldn't be prepared: ".
    void prepare(const std::string& from, const std::string& to) const;

private:
    std::vector<std::shared_ptr<TranslationProvider>> providers_;
    std::string displayLocale_;
};

} // namespace oskel
