#include "Speech/WhisperRecognizer.hpp"

#include "Speech/WhisperParts.hpp"
#include "Values/Cancellation.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <random>

namespace oskel::whisper {

namespace {

using parts::applyRules;
using parts::logSumExp;

// Drives the merged decoder: the whole prompt first with an empty cache, then one token per call with the
// cache of earlier calls.
class DecoderRun {
public:
    DecoderRun(const net::DynamicNetwork& graph, std::shared_ptr<const net::DynamicNetwork> shared,
               const net::Tensor& encoderOut, std::vector<std::string> extra = {})
        : graph_(graph), state_(std::move(shared)), encoderOut_(encoderOut), extra_(std::move(extra)) {
        inputs_.resize(graph.inputs().size());
        for (const auto& p : graph.inputs())
            if (p.name.starts_with("past_key_values.")) {
                pastNames_.push_back(p.name);
                presentNames_.push_back("present" + p.name.substr(std::string("past_key_values").size()));
            }
    }

    // The logits [tokens][vocabulary] of the call (of the positions in `rows` only, when given), and the
    // extra values asked for.
    net::Tensor step(std::span<const std::int64_t> tokens, std::vector<std::int64_t> rows = {}) {
        const bool cached = !past_.empty();
        set("input_ids", net::Tensor::int64s({1, static_cast<std::int64_t>(tokens.size())}, tokens));
        set("encoder_hidden_states", encoderOut_);
        const std::array<bool, 1> useCache = {cached};
        set("use_cache_branch", net::Tensor::booleans({1}, useCache));
        for (std::size_t k = 0; k < pastNames_.size(); ++k)
            set(pastNames_[k], cached ? past_[k] : net::Tensor(net::ElementType::float32, {1, 8, 0, 64}));
        std::vector<std::string> wanted = {"logits"};
        wanted.insert(wanted.end(), presentNames_.begin(), presentNames_.end());
        wanted.insert(wanted.end(), extra_.begin(), extra_.end());
        net::DynamicState::RowChoice choice;
        if (!rows.empty()) choice.emplace("logits", std::move(rows));
        auto out = state_.run(inputs_, wanted, choice);
        std::vector<net::Tensor> next;
        for (std::size_t k = 0; k < presentNames_.size(); ++k) {
            // The cached branch returns placeholders for the cross-attention cache: keep the first call's,
            // in half precision, since every step reads all of it (half the bytes, the same tokens).
            const bool crossCache = presentNames_[k].find(".encoder.") != std::string::npos;
            next.push_back(!crossCache ? out[1 + k] : cached ? past_[k] : out[1 + k].toFloat16());
        }
        past_ = std::move(next);
        extras.assign(out.begin() + 1 + static_cast<std::ptrdiff_t>(presentNames_.size()), out.end());
        return out[0];
    }

    std::vector<net::Tensor> extras;

private:
    void set(const std::string& name, net::Tensor t) {
        const auto index = graph_.inputIndex(name);
        if (!index) throw EngineError(EngineError::Case::couldNotStart);
        inputs_[*index] = std::move(t);
    }

    const net::DynamicNetwork& graph_;
    net::DynamicState state_;
    net::Tensor encoderOut_;
    std::vector<std::string> extra_;
    std::vector<net::Tensor> inputs_, past_;
    std::vector<std::string> pastNames_, presentNames_;
};

std::vector<std::string> alignmentLayers(const Vocabulary& vocabulary) {
    std::vector<std::string> layers;
    for (const auto& [layer, head] : vocabulary.alignmentHeads) {
        const std::string name = "cross_attentions." + std::to_string(layer);
        if (std::find(layers.begin(), layers.end(), name) == layers.end()) layers.push_back(name);
    }
    return layers;
}

std::size_t layerIndex(const std::vector<std::string>& layers, int layer) {
    const std::string name = "cross_attentions." + std::to_string(layer);
    return static_cast<std::size_t>(std::find(layers.begin(), layers.end(), name) - layers.begin());
}

} // namespace

Recognizer::Recognizer(std::shared_ptr<const Model> model, Settings settings)
    : model_(std::move(model)), settings_(std::move(settings)) {
    if (!settings_.prompt.empty()) promptTokens_ = model_->vocabulary.encode(" " + settings_.prompt);
}

namespace {

net::Tensor runEncoder(const Model& model, const std::vector<float>& features, std::stop_token stop = {}) {
    net::DynamicState state(model.encoder);
    const std::vector<std::string> wanted = {"last_hidden_state"};
    const std::vector<net::Tensor> in = {net::Tensor::floats({1, 80, 3000}, features)};
    try {
        return state.run(in, wanted, std::move(stop))[0];
    } catch (const net::Stopped&) {
        throw Cancelled{};
    } catch (const net::Error&) {
        throw EngineError(EngineError::Case::couldNotStart);
    }
}

} // namespace

net::Tensor Recognizer::encode(const std::vector<float>& features) const {
    return runEncoder(*model_, features);
}

net::Tensor Recognizer::encode(std::vector<float> features, std::stop_token stop) const {
    return runEncoder(*model_, features, std::move(stop));
}

Recognizer::Decoded Recognizer::decodeWindow(const net::Tensor& encoderOut, std::stop_token stop,
                                             double temperature) const {
    const auto& vocabulary = model_->vocabulary;
    std::vector<std::int64_t> prompt;
    if (!promptTokens_.empty()) {
        prompt.push_back(startOfPrevious);
        prompt.insert(prompt.end(), promptTokens_.begin(), promptTokens_.end());
    }
    const std::size_t sotIndex = prompt.size();
    prompt.push_back(startOfTranscript);
    prompt.push_back(vocabulary.languageToken(settings_.language).value_or(firstLanguage));
    prompt.push_back(transcribeTask);

    const auto layers = alignmentLayers(vocabulary);
    DecoderRun run(*model_->decoder, model_->decoder, encoderOut, layers);
    std::mt19937 random(12345);
    Decoded d;
    d.temperature = temperature;
    double sumLogProb = 0;
    std::vector<std::int64_t> feed = prompt;
    std::vector<float> row(static_cast<std::size_t>(vocabularySize));
    while (d.tokens.size() < settings_.maxTokens) {
        checkCancelled(stop);
        net::Tensor logits;
        try {
            // The prompt's logits are read at the start of the transcript and at its end only: a product
            // over the token table per position, the rest would be thrown away.
            logits = feed.size() > 1 ? run.step(feed, {static_cast<std::int64_t>(sotIndex),
                                                       static_cast<std::int64_t>(feed.size()) - 1})
                                     : run.step(feed);
        } catch (const net::Error&) {
            throw EngineError(EngineError::Case::couldNotStart);
        }
        // The alignment heads' attention of the position that chooses the next token.
        for (const auto& [layer, head] : vocabulary.alignmentHeads) {
            const auto& x = run.extras[layerIndex(layers, layer)];
            const auto t = static_cast<std::size_t>(x.shape()[2]);
            const float* from =
                x.data<float>() + (static_cast<std::size_t>(head) * t + t - 1) * encoderFrames;
            d.attention.insert(d.attention.end(), from, from + encoderFrames);
        }
        const float* all = logits.data<float>();
        if (feed.size() > 1) {
            // The prompt's first row of logits is the start of the transcript's.
            const std::span<const float> first(all, static_cast<std::size_t>(vocabularySize));
            d.noSpeechProbability = std::exp(double(first[noSpeech]) - logSumExp(first));
        }
        const float* last = all + (logits.shape()[1] - 1) * vocabularySize;
        std::copy_n(last, row.size(), row.begin());
        const double norm = applyRules(row, vocabulary.suppress, d.tokens);
        std::int64_t next = std::max_element(row.begin(), row.end()) - row.begin();
        if (temperature > 0) {
            std::vector<double> weights(row.size());
            const float top = row[static_cast<std::size_t>(next)];
            for (std::size_t i = 0; i < row.size(); ++i)
                weights[i] = std::exp((double(row[i]) - top) / temperature);
            next = std::discrete_distribution<std::int64_t>(weights.begin(), weights.end())(random);
        }
        const double logProb = double(row[static_cast<std::size_t>(next)]) - norm;
        sumLogProb += logProb;
        if (next == endOfText) {
            d.finished = true;
            break;
        }
        d.tokens.push_back(next);
        d.tokenLogProbs.push_back(logProb);
        feed = {next};
    }
    d.averageLogProb = sumLogProb / double(std::max<std::size_t>(d.tokens.size(), 1));
    d.compressionRatio = compressionRatio(detokenize(vocabulary, d.tokens));
    return d;
}

namespace {

constexpr double unlikelySpeech = 0.2;
constexpr double unlikelyText = -1.5;                          // mean token log-probability
constexpr std::size_t frameSamples = parts::levelFrameSamples; // 20 ms
constexpr std::size_t leadFrames = 10;  // quiet kept before speech that starts a window
constexpr std::size_t pauseFrames = 15; // a pause a window may end in
constexpr double minimumWindow = 10.0;  // seconds a window spans before it may end in a pause
constexpr double earlyEnd = 3.0;        // seconds of window left after the text that are decoded again
constexpr double clearSpeechDb = 12;    // loud level over background that makes pauses tellable

// Quiet 20 ms frames of 16 kHz samples: within 6 dB of the recording's background (the 10th-percentile
// frame of those not digitally silent) or 30 dB under its loud level (the 99th-percentile frame). Empty
// when speech and background are too close to tell pauses by level (steady noise, speech under loud noise).
std::vector<bool> quietFrames(std::span<const float> samples) {
    const auto levels = parts::frameLevels(samples);
    const std::size_t count = levels.energy.size();
    if (levels.silent) return std::vector<bool>(count, true);
    if (levels.loud < levels.background * std::pow(10.0, clearSpeechDb / 10)) return {};
    std::vector<bool> quiet(count);
    for (std::size_t f = 0; f < count; ++f)
        quiet[f] = levels.energy[f] < levels.quiet;
    return quiet;
}

// Letters per second of speech beyond which a segment's text cannot have been said in its sound: about twice
// a reader's pace (the LibriVox reader says some 16 letters per second of sound).
constexpr double mostLettersPerSecond = 32;
// The shortest a copy of a segment said again may be, against the first copy's sound.
constexpr double shortestCopy = 0.5;
// Letters per second of speech under which a segment leaves much of its sound unwritten: half a brisk
// reader's pace.
constexpr double fewestLettersPerSecond = 10;
// The speech a segment holds on each side of a pause it is parted at.
constexpr double leastSideSeconds = 1.0;

std::size_t lettersOf(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || (u >= 0xC0); // a character's first byte beyond ASCII
    }));
}

std::string plainKey(std::string_view text) {
    std::string key;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// The middle of a pause inside the first segment whose letters fill less than half of its voiced sound at a
// reader's pace (one copy of a sentence written over the sound of two), with a second of speech on both
// sides within the segment; none when every segment is filled or levels don't tell pauses.
std::optional<std::size_t> underfilledPause(const Vocabulary& vocabulary,
                                            const std::vector<std::int64_t>& tokens,
                                            const std::vector<bool>& voiced) {
    if (voiced.empty()) return std::nullopt;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] < firstTimestamp || i + 1 >= tokens.size() || tokens[i + 1] >= firstTimestamp) continue;
        std::size_t j = i + 1;
        while (j < tokens.size() && tokens[j] < firstTimestamp)
            ++j;
        if (j >= tokens.size()) break;
        const auto from = static_cast<std::size_t>(tokens[i] - firstTimestamp);
        const auto to = std::min(static_cast<std::size_t>(tokens[j] - firstTimestamp), voiced.size());
        const std::size_t letters =
            lettersOf(detokenize(vocabulary, std::span(tokens).subspan(i + 1, j - i - 1)));
        i = j;
        if (from >= to) continue;
        const auto sound =
            static_cast<std::size_t>(std::count(voiced.begin() + static_cast<std::ptrdiff_t>(from),
                                                voiced.begin() + static_cast<std::ptrdiff_t>(to), true));
        if (double(sound) * secondsPerFrame < 2 * leastSideSeconds ||
            double(letters) >= fewestLettersPerSecond * double(sound) * secondsPerFrame)
            continue;
        // The pause nearest the middle of the segment's sound.
        const auto side = static_cast<std::size_t>(leastSideSeconds / secondsPerFrame);
        std::optional<std::size_t> best;
        std::size_t before = 0, bestDistance = 0;
        for (std::size_t f = from; f < to;) {
            if (voiced[f]) {
                ++before, ++f;
                continue;
            }
            std::size_t g = f;
            while (g < to && !voiced[g])
                ++g;
            const std::size_t distance = before > sound / 2 ? before - sound / 2 : sound / 2 - before;
            if (g - f >= pauseFrames && before >= side && sound - before >= side &&
                (!best || distance < bestDistance))
                best = (f + g) / 2, bestDistance = distance;
            f = g;
        }
        if (best) return best;
    }
    return std::nullopt;
}

} // namespace

std::size_t Recognizer::heldBySound(const Decoded& d, const std::vector<bool>& voiced,
                                    std::size_t windowFrames) const {
    const auto& tokens = d.tokens;
    struct Copy {
        std::string key;
        double sound;
    };
    std::vector<Copy> said;
    std::size_t held = 0;
    for (std::size_t i = 0; i < tokens.size();) {
        if (tokens[i] < firstTimestamp) return held; // text without an opening timestamp
        std::size_t j = i + 1;
        while (j < tokens.size() && tokens[j] < firstTimestamp)
            ++j;
        if (j == i + 1) { // two timestamps in a row: the end of one segment and the start of the next
            held = j;
            i = j;
            continue;
        }
        // An unfinished segment (the token limit, or a loop that never closes it) spans at most the rest
        // of the window.
        const bool unfinished = j >= tokens.size();
        const std::string text = detokenize(model_->vocabulary, std::span(tokens).subspan(i + 1, j - i - 1));
        const std::size_t letters = lettersOf(text);
        const auto from = static_cast<std::size_t>(tokens[i] - firstTimestamp);
        const auto to = unfinished
                            ? windowFrames
                            : std::min(static_cast<std::size_t>(tokens[j] - firstTimestamp), windowFrames);
        if (letters > 0) {
            // Its sound: the voiced frames of its span where levels tell pauses, else the whole span.
            double sound = 0;
            for (std::size_t f = from; f < to; ++f)
                sound += voiced.empty() || (f < voiced.size() && voiced[f]) ? secondsPerFrame : 0;
            // Stalled timestamps, a span past the window's sound or text packed into too little of it.
            if (sound * mostLettersPerSecond < double(letters)) return held;
            // A copy said again has a sound of its own, about as long as the first copy's.
            const auto key = plainKey(text);
            const auto first =
                std::find_if(said.begin(), said.end(), [&](const Copy& c) { return c.key == key; });
            if (first != said.end() && sound < shortestCopy * first->sound) return held;
            if (first == said.end()) said.push_back({key, sound});
        }
        if (unfinished) return tokens.size();
        held = j + 1;
        i = j + 1;
        if (held < tokens.size() && tokens[held] >= firstTimestamp) i = held;
    }
    return held;
}

namespace {

// The words whose letters are all in the language's scripts.
void keepWrittenInScriptsOf(std::vector<TranscriptWord>& words, std::string_view language) {
    std::erase_if(words, [&](const TranscriptWord& w) { return !writtenInScriptsOf(w.text, language); });
}

} // namespace

std::vector<TranscriptWord> Recognizer::recognize(std::span<const float> samples, std::stop_token stop,
                                                  const std::function<void(double)>& progress) {
    static constexpr std::array<double, 6> temperatures = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
    const auto quiet = quietFrames(samples);
    auto isQuiet = [&](std::size_t f) { return f >= quiet.size() || quiet[f]; };
    std::vector<TranscriptWord> words;
    std::size_t seek = 0;
    // Less than a tenth of a second left holds no word.
    while (seek + sampleRate / 10 < samples.size()) {
        checkCancelled(stop);
        // Where pauses can be told, a window starts shortly before speech and ends in a pause: the decoder
        // loses its way on windows that open with seconds of noise or cut a word.
        std::size_t length = std::min(windowSamples, samples.size() - seek);
        if (!quiet.empty()) {
            std::size_t f = seek / frameSamples;
            while (f < quiet.size() && (isQuiet(f) || isQuiet(f + 1)))
                ++f;
            if (f >= quiet.size()) break; // only quiet left
            if (f > seek / frameSamples + leadFrames) seek = (f - leadFrames) * frameSamples;
            length = std::min(windowSamples, samples.size() - seek);
            if (seek + length < samples.size()) {
                // The last pause in the window after its first ten seconds: the window ends shortly before
                // the speech after it.
                const std::size_t first = seek / frameSamples, last = (seek + length) / frameSamples;
                std::size_t run = 0;
                for (std::size_t g = last; g > first + std::size_t(minimumWindow / secondsPerFrame); --g) {
                    run = isQuiet(g - 1) ? run + 1 : 0;
                    if (run >= pauseFrames) {
                        length = (g - 1 + leadFrames) * frameSamples - seek;
                        break;
                    }
                }
            }
        }
        Decoded d;
        bool silent = true;
        for (bool shortened = false;; shortened = true) {
            const auto window = samples.subspan(seek, length);
            const net::Tensor encoderOut = encode(logMel(window), stop);
            checkCancelled(stop);
            // The window's voiced frames, where levels tell pauses.
            std::vector<bool> voiced;
            if (!quiet.empty())
                for (std::size_t f = seek / frameSamples; f < (seek + length) / frameSamples; ++f)
                    voiced.push_back(!isQuiet(f));
            const std::size_t windowFrames = length / frameSamples;
            // Repeated text the window's sound does not hold (a decoder loop), text in a script the language
            // is not written in and unlikely text are decoded again at a higher temperature. When none
            // passes, the likeliest text that passes the sound and script checks stands; else what the sound
            // holds of the repeating text.
            std::optional<Decoded> best, partial;
            bool poor = true;
            for (double temperature : temperatures) {
                d = decodeWindow(encoderOut, stop, temperature);
                // Repetition alone is no fault: a sentence said again has a sound of its own for each copy.
                // Where levels don't tell speech (steady noise, hum), the model must find speech likely too.
                std::size_t held = d.tokens.size();
                if (d.compressionRatio > settings_.compressionThreshold)
                    held = quiet.empty() && d.noSpeechProbability > unlikelySpeech
                               ? 0
                               : heldBySound(d, voiced, windowFrames);
                const bool loops = held < d.tokens.size();
                const bool foreign =
                    !writtenInScriptsOf(detokenize(model_->vocabulary, d.tokens), settings_.language);
                poor = loops || foreign || d.averageLogProb < settings_.logProbThreshold;
                if (d.noSpeechProbability > settings_.noSpeechThreshold || !poor) break;
                if (!loops && !foreign && (!best || d.averageLogProb > best->averageLogProb)) best = d;
                if (loops && !foreign && held > 0 && (!partial || held > partial->tokens.size())) {
                    partial = d;
                    partial->tokens.resize(held);
                    partial->finished = false;
                }
            }
            if (poor && best)
                d = std::move(*best);
            else if (poor && partial)
                d = std::move(*partial);
            // No speech: the model says so and its text is unlikely. Repeating text of which the sound holds
            // nothing is no transcript either. Where the level never tells pauses from sound (steady noise,
            // hum), a window the model gives a fair chance of holding no speech and whose text stays far from
            // likely at every temperature is babble too; where it does, quiet stretches are never decoded,
            // and real speech under noise often decodes that poorly somewhere.
            const bool babble = poor && (!best || d.averageLogProb < unlikelyText) &&
                                d.noSpeechProbability > unlikelySpeech && quiet.empty();
            silent = (d.noSpeechProbability > settings_.noSpeechThreshold &&
                      d.averageLogProb < settings_.logProbThreshold) ||
                     (poor && !best && !partial && d.compressionRatio > settings_.compressionThreshold) ||
                     babble;
            // The decoder may write a sentence said twice once, over the sound of both: the window is
            // decoded again, once, ending in a pause inside that sound.
            if (silent || shortened) break;
            const auto pause = underfilledPause(model_->vocabulary, d.tokens, voiced);
            if (!pause) break;
            length = *pause * frameSamples;
        }
        std::size_t advance = length;
        if (!silent) {
            // Segments: a timestamp, text, a timestamp. The next window starts where the last complete
            // segment ends when the decoding stops inside a segment or at the token limit, or when the
            // model ends its text seconds before the window does.
            std::size_t keep = d.tokens.size();
            std::int64_t lastEnd = -1;
            for (std::size_t i = 1; i < d.tokens.size(); ++i)
                if (d.tokens[i] >= firstTimestamp && d.tokens[i - 1] < firstTimestamp)
                    lastEnd = static_cast<std::int64_t>(i);
            const std::size_t n = d.tokens.size();
            const bool complete =
                d.finished && n >= 2 && d.tokens[n - 1] >= firstTimestamp && d.tokens[n - 2] < firstTimestamp;
            if (lastEnd >= 0) {
                const auto endFrame =
                    static_cast<std::size_t>(d.tokens[static_cast<std::size_t>(lastEnd)] - firstTimestamp);
                const std::size_t end =
                    std::clamp<std::size_t>(endFrame * hopLength * 2, hopLength * 2, length);
                if (!complete || double(length - end) / sampleRate > earlyEnd) {
                    keep = static_cast<std::size_t>(lastEnd) + 1;
                    advance = end;
                }
            }
            std::vector<std::size_t> text;
            for (std::size_t i = 0; i < keep; ++i)
                if (d.tokens[i] < endOfText) text.push_back(i);
            auto found = timeWords(d, text, advance, double(seek) / sampleRate);
            keepWrittenInScriptsOf(found, settings_.language);
            // Cut at the token limit inside its first segment: the next window starts after its last word.
            if (!d.finished && lastEnd < 0 && !found.empty())
                advance = std::clamp<std::size_t>(
                    static_cast<std::size_t>((found.back().end - double(seek) / sampleRate) * sampleRate),
                    hopLength * 2, length);
            words.insert(words.end(), std::make_move_iterator(found.begin()),
                         std::make_move_iterator(found.end()));
        }
        seek += advance;
        if (progress) progress(std::min(1.0, double(seek) / double(samples.size())));
    }
    // Quiet to the end was not decoded.
    if (progress && seek < samples.size()) progress(1.0);
    snapToSound(words, samples);
    return words;
}

} // namespace oskel::whisper
