/*
 * Turns mono samples into a timed, punctuated transcript. It picks a recognition locale and writes
 * the samples to a temporary speech file, which is removed on every exit. It then reads the file
 * back in chunks, skips the inaudible ones and feeds the rest to a single decoder that is created
 * only when the first audible chunk appears. Problems are reported as Failure with a case, which
 * what() turns into the sentence shown to the user.
 */
#include "SpeechWords.hpp"

#include "Cancellation.hpp"
#include "SpeechAudioFile.hpp"
#include "SpeechDecoder.hpp"

#include <algorithm>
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
    // Reached only if case_ holds a value outside the enum's two cases.
    return "";
}

namespace {

constexpr std::string_view usEnglish = "en-US";

// The one recognition locale equivalent to a locale: English in any region reads as US English.
std::optional<std::string> supportedEquivalent(std::string_view localeIdentifier) {
    // When there is no separator, find returns npos and substr keeps the whole identifier, so both
    // "EN" and "en_GB" give "en".
    const auto end = localeIdentifier.find_first_of("-_@.");
    std::string language(localeIdentifier.substr(0, end));
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Every other language, such as "fr-FR", gives nullopt here.
    if (language == "en") return std::string(usEnglish);
    return std::nullopt;
}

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
    // Without model files no locale is usable, English included.
    if (!speech::modelFiles()) return std::nullopt;
    if (auto locale = supportedEquivalent(localeIdentifier)) return locale;
    // A language other than English falls back to US English, so "de-DE" also yields "en-US".
    return supportedEquivalent(usEnglish);
}

Transcript transcribe(std::span<const float> samples, std::string_view localeIdentifier,
                      std::stop_token stop) {
    const auto locale = language(localeIdentifier);
    if (!locale) throw Failure(Failure::Case::unsupported);
    // The file is removed by RemoveFile's destructor, including while an exception unwinds. A
    // failed removal is ignored.
    RemoveFile file{SpeechAudioFile::write(samples)};

    SpeechAudioFile::Reader reader(file.path);
    // The lambda captures reader by reference. reader is declared first, so it outlives chunks.
    speech::ChunkStream chunks([&](std::span<float> into) { return reader.read(into); });
    // One decoder (about 100 MB) for all chunks, made only once there is something to hear.
    std::optional<speech::Decoder> decoder;
    std::vector<TranscriptWord> words;
    // An empty chunk ends the stream.
    for (auto chunk = chunks.next(); !chunk.empty(); chunk = chunks.next()) {
        checkCancelled(stop);
        if (speech::inaudible(chunk)) continue;
        if (!decoder) {
            // The model is checked again because the files can disappear between language() and
            // this point.
            const auto model = speech::modelFiles();
            if (!model) throw Failure(Failure::Case::unsupported);
            decoder.emplace(*model);
            // Building the decoder is costly, so a stop requested meanwhile is honoured before any
            // decoding starts.
            checkCancelled(stop);
        }
        // The chunk's offset is divided by speech::sampleRate to get the chunk's start in seconds,
        // and the decoder uses it to time its words.
        auto found = decoder->decode(chunk, double(chunks.offset()) / speech::sampleRate);
        words.insert(words.end(), std::make_move_iterator(found.begin()),
                     std::make_move_iterator(found.end()));
    }
    checkCancelled(stop);
    // Raised when every chunk was inaudible or the decoder found no words.
    if (words.empty()) throw Failure(Failure::Case::nothingHeard);
    speech::punctuate(words);
    return Transcript(std::move(words), *locale);
}

} // namespace oskel::SpeechWords
