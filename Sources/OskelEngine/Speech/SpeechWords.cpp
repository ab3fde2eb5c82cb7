/*
 * Turns 48 kHz mono samples into a timed transcript with the Whisper recogniser. A locale
 * identifier is first reduced to a language the model knows, falling back to en-US. The samples
 * are then written to an unnamed temporary speech file and read back at 16 kHz, and a recogniser
 * loaded from the model archive decodes them. Both transcribe overloads resolve the locale and
 * archive before any audio work, throwing Failure::unsupported if either is missing, and check
 * cancellation between the costly steps. lengthLimit gives the audio loader the lesser of two
 * caps: what memory can hold and what the speech file can hold.
 */
#include "Speech/SpeechWords.hpp"

#include "Engines/RoadBudget.hpp"
#include "Speech/SpeechAudioFile.hpp"
#include "Speech/WhisperRecognizer.hpp"
#include "Values/Cancellation.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <limits>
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

// The fallback for language(): an identifier whose language the model lacks is transcribed as US
// English.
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
    // Only the lookup and the decoder's setting use the model's spelling; the returned locale
    // keeps the locale's own, so "nb_NO" gives "nb-NO" while the decoder is told "no".
    if (language == "nb") return "no";
    if (language == "jv") return "jw";
    if (language == "iw") return "he";
    if (language == "in") return "id";
    return language;
}

// A locale identifier ("de_DE.UTF-8", "zh-Hans-CN", "en") as language and region in standard form
// ("de-DE", "zh-CN", "en") when the model knows its language.
std::optional<std::string> supportedEquivalent(std::string_view identifier) {
    // Encoding and modifier go first: "de_DE.UTF-8" becomes "de_DE", and "sr_RS@latin" becomes
    // "sr_RS".
    identifier = identifier.substr(0, identifier.find_first_of(".@"));
    std::vector<std::string> parts;
    // Splits on "-" and "_"; the `<=` makes an empty identifier or a trailing separator still
    // yield an empty part, so "zh-Hans-CN" gives {"zh", "Hans", "CN"} and "" gives {""}.
    for (std::size_t at = 0; at <= identifier.size();) {
        const auto end = std::min(identifier.find_first_of("-_", at), identifier.size());
        parts.emplace_back(identifier.substr(at, end - at));
        at = end + 1;
    }
    std::string language = parts.empty() ? "" : parts[0];
    // Lower-cased so "EN_gb" still matches the model's "en"; an empty or unknown language ends at
    // the lookup below with no locale.
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(modelLanguages.begin(), modelLanguages.end(), modelCode(language)) == modelLanguages.end())
        return std::nullopt;
    std::string result = language;
    // Only the first later part that is two letters or three digits is kept, upper-cased:
    // "zh-Hans-CN" skips "Hans" and gives "zh-CN", "es_419" gives "es-419", and a bare "en" stays
    // "en".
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

} // namespace

AudioFileLoader::LengthLimit lengthLimit(std::optional<std::int64_t> available) {
    // Samples that fit are the memory above the fixed part divided by peakBytesPerSample (8
    // bytes). With 800,000,000 bytes above it, that is 100,000,000 samples, about 34.7 minutes at
    // 48 kHz. Memory at or under the fixed part gives 0, and an unknown amount gives no limit.
    const std::int64_t memory =
        available && *available > RoadBudget::fixedBytes
            ? static_cast<std::int64_t>(static_cast<double>(*available - RoadBudget::fixedBytes) /
                                        peakBytesPerSample)
        : available ? 0
                    : std::numeric_limits<std::int64_t>::max();
    // The speech file's frames are at 16 kHz, so three times as many 48 kHz samples fit in it.
    const auto file = static_cast<std::int64_t>(SpeechAudioFile::maxFrames * 3);
    // The tighter limit wins and carries its own refusal, so the message names the bound the
    // recording actually crosses.
    if (file < memory) {
        return {file, [file] {
                    throw EngineError::couldNotExport("That recording is too long to transcribe. Vantor can "
                                                      "transcribe up to " +
                                                      RoadBudget::lengthText(file) + ".");
                }};
    }
    return {memory,
            [memory] { throw EngineError::tooLongForMemory(RoadBudget::lengthText(memory), "transcribe"); }};
}

std::optional<std::string> language(std::string_view localeIdentifier) {
    if (!whisper::modelArchive()) return std::nullopt;
    if (auto locale = supportedEquivalent(localeIdentifier)) return locale;
    // A language the model lacks falls back to "en-US", which the same normalisation passes
    // unchanged.
    return supportedEquivalent(usEnglish);
}

namespace {

// The samples at 16 kHz, through the temporary speech file.
std::vector<float> speechOf(std::span<const float> samples) {
    SpeechAudioFile::Reader reader = SpeechAudioFile::writeUnnamed(samples);
    std::vector<float> speech(static_cast<std::size_t>(reader.frameCount()));
    std::size_t done = 0;
    while (done < speech.size()) {
        const std::size_t n = reader.read(std::span(speech).subspan(done));
        // The buffer is sized from the reader's stated frame count. A zero-length read ends the
        // loop early, and the resize drops any unfilled tail, so the recogniser sees only samples
        // actually read.
        if (n == 0) break;
        done += n;
    }
    speech.resize(done);
    return speech;
}

Transcript wordsOf(std::vector<float> speech, const std::string& locale, const fs::path& archive,
                   std::stop_token stop, const std::function<void(double)>& progress) {
    checkCancelled(stop);
    whisper::Settings settings;
    // The locale's language part in the model's spelling: "de-DE" gives "de", and "nb-NO" gives
    // "no".
    settings.language = modelCode(locale.substr(0, locale.find('-')));
    // The filler prompt is English, so only English decoding gets it.
    if (settings.language == "en") settings.prompt = fillerPrompt;
    whisper::Recognizer recognizer(whisper::loadModel(archive, stop), settings);
    auto words = recognizer.recognize(speech, stop, progress);
    checkCancelled(stop);
    // Checked after the cancellation check, so a stopped run reports Cancelled rather than
    // nothingHeard.
    if (words.empty()) throw Failure(Failure::Case::nothingHeard);
    return Transcript(std::move(words), locale);
}

} // namespace

Transcript transcribe(std::span<const float> samples, std::string_view localeIdentifier, std::stop_token stop,
                      const std::function<void(double)>& progress) {
    const auto locale = language(localeIdentifier);
    const auto archive = whisper::modelArchive();
    // language() already fails without the archive; the archive is fetched here as well because
    // its path is needed to load the model.
    if (!locale || !archive) throw Failure(Failure::Case::unsupported);
    checkCancelled(stop);
    return wordsOf(speechOf(samples), *locale, *archive, stop, progress);
}

Transcript transcribe(Samples samples, std::string_view localeIdentifier, std::stop_token stop,
                      const std::function<void(double)>& progress) {
    const auto locale = language(localeIdentifier);
    const auto archive = whisper::modelArchive();
    if (!locale || !archive) throw Failure(Failure::Case::unsupported);
    checkCancelled(stop);
    std::vector<float> speech = speechOf(sampleSpan(samples));
    samples.reset();
    return wordsOf(std::move(speech), *locale, *archive, stop, progress);
}

} // namespace oskel::SpeechWords
