#pragma once

// Language codes as translators and transcripts write them ("spa", "es", "es-ES", "es_ES") read as one
// language: the minimal code (two letters where one exists), its name in a given locale, and the Debian
// package of Apertium that translates between two languages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// The minimal code of the language `code` starts with: a two-letter code when the language has one ("spa",
// "es-ES" → "es"), else the code as written ("hbs"), in lower case. Nothing when it does not start with a
// code of two or three letters.
std::optional<std::string> minimalLanguageCode(std::string_view code);

// The language's name in `displayLocale` (an ICU locale name; empty: the user's locale, which follows LANG
// and LC_*), or the code itself when there is none.
std::string languageName(const std::string& code, const std::string& displayLocale = {});

// A locale identifier ("en_US") in BCP 47 form ("en-US"), by ICU; "und" for an empty one.
std::string bcp47Tag(const std::string& localeIdentifier);

// Debian 12's Apertium package translating between the two languages (either way round), or nothing.
std::optional<std::string> apertiumPackageFor(const std::string& first, const std::string& second);

} // namespace oskel
