#pragma once

// Caption texts translated by the on-device language model: chunks of texts sent as JSON data with their
// indices, each one guided request under a time limit, answers matched by index.

#include "Language/LocalModel.hpp"
#include "Language/ModelTimeout.hpp"
#include "Language/TranslationProvider.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace oskel {

// The client while the model is available, else nothing (read from the availability snapshot).
using ModelAccess = std::function<std::optional<LocalModel>()>;

struct ModelTranslatorOptions {
    std::size_t chunk = 40;
    std::chrono::seconds limit{60}; // per chunk
    ModelClock* clock = nullptr;    // the steady clock when none
};

class ModelTranslator : public TranslationProvider {
public:
    explicit ModelTranslator(ModelAccess access, ModelTranslatorOptions options = {});

    // The languages the model is asked to translate between.
    static const std::vector<std::string>& modelLanguages();
    static const GuidedType& answerType();
    // The instructions of one request; the texts never go into them.
    static std::string instructions(const std::string& from, const std::string& to);
    // The prompt of one chunk: a JSON array of {"id", "text"}, ids the global indices in decimal.
    static std::string prompt(const std::vector<std::string>& texts, std::size_t first, std::size_t count);

    std::vector<std::string> languages() override;
    bool hasPair(const std::string& from, const std::string& to) override;
    std::vector<std::string> translate(const std::vector<std::string>& texts, const std::string& from,
                                       const std::string& to, std::stop_token stop) override;

private:
    ModelAccess access_;
    ModelTranslatorOptions options_;
};

} // namespace oskel
