#pragma once

// The recogniser under SpeechWords: PocketSphinx with Debian's US-English model, fed the 16 kHz speech
// file in chunks that end at quiet points.

#include "Transcript.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;

namespace oskel::speech {

inline constexpr int sampleRate = 16000;
inline constexpr std::size_t frameLength = 160; // the decoder's 10 ms frames

// Chunks are at most 20 s; a chunk that has to be cut is cut at the quietest 200 ms stretch after 8 s.
inline constexpr std::size_t maxChunk = 20 * sampleRate;
inline constexpr std::size_t minCut = 8 * sampleRate;
inline constexpr std::size_t quietStretchFrames = 20;

// A pause between two words at least this long ends a sentence with a full stop. Measured between the
// recognised words of the LibriVox clips of pocketsphinx-testdata read in book order: pauses inside a
// clause at most 0.15 s, at commas and colons 0.43 to 0.47 s, between sentences 0.53 s.
inline constexpr double sentencePause = 0.5;

// Where to end a chunk whose sound goes on after `window`: the frame boundary from minCut on whose
// surrounding stretch (all inside the window) is quietest, the latest of equally quiet ones.
// A window too short to search is taken whole.
std::size_t quietCut(std::span<const float> window);

// Splits a stream of 16 kHz samples into chunks, holding at most maxChunk samples at a time.
class ChunkStream {
public:
    // Fills the front of its argument and returns the count; 0 means the end.
    using Source = std::function<std::size_t(std::span<float>)>;

    explicit ChunkStream(Source source);

    // The next chunk (empty at the end); valid until the next call.
    std::span<const float> next();
    // The position of the last chunk's first sample in the stream.
    std::size_t offset() const { return offset_; }
    std::size_t capacity() const { return buffer_.capacity(); }

private:
    Source source_;
    std::vector<float> buffer_;
    std::size_t offset_ = 0;
    std::size_t taken_ = 0; // samples of the buffer handed out by the last call
    bool ended_ = false;
};

// Whether every sample of a chunk is zero at the decoder's 16-bit resolution: there is nothing to decode.
bool inaudible(std::span<const float> chunk);

// The word the decoder's token stands for, or none for fillers (<s>, </s>, <sil>, [NOISE] ...).
// Alternate pronunciations lose their "(2)".
std::optional<std::string> wordText(std::string_view token);

// Turns bare words into sentences: the first word and every word after a long pause start with a
// capital letter, the word before such a pause and the last word end with a full stop.
void punctuate(std::vector<TranscriptWord>& words, double pause = sentencePause);

// The model files: $OSKEL_SPEECH_MODEL_PATH when set, else Debian's pocketsphinx-en-us folder.
// None when they are not all there.
struct ModelFiles {
    std::filesystem::path acousticModel, languageModel, dictionary;
};
std::optional<ModelFiles> modelFiles();

// One PocketSphinx decoder, reused for every chunk of a recording.
class Decoder {
public:
    // Throws SpeechWords::Failure::unsupported when the model can't be loaded.
    explicit Decoder(const ModelFiles& model);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Recognises one chunk as one utterance; word times are offset by `offsetSeconds`. Decoder failures
    // are thrown as EngineError::couldNotStart.
    std::vector<TranscriptWord> decode(std::span<const float> chunk, double offsetSeconds);

private:
    cmd_ln_s* config_ = nullptr;
    ps_decoder_s* decoder_ = nullptr;
};

} // namespace oskel::speech
