#pragma once

// Caption texts translated by Apertium, Debian's rule-based translator with one package per language pair:
// the installed modes as `apertium -l` lists them, one process per batch in its HTML format, each text in
// an element carrying its index.

#include "Language/ProgramRun.hpp"
#include "Language/TranslationProvider.hpp"

#include <string>
#include <vector>

namespace oskel {

struct ApertiumMode {
    std::string name; // as listed: "eng-spa"
    std::string from; // minimal codes
    std::string to;
    bool operator==(const ApertiumMode&) const = default;
};

// The modes of `listing` that translate one language into another: two parts of two or three letters,
// without a variety suffix ("spa-eng_US") or further parts.
std::vector<ApertiumMode> parseApertiumModes(const std::string& listing);

// The standard input of one batch: each text HTML-escaped in <p id="N">…</p>, one a line.
std::string apertiumInput(const std::vector<std::string>& texts);
// `texts` with every answer of `output` put at its index (entities unescaped, edges trimmed).
std::vector<std::string> applyApertiumOutput(const std::vector<std::string>& texts,
                                             const std::string& output);

class ApertiumTranslator : public TranslationProvider {
public:
    // `program` empty: VANTOR_APERTIUM when set, else apertium from PATH.
    explicit ApertiumTranslator(std::string program = {}, ProgramLimits limits = {});

    // The installed modes; none when the program is missing or fails.
    std::vector<ApertiumMode> modes();

    std::vector<std::string> languages() override;
    bool hasPair(const std::string& from, const std::string& to) override;
    std::vector<std::string> translate(const std::vector<std::string>& texts, const std::string& from,
                                       const std::string& to, std::stop_token stop) override;

private:
    std::string program_;
    ProgramLimits limits_;
};

} // namespace oskel
