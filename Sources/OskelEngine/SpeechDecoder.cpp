/*
 * Cuts a 16 kHz sample stream into chunks that end at quiet points, decodes each chunk with one
 * reused PocketSphinx decoder, and turns its segments into timed, punctuated words. ChunkStream
 * pulls from its source until it holds maxChunk samples or the source ends, then hands out a
 * prefix chosen by quietCut. The next call drops that prefix and advances offset. Decoder::decode
 * scales a chunk to 16-bit PCM, recognises it as one utterance and keeps only real words, shifting
 * their times by the chunk's position; punctuate then works on the collected words.
 */
#include "SpeechDecoder.hpp"

#include "EngineError.hpp"
#include "SpeechWords.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace oskel::speech {

namespace fs = std::filesystem;

std::size_t quietCut(std::span<const float> window) {
    // The search needs minCut plus one whole stretch, 128000 + 20 × 160 = 131200 samples; a
    // shorter window is returned whole.
    if (window.size() < minCut + quietStretchFrames * frameLength) return window.size();
    const std::size_t frames = window.size() / frameLength;
    std::vector<double> energy(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::size_t i = f * frameLength; i < (f + 1) * frameLength; ++i)
            sum += double(window[i]) * window[i];
        energy[f] = sum;
    }
    // A cut at frame boundary b is judged by the stretch of frames around it, all of them known.
    const std::size_t half = quietStretchFrames / 2;
    const std::size_t first = minCut / frameLength;
    // The stretch for boundary b covers frames b−10 to b+9. For a full 320000-sample window there
    // are 2000 frames, so b runs from 800 to 1990 and the last stretch ends at frame 1999.
    const std::size_t last = frames - half;
    std::size_t best = first;
    double bestEnergy = INFINITY;
    for (std::size_t b = first; b <= last; ++b) {
        double stretch = 0; // summed afresh: a running sum would leave rounding residue after loud frames
        for (std::size_t f = b - half; f < b + half; ++f)
            stretch += energy[f];
        // Using <= lets a later boundary win a tie, which gives the latest of equally quiet cuts.
        if (stretch <= bestEnergy) {
            bestEnergy = stretch;
            best = b;
        }
    }
    return best * frameLength;
}

ChunkStream::ChunkStream(Source source) : source_(std::move(source)) {
    buffer_.reserve(maxChunk);
}

std::span<const float> ChunkStream::next() {
    // Dropping the prefix handed out last time is what makes the previously returned span invalid;
    // offset_ adds up every sample dropped this way.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(taken_));
    offset_ += taken_;
    taken_ = 0;
    while (!ended_ && buffer_.size() < maxChunk) {
        const std::size_t have = buffer_.size();
        // The buffer is grown so the source writes into its free tail, then shrunk to what it
        // actually filled.
        buffer_.resize(maxChunk);
        const std::size_t got = source_(std::span(buffer_).subspan(have));
        buffer_.resize(have + got);
        if (got == 0) ended_ = true;
    }
    // A full buffer with more to come is cut at a quiet point; the rest goes whole.
    taken_ = ended_ ? buffer_.size() : quietCut(buffer_);
    return std::span<const float>(buffer_).first(taken_);
}

bool inaudible(std::span<const float> chunk) {
    // Below half a 16-bit step, lround in decode gives 0; exactly half rounds away from zero, so
    // the comparison is strict.
    return std::all_of(chunk.begin(), chunk.end(), [](float x) { return std::abs(x) < 0.5f / 32767.0f; });
}

std::optional<std::string> wordText(std::string_view token) {
    if (token.empty() || token.front() == '<' || token.front() == '[' || token.front() == '+')
        return std::nullopt;
    // "read(2)" becomes "read". open > 0 keeps "(2)" from being stripped to nothing, and open + 2
    // < size requires at least one digit.
    if (token.back() == ')') {
        const auto open = token.rfind('(');
        if (open != std::string_view::npos && open > 0 && open + 2 < token.size() &&
            std::all_of(token.begin() + open + 1, token.end() - 1,
                        [](char c) { return c >= '0' && c <= '9'; }))
            token = token.substr(0, open);
    }
    return std::string(token);
}

void punctuate(std::vector<TranscriptWord>& words, double pause) {
    bool sentenceStart = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
        auto& text = words[i].text;
        if (sentenceStart) {
            // The first letter is capitalised, so a leading digit or quote is passed over.
            auto letter =
                std::find_if(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c); });
            if (letter != text.end())
                *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(*letter)));
        }
        const bool last = i + 1 == words.size();
        // With the default pause of 0.5, a word ending at 3.2 s followed by one starting at 3.8 s
        // gives a 0.6 s gap: a full stop here and a capital on the next word.
        sentenceStart = last || words[i + 1].start - words[i].end >= pause;
        if (sentenceStart && !text.empty() && text.back() != '.') text += '.';
    }
}

std::optional<ModelFiles> modelFiles() {
    fs::path folder;
    if (const char* path = std::getenv("OSKEL_SPEECH_MODEL_PATH"))
        folder = path;
    else
        folder = fs::path(OSKEL_POCKETSPHINX_MODELDIR) / "en-us";
    ModelFiles files{folder / "en-us", folder / "en-us.lm.bin", folder / "cmudict-en-us.dict"};
    std::error_code ec;
    // The error_code overloads report a missing or unreadable file as false instead of throwing.
    if (!fs::is_regular_file(files.acousticModel / "mdef", ec) ||
        !fs::is_regular_file(files.languageModel, ec) || !fs::is_regular_file(files.dictionary, ec))
        return std::nullopt;
    return files;
}

Decoder::Decoder(const ModelFiles& model) {
    // Its logging is process-wide and chatty; silence it once.
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    // Built-in silence removal shifts the times of everything after a pause: chunks are cut here instead.
    config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-lm",
                          model.languageModel.c_str(), "-dict", model.dictionary.c_str(), "-remove_silence",
                          "no", "-samprate", "16000", nullptr);
    if (config_) decoder_ = ps_init(config_);
    if (!decoder_) {
        // The destructor does not run when the constructor throws, so the parsed configuration is
        // freed here.
        if (config_) cmd_ln_free_r(config_);
        throw SpeechWords::Failure(SpeechWords::Failure::Case::unsupported);
    }
}

Decoder::~Decoder() {
    ps_free(decoder_);
    cmd_ln_free_r(config_);
}

std::vector<TranscriptWord> Decoder::decode(std::span<const float> chunk, double offsetSeconds) {
    std::vector<std::int16_t> pcm(chunk.size());
    std::transform(chunk.begin(), chunk.end(), pcm.begin(), [](float x) {
        // The negated test also catches NaN, which becomes silence; other out-of-range values are
        // clipped to ±1, that is ±32767.
        if (!(std::abs(x) < 1.0f)) x = std::isnan(x) ? 0.0f : std::copysign(1.0f, x);
        return static_cast<std::int16_t>(std::lround(x * 32767.0f));
    });
    std::vector<TranscriptWord> words;
    if (std::all_of(pcm.begin(), pcm.end(), [](std::int16_t s) { return s == 0; }))
        return words; // nothing to hear

    // The whole chunk at once: the decoder then normalises it over its own length, which recognises
    // markedly better than feeding it piecemeal with running estimates.
    if (ps_start_utt(decoder_) < 0) throw EngineError::couldNotStart();
    // ps_end_utt is still called when processing failed, so the decoder leaves the utterance
    // before the throw.
    const bool processed = ps_process_raw(decoder_, pcm.data(), pcm.size(), FALSE, TRUE) >= 0;
    if (ps_end_utt(decoder_) < 0 || !processed) throw EngineError::couldNotStart();

    logmath_t* logmath = ps_get_logmath(decoder_);
    for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
        auto text = wordText(ps_seg_word(seg));
        if (!text) continue;
        int startFrame = 0, endFrame = 0; // the end frame is the word's last
        ps_seg_frames(seg, &startFrame, &endFrame);
        int32 acoustic = 0, language = 0, backoff = 0;
        // The segment's log posterior is in the decoder's log base; it is converted to a
        // probability and clamped to [0, 1].
        const double posterior = logmath_exp(logmath, ps_seg_prob(seg, &acoustic, &language, &backoff));
        const double frameSeconds = double(frameLength) / sampleRate;
        // Frames 100 to 149 at an offset of 20 s give 21.00 s to 21.50 s, because the end frame is
        // inclusive.
        words.emplace_back(std::move(*text), offsetSeconds + startFrame * frameSeconds,
                           offsetSeconds + (endFrame + 1) * frameSeconds, std::clamp(posterior, 0.0, 1.0));
    }
    return words;
}

} // namespace oskel::speech
