#include "Speech/SpeechWords.hpp"

#include "Speech/SpeechAudioFile.hpp"
#include "Speech/WhisperRecognizer.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace oskel::SpeechWords {

namespace fs = std::filesystem;

const char* Failure::what() const noexcept {
    switch (case_) {
    case Case::unsupported:
        return "Speech recognition isn't available for this language on this computer.";
    case Case::nothingHeard:
        return "No speech was heard in this recording.";
    }
    return "";
}

namespace {

constexpr std::string_view usEnglish = "en-US";

// The languages the model knows, by their codes in its vocabulary.
constexpr std::array<std::string_view, 99> modelLanguages = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};

// The model's code for a locale's language code, where it spells it otherwise.
std::string modelCode(std::string language) {
    if (language == "nb") return "no";
    if (language == "jv") return "jw";
    if (language == "iw") return "he";
    if (language == "in") return "id";
    return language;
}

// A locale identifier ("de_DE.UTF-8", "zh-Hans-CN", "en") as language and region in standard form
// ("de-DE", "zh-CN", "en") when the model knows its language.
std::optional<std::string> supportedEquivalent(std::string_view identifier) {
    identifier = identifier.substr(0, identifier.find_first_of(".@"));
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= identifier.size();) {
        const auto end = std::min(identifier.find_first_of("-_", at), identifier.size());
        parts.emplace_back(identifier.substr(at, end - at));
        at = end + 1;
    }
    std::string language = parts.empty() ? "" : parts[0];
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(modelLanguages.begin(), modelLanguages.end(), modelCode(language)) == modelLanguages.end())
        return std::nullopt;
    std::string result = language;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string region = parts[i];
        const bool letters = region.size() == 2 && std::all_of(region.begin(), region.end(), ::isalpha);
        const bool digits = region.size() == 3 && std::all_of(region.begin(), region.end(), ::isdigit);
        if (!letters && !digits) continue; // a script ("Hans") or variant
        std::transform(region.begin(), region.end(), region.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        result += "-" + region;
        break;
    }
    return result;
}

// Keeps the spoken fillers ("um", "uh") that the model otherwise leaves out: shown as earlier text, they
// make the decoder write what it hears, hesitations included.
constexpr std::string_view fillerPrompt =
    "Umm, let me think like, hmm... Okay, here's what I'm, like, thinking.";

// Removes the temporary file however the recognition ends.
struct RemoveFile {
    fs::path path;
    ~RemoveFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

} // namespace

std::optional<std::string> language(std::string_view localeIdentifier) {
    if (!whisper::modelArchive()) return std::nullopt;
    if (auto locale = supportedEquivalent(localeIdentifier)) return locale;
    return supportedEquivalent(usEnglish);
}

Transcript transcribe(std::span<const float> samples, std::string_view localeIdentifier, std::stop_token stop,
                      const std::function<void(double)>& progress) {
    const auto locale = language(localeIdentifier);
    const auto archive = whisper::modelArchive();
    if (!locale || !archive) throw Failure(Failure::Case::unsupported);
    checkCancelled(stop);
    RemoveFile file{SpeechAudioFile::write(samples)};

    std::vector<float> speech;
    {
        SpeechAudioFile::Reader reader(file.path);
        speech.resize(static_cast<std::size_t>(reader.frameCount()));
        std::size_t done = 0;
        while (done < speech.size()) {
            const std::size_t n = reader.read(std::span(speech).subspan(done));
            if (n == 0) break;
            done += n;
        }
        speech.resize(done);
    }
    checkCancelled(stop);
    whisper::Settings settings;
    settings.language = modelCode(locale->substr(0, locale->find('-')));
    if (settings.language == "en") settings.prompt = fillerPrompt;
    whisper::Recognizer recognizer(whisper::loadModel(*archive, stop), settings);
    auto words = recognizer.recognize(speech, stop, progress);
    checkCancelled(stop);
    if (words.empty()) throw Failure(Failure::Case::nothingHeard);
    return Transcript(std::move(words), *locale);
}

} // namespace oskel::SpeechWords
