#include "Speech/WhisperRecognizer.hpp"

#include "Speech/WhisperParts.hpp"
#include "Values/Cancellation.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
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

net::Tensor runEncoder(const Model& model, const std::vector<float>& features, std::stop_token stop = {},
                       std::size_t frames = melFrames) {
    net::DynamicState state(model.encoder);
    const std::vector<std::string> wanted = {"last_hidden_state"};
    frames = std::clamp<std::size_t>(frames + frames % 2, 2, melFrames);
    std::vector<net::Tensor> in;
    if (frames == melFrames) {
        in = {net::Tensor::floats({1, 80, 3000}, features)};
    } else {
        // The first frames of each mel row, and as many of the positions as the encoder makes of them.
        std::vector<float> cut(melBins * frames);
        for (std::size_t m = 0; m < melBins; ++m)
            std::copy_n(features.begin() + static_cast<std::ptrdiff_t>(m * melFrames), frames,
                        cut.begin() + static_cast<std::ptrdiff_t>(m * frames));
        in = {net::Tensor::floats({1, 80, static_cast<std::int64_t>(frames)}, cut)};
        const auto positions = model.encoder->constant("embed_positions.weight");
        if (!positions || positions->shape().size() != 2 ||
            positions->shape()[0] != std::int64_t(encoderFrames))
            throw EngineError(EngineError::Case::couldNotStart);
        const auto width = static_cast<std::size_t>(positions->shape()[1]);
        state.replaceConstant(
            "embed_positions.weight",
            net::Tensor::floats({static_cast<std::int64_t>(frames / 2), positions->shape()[1]},
                                positions->floatSpan().first(frames / 2 * width)));
    }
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

net::Tensor Recognizer::encode(std::vector<float> features, std::stop_token stop, std::size_t frames) const {
    return runEncoder(*model_, features, std::move(stop), frames);
}

namespace {

constexpr double unlikelySpeech = 0.2;
constexpr double unlikelyText = -1.5;                          // mean token log-probability
constexpr std::size_t frameSamples = parts::levelFrameSamples; // 20 ms
constexpr std::size_t leadFrames = 10;         // quiet kept before speech that starts a window
constexpr std::size_t pauseFrames = 15;        // a pause a window may end in
constexpr std::size_t stretchPauseFrames = 25; // a pause between sentences, which parts stretches of speech
constexpr double minimumWindow = 10.0;         // seconds a window spans before it may end in a pause
constexpr double earlyEnd = 3.0;               // seconds of window left after the text that are decoded again
constexpr double clearSpeechDb = 12;           // loud level over background that makes pauses tellable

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
// Letters per second of speech under which text leaves much of the speech it spans unwritten: half a brisk
// reader's pace.
constexpr double fewestLettersPerSecond = 10;
// The least speech, in seconds, that a stretch the text leaves unwritten is decoded again for.
constexpr double leastUnwrittenSeconds = 1.0;
constexpr auto leastUnwrittenFrames = static_cast<std::size_t>(leastUnwrittenSeconds / secondsPerFrame);
// Mel frames of quiet encoded after a stretch decoded on its own.
constexpr std::size_t contextQuietFrames = 100;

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

// Spreads `count` letters evenly over the voiced frames of [from, to), adding them to `letters`.
void spreadOverVoiced(std::vector<double>& letters, const std::vector<bool>& voiced, std::size_t from,
                      std::size_t to, double count) {
    to = std::min(to, voiced.size());
    if (from >= to) return;
    const auto sound = std::count(voiced.begin() + static_cast<std::ptrdiff_t>(from),
                                  voiced.begin() + static_cast<std::ptrdiff_t>(to), true);
    for (std::size_t f = from; f < to && sound > 0; ++f)
        letters[f] += voiced[f] ? count / double(sound) : 0;
}

// The stretches of speech of a window's 20 ms frames: voiced frames [from, to) between pauses of half a
// second.
std::vector<std::pair<std::size_t, std::size_t>> voicedRuns(const std::vector<bool>& voiced) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t f = 0; f < voiced.size();) {
        if (!voiced[f]) {
            ++f;
            continue;
        }
        std::size_t to = f + 1;
        for (std::size_t g = f; g < voiced.size();) {
            if (voiced[g]) {
                to = ++g;
                continue;
            }
            std::size_t q = g;
            while (q < voiced.size() && !voiced[q])
                ++q;
            if (q - g >= stretchPauseFrames || q >= voiced.size()) break;
            g = q;
        }
        runs.emplace_back(f, to);
        f = to;
    }
    return runs;
}

// Where a window's segments may close and open, so that each stretch of speech gets text of its own: the
// decoder, given takes of one line, tends to write the line once over the sound of several takes, or to open
// its next segment past them.
class SpeechCover {
public:
    explicit SpeechCover(const std::vector<bool>& voiced)
        : sound_(voiced.size() + 1), runs_(voicedRuns(voiced)) {
        for (std::size_t f = 0; f < voiced.size(); ++f)
            sound_[f + 1] = sound_[f] + (voiced[f] ? 1 : 0);
    }
    bool empty() const { return runs_.empty(); }

    // Seconds of speech in frames [from, to).
    double seconds(std::size_t from, std::size_t to) const {
        to = std::min(to, sound_.size() - 1);
        return from < to ? double(sound_[to] - sound_[from]) * secondsPerFrame : 0.0;
    }
    // How many stretches of speech frames [from, to) reach into.
    std::size_t runsBetween(std::size_t from, std::size_t to) const {
        return static_cast<std::size_t>(std::count_if(runs_.begin(), runs_.end(), [&](const auto& run) {
            return run.first < to && run.second > from;
        }));
    }
    // Whether frame `t` is speech short of the last moments of its stretch: no place for a segment to end.
    bool inSpeech(std::size_t t) const {
        return std::any_of(runs_.begin(), runs_.end(),
                           [&](const auto& run) { return run.first < t && t + leadFrames < run.second; });
    }

    // Clears the closing timestamps of a segment opened at frame `open`, its text `letters` long so far,
    // that would take it over a later stretch of speech: from that stretch on, when its text is too short
    // for the speech up to that stretch's end. A text that has just ended a sentence with letters enough
    // for the segment's first stretch, another stretch of speech after it, ends the segment there: the
    // decoder otherwise writes takes one after another in one segment, whose words can't be timed take by
    // take. True when it cleared any.
    bool clearClosings(std::span<float> row, std::size_t open, std::size_t letters, bool sentenceEnds) const {
        bool first = true, cleared = false;
        for (auto run = runs_.begin(); run != runs_.end(); ++run) {
            const auto [from, to] = *run;
            if (to <= open) continue;
            const bool covered = double(letters) >= fewestLettersPerSecond * seconds(open, to);
            if (std::exchange(first, false)) {
                if (sentenceEnds && covered && std::any_of(run + 1, runs_.end(), [&](const auto& next) {
                        return sound_[next.second] - sound_[next.first] >= leastUnwrittenFrames;
                    }))
                    clearText(row), cleared = true;
                continue;
            }
            if (covered) continue;
            clearTimes(row, from + 1);
            return true;
        }
        return cleared;
    }
    // Clears the opening timestamps, after a segment closed at frame `close`, that would skip the next
    // stretch of a second of speech or more. True when it cleared any.
    bool clearOpenings(std::span<float> row, std::size_t close) const {
        for (const auto& [from, to] : runs_) {
            if (from < close || sound_[to] - sound_[from] < leastUnwrittenFrames) continue;
            clearTimes(row, from + leadFrames);
            return true;
        }
        return false;
    }

private:
    static void clearText(std::span<float> row) {
        std::fill(row.begin(), row.begin() + firstTimestamp, -std::numeric_limits<float>::infinity());
    }
    static void clearTimes(std::span<float> row, std::size_t fromFrame) {
        for (std::size_t t = static_cast<std::size_t>(firstTimestamp) + fromFrame;
             t < static_cast<std::size_t>(vocabularySize); ++t)
            row[t] = -std::numeric_limits<float>::infinity();
    }
    std::vector<std::size_t> sound_; // voiced frames before each frame
    std::vector<std::pair<std::size_t, std::size_t>> runs_;
};

} // namespace

Recognizer::Decoded Recognizer::decodeWindow(const net::Tensor& encoderOut, std::stop_token stop,
                                             double temperature, const std::vector<bool>& voiced) const {
    const SpeechCover cover(voiced);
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
    const auto frames = static_cast<std::size_t>(encoderOut.shape().at(1));
    std::mt19937 random(12345);
    Decoded d;
    d.temperature = temperature;
    d.frames = frames;
    double sumLogProb = 0;
    std::vector<std::int64_t> feed = prompt;
    std::vector<float> row(static_cast<std::size_t>(vocabularySize)), free;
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
            const float* from = x.data<float>() + (static_cast<std::size_t>(head) * t + t - 1) * frames;
            d.attention.insert(d.attention.end(), from, from + frames);
        }
        const float* all = logits.data<float>();
        if (feed.size() > 1) {
            // The prompt's first row of logits is the start of the transcript's.
            const std::span<const float> first(all, static_cast<std::size_t>(vocabularySize));
            d.noSpeechProbability = std::exp(double(first[noSpeech]) - logSumExp(first));
        }
        const float* last = all + (logits.shape()[1] - 1) * vocabularySize;
        std::copy_n(last, row.size(), row.begin());
        // An encoding of less than 30 s has no times past its end.
        std::fill(row.begin() + firstTimestamp + static_cast<std::ptrdiff_t>(frames) + 1, row.end(),
                  -std::numeric_limits<float>::infinity());
        std::optional<std::int64_t> modelsChoice; // where the cover cleared timestamps: the choice without it
        if (!cover.empty() && !d.tokens.empty()) {
            free.assign(row.begin(), row.end());
            std::size_t open = d.tokens.size();
            while (open > 0 && d.tokens[open - 1] < firstTimestamp)
                --open;
            const std::size_t n = d.tokens.size();
            bool cleared = false;
            if (open > 0 && open < n) { // inside a segment
                const auto said = detokenize(vocabulary, std::span(d.tokens).subspan(open));
                const auto end = said.find_last_not_of(" \"'");
                cleared = cover.clearClosings(
                    row, static_cast<std::size_t>(d.tokens[open - 1] - firstTimestamp), lettersOf(said),
                    end != std::string::npos &&
                        std::string_view(".?!").find(said[end]) != std::string_view::npos);
            } else if (n >= 2 && d.tokens[n - 1] >= firstTimestamp && d.tokens[n - 2] < firstTimestamp)
                cleared =
                    cover.clearOpenings(row, static_cast<std::size_t>(d.tokens[n - 1] - firstTimestamp));
            if (cleared) {
                applyRules(free, vocabulary.suppress, d.tokens);
                modelsChoice = std::max_element(free.begin(), free.end()) - free.begin();
            }
        }
        const double norm = applyRules(row, vocabulary.suppress, d.tokens);
        std::int64_t next = std::max_element(row.begin(), row.end()) - row.begin();
        if (modelsChoice && *modelsChoice != next) d.steered.push_back(d.tokens.size());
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

std::vector<Recognizer::Stretch> Recognizer::speechStretches(std::span<const std::int64_t> tokens,
                                                             const std::vector<bool>& voiced,
                                                             std::size_t endFrame) const {
    // Letters per voiced frame: each complete segment's letters spread over the voiced frames of its span.
    std::vector<double> letters(voiced.size(), 0.0);
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] < firstTimestamp || tokens[i + 1] >= firstTimestamp) continue;
        std::size_t j = i + 1;
        while (j < tokens.size() && tokens[j] < firstTimestamp)
            ++j;
        if (j >= tokens.size()) break;
        spreadOverVoiced(letters, voiced, static_cast<std::size_t>(tokens[i] - firstTimestamp),
                         static_cast<std::size_t>(tokens[j] - firstTimestamp),
                         double(lettersOf(detokenize(model_->vocabulary, tokens.subspan(i + 1, j - i - 1)))));
        i = j - 1; // a closing timestamp may open the next segment too
    }
    std::vector<Stretch> stretches;
    for (const auto& [from, to] : voicedRuns(voiced)) {
        // Speech from the window's text end on is the next window's, and speech cut by the window's end
        // can't be judged.
        if (from >= endFrame || to >= voiced.size()) break;
        double sound = 0, said = 0;
        for (std::size_t f = from; f < to; ++f)
            sound += voiced[f] ? secondsPerFrame : 0, said += letters[f];
        stretches.push_back({from, to,
                             sound < leastUnwrittenSeconds           ? Stretch::Kind::brief
                             : said < fewestLettersPerSecond * sound ? Stretch::Kind::unwritten
                                                                     : Stretch::Kind::written});
    }
    return stretches;
}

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

namespace {

// The mean of a window's features [80][3000] over the 10 ms frames of the voiced 20 ms frames of [from, to).
std::vector<double> meanSpectrum(const std::vector<float>& features, const std::vector<bool>& voiced,
                                 std::size_t from, std::size_t to) {
    std::vector<double> mean(melBins, 0.0);
    std::size_t count = 0;
    for (std::size_t f = from; f < std::min(to, voiced.size()); ++f) {
        if (!voiced[f] || 2 * f + 1 >= melFrames) continue;
        for (std::size_t b = 0; b < melBins; ++b)
            mean[b] += double(features[b * melFrames + 2 * f]) + features[b * melFrames + 2 * f + 1];
        count += 2;
    }
    for (auto& m : mean)
        m /= double(std::max<std::size_t>(count, 1));
    return mean;
}

// The root-mean-square difference of two mean spectra, in the features' scale (a quarter of a power of ten).
double spectrumDistance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        sum += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(sum / double(a.size()));
}

// Takes of one line, and other sentences of the same voice, have mean spectra within some 0.25 of each other;
// a line's text over music, noise or a tone lies 0.5 or more from the take it copies.
constexpr double unlikeTakes = 0.4;

} // namespace

bool Recognizer::steeredWell(const Decoded& d, const std::vector<bool>& voiced, std::size_t windowFrames,
                             const std::vector<float>& features) const {
    // A segment steered to close in the middle of speech, or text packed into too little sound, is text of
    // speech further on.
    const SpeechCover cover(voiced);
    for (std::size_t i : d.steered)
        if (i > 0 && d.tokens[i] >= firstTimestamp && d.tokens[i - 1] < firstTimestamp &&
            cover.inSpeech(static_cast<std::size_t>(d.tokens[i] - firstTimestamp)))
            return false;
    // A segment whose text is far too short for its sound, or a copy of an earlier segment's text whose
    // sound is unlike that segment's: a stretch written with another's text (a sound the levels take for
    // speech, music or a tone say, given a copy of the sentence beside it). One segment that says a sentence
    // again over several stretches of speech: its words can't be timed take by take.
    std::vector<std::pair<std::string, std::vector<double>>> said;
    for (std::size_t i = 0; i < d.tokens.size(); ++i) {
        if (d.tokens[i] < firstTimestamp) continue;
        std::size_t j = i + 1;
        while (j < d.tokens.size() && d.tokens[j] < firstTimestamp)
            ++j;
        if (j == i + 1 || j >= d.tokens.size()) continue;
        const auto from = static_cast<std::size_t>(d.tokens[i] - firstTimestamp),
                   to = static_cast<std::size_t>(d.tokens[j] - firstTimestamp);
        const auto text = detokenize(model_->vocabulary, std::span(d.tokens).subspan(i + 1, j - i - 1));
        const double sound = cover.seconds(from, to);
        if (sound >= leastUnwrittenSeconds && double(lettersOf(text)) < fewestLettersPerSecond * sound)
            return false;
        if (auto key = plainKey(text); !key.empty() && sound > 0) {
            auto spectrum = meanSpectrum(features, voiced, from, to);
            const auto first =
                std::find_if(said.begin(), said.end(), [&](const auto& s) { return s.first == key; });
            if (first != said.end() && spectrumDistance(first->second, spectrum) > unlikeTakes) return false;
            if (first == said.end()) said.emplace_back(std::move(key), std::move(spectrum));
        }
        if (cover.runsBetween(from, to) > 1) {
            std::vector<std::string> sentences;
            std::string sentence;
            for (char c : text) {
                sentence += c;
                if (c != '.' && c != '?' && c != '!') continue;
                if (auto key = plainKey(sentence); !key.empty()) sentences.push_back(std::move(key));
                sentence.clear();
            }
            std::sort(sentences.begin(), sentences.end());
            if (std::adjacent_find(sentences.begin(), sentences.end()) != sentences.end()) return false;
        }
        i = j - 1;
    }
    return heldBySound(d, voiced, windowFrames) == d.tokens.size();
}

struct Recognizer::Pass {
    Decoded d;
    bool silent = true;
    std::vector<bool> voiced; // the span's 20 ms frames that are speech, where levels tell pauses
};

Recognizer::Pass Recognizer::decodeSpan(std::span<const float> samples, std::size_t seek, std::size_t length,
                                        const std::vector<bool>& quiet, std::stop_token stop,
                                        std::size_t context) const {
    static constexpr std::array<double, 6> temperatures = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
    Pass pass;
    auto& d = pass.d;
    const auto features = logMel(samples.subspan(seek, length));
    const net::Tensor encoderOut = encode(features, stop, context);
    checkCancelled(stop);
    if (!quiet.empty())
        for (std::size_t f = seek / frameSamples; f < (seek + length) / frameSamples; ++f)
            pass.voiced.push_back(f < quiet.size() && !quiet[f]);
    const auto& voiced = pass.voiced;
    const std::size_t windowFrames = length / frameSamples;
    // Repeated text the window's sound does not hold (a decoder loop), text in a script the language is not
    // written in and unlikely text are decoded again at a higher temperature. When none passes, the likeliest
    // text that passes the sound and script checks stands; else what the sound holds of the repeating text.
    std::optional<Decoded> best, partial;
    bool poor = true;
    for (double temperature : temperatures) {
        // Each stretch of speech gets a segment of its own; where that left text the sound doesn't bear out
        // (text of speech further on, or a copy over a sound unlike its take), the window is decoded as the
        // model would.
        d = decodeWindow(encoderOut, stop, temperature, voiced);
        if (!d.steered.empty() && !steeredWell(d, voiced, windowFrames, features))
            d = decodeWindow(encoderOut, stop, temperature);
        // Repetition alone is no fault: a sentence said again has a sound of its own for each copy. Where
        // levels don't tell speech (steady noise, hum), the model must find speech likely too.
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
    // No speech: the model says so and its text is unlikely. Repeating text of which the sound holds nothing
    // is no transcript either. Where the level never tells pauses from sound (steady noise, hum), a window
    // the model gives a fair chance of holding no speech and whose text stays far from likely at every
    // temperature is babble too; where it does, quiet stretches are never decoded, and real speech under
    // noise often decodes that poorly somewhere.
    const bool babble = poor && (!best || d.averageLogProb < unlikelyText) &&
                        d.noSpeechProbability > unlikelySpeech && quiet.empty();
    pass.silent = (d.noSpeechProbability > settings_.noSpeechThreshold &&
                   d.averageLogProb < settings_.logProbThreshold) ||
                  (poor && !best && !partial && d.compressionRatio > settings_.compressionThreshold) ||
                  babble;
    return pass;
}

std::vector<TranscriptWord> Recognizer::keptWords(const Pass& pass, std::size_t seek, std::size_t& length,
                                                  std::size_t& keep) const {
    const auto& d = pass.d;
    // Segments: a timestamp, text, a timestamp. The next window starts where the last complete segment ends
    // when the decoding stops inside a segment or at the token limit, or when the model ends its text seconds
    // before the window does.
    keep = d.tokens.size();
    std::size_t advance = length;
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
        const std::size_t end = std::clamp<std::size_t>(endFrame * hopLength * 2, hopLength * 2, length);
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
    length = advance;
    return found;
}

namespace {

std::size_t lettersIn(const std::vector<TranscriptWord>& words) {
    std::size_t n = 0;
    for (const auto& w : words)
        n += lettersOf(w.text);
    return n;
}

} // namespace

void Recognizer::writeUnwritten(std::span<const float> samples, std::size_t seek, const Pass& pass,
                                std::size_t keep, std::size_t& advance, std::vector<TranscriptWord>& words,
                                const std::vector<bool>& quiet, std::stop_token stop) const {
    std::size_t written = 0;
    auto stretches =
        speechStretches(std::span(pass.d.tokens).first(keep), pass.voiced, advance / frameSamples);
    bool closed = false;
    for (std::size_t k = 1; k < keep; ++k)
        closed = closed || (pass.d.tokens[k] >= firstTimestamp && pass.d.tokens[k - 1] < firstTimestamp);
    // A loop cut at the token limit, with no segment the decoder closed, has no time the sound confirms: its
    // stretches' own text replaces all of it.
    const bool loop = !closed && pass.d.compressionRatio > settings_.compressionThreshold;
    std::vector<TranscriptWord> looped;
    if (loop) std::swap(looped, words);
    // The words must account for the speech too: the alignment may time one take's text over the speech of
    // another, leaving a take its segments cover without words. Each word's letters are spread over the
    // voiced frames of its span.
    const auto& voiced = pass.voiced;
    auto frameAt = [&](double t) {
        const double f = (t * sampleRate - double(seek)) / double(frameSamples);
        return std::min(voiced.size(), static_cast<std::size_t>(std::max(0.0, f)));
    };
    std::vector<double> letters(voiced.size(), 0.0);
    for (const auto& w : words) {
        const std::size_t from = frameAt(w.start);
        spreadOverVoiced(letters, voiced, from, std::max(from + 1, frameAt(w.end)),
                         double(lettersOf(w.text)));
    }
    for (auto& stretch : stretches) {
        // Text cut at the token limit inside its first segment gives no segment letters: its words alone
        // tell.
        if (!closed && !loop && stretch.kind == Stretch::Kind::unwritten)
            stretch.kind = Stretch::Kind::written;
        if (stretch.kind != Stretch::Kind::written) continue;
        double said = 0, sound = 0;
        for (std::size_t f = stretch.from; f < stretch.to; ++f)
            said += letters[f], sound += voiced[f] ? secondsPerFrame : 0;
        if (said < fewestLettersPerSecond * sound) stretch.kind = Stretch::Kind::unwritten;
    }
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        const auto& stretch = stretches[i];
        if (stretch.kind != Stretch::Kind::unwritten) continue;
        // Its lead-in and the first half of its pause, as far as the speech around it.
        const std::size_t before = i > 0 ? stretches[i - 1].to : 0;
        const std::size_t after = i + 1 < stretches.size() ? stretches[i + 1].from : pass.voiced.size();
        const std::size_t from = stretch.from - std::min(leadFrames, (stretch.from - before) / 2);
        const std::size_t to = std::min(stretch.to + 2 * leadFrames, stretch.to + (after - stretch.to) / 2);
        const std::size_t start = seek + from * frameSamples;
        std::size_t length = (to - from) * frameSamples;
        // Encoded over its own length and a second of quiet, at least half a window: the decoder needs quiet
        // after the speech to end its text, and shorter encodings start to change a word here and there.
        const std::size_t context = std::max(length / hopLength + contextQuietFrames, melFrames / 2);
        const Pass again = decodeSpan(samples, start, length, quiet, stop, context);
        std::vector<TranscriptWord> found;
        std::size_t kept = 0;
        if (!again.silent) found = keptWords(again, start, length, kept);
        // The text found takes the place of the window's where it says more (of a loop's, always). The
        // window's words of the stretch are those that start between the middles of the pauses around it; the
        // alignment stretches words over pauses, so one that reaches on into the next stretch's speech is
        // that stretch's, unless this stretch's text ends with it.
        auto seconds = [&](std::size_t frame) { return double(seek + frame * frameSamples) / sampleRate; };
        const double a = seconds((before + stretch.from) / 2), b = seconds((stretch.to + after) / 2);
        const double nextSpeech = i + 1 < stretches.size() ? seconds(stretches[i + 1].from) : 1e300;
        const std::string lastFound = found.empty() ? "" : plainKey(found.back().text);
        auto inside = [&](const TranscriptWord& w) {
            return w.start >= a && w.start < b && (w.end <= nextSpeech || plainKey(w.text) == lastFound);
        };
        std::vector<TranscriptWord> old;
        std::copy_if(words.begin(), words.end(), std::back_inserter(old), inside);
        if (found.empty() || (!loop && lettersIn(found) <= lettersIn(old))) continue;
        written = to;
        std::erase_if(words, inside);
        for (auto& w : words) {
            if (w.start < a && w.end > a) w.end = a;
            if (w.start >= a && w.start < b) w.start = b, w.end = std::max(w.end, b);
        }
        words.insert(words.end(), found.begin(), found.end());
        std::stable_sort(words.begin(), words.end(),
                         [](const TranscriptWord& x, const TranscriptWord& y) { return x.start < y.start; });
        for (std::size_t k = 1; k < words.size(); ++k)
            words[k - 1].end = std::max(words[k - 1].start, std::min(words[k - 1].end, words[k].start));
    }
    // The next window starts after a stretch the window's text ended inside, and after the last stretch that
    // replaced a loop.
    if (loop && written > 0)
        advance = written * frameSamples;
    else if (loop)
        words = std::move(looped); // no stretch had text of its own
    else
        advance = std::max(advance, written * frameSamples);
    // Text whose last timestamp falls in the last second of a stretch it has written (the decoder's times
    // are coarse over takes) holds that stretch: the next window starts in the pause after it, not in its
    // last syllables.
    const std::size_t at = advance / frameSamples;
    for (std::size_t i = 0; !loop && i < stretches.size(); ++i) {
        const auto& s = stretches[i];
        if (s.kind != Stretch::Kind::written || s.from >= at || at >= s.to) continue;
        const auto rest = std::count(voiced.begin() + static_cast<std::ptrdiff_t>(at),
                                     voiced.begin() + static_cast<std::ptrdiff_t>(s.to), true);
        const std::size_t after = i + 1 < stretches.size() ? stretches[i + 1].from : voiced.size();
        if (double(rest) * secondsPerFrame <= leastUnwrittenSeconds)
            advance = (s.to + std::min(leadFrames, (after - s.to) / 2)) * frameSamples;
    }
}

std::vector<TranscriptWord> Recognizer::recognize(std::span<const float> samples, std::stop_token stop,
                                                  const std::function<void(double)>& progress) {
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
        const Pass pass = decodeSpan(samples, seek, length, quiet, stop);
        if (!pass.silent) {
            std::size_t keep = 0;
            auto found = keptWords(pass, seek, length, keep);
            // The transcript accounts for all the speech the sound shows: stretches the window's text leaves
            // unwritten (takes the decoder skipped, or wrote once over the sound of two) are decoded again on
            // their own and their text takes its place. A window whose text covers its speech costs nothing
            // more.
            if (!pass.voiced.empty()) writeUnwritten(samples, seek, pass, keep, length, found, quiet, stop);
            words.insert(words.end(), std::make_move_iterator(found.begin()),
                         std::make_move_iterator(found.end()));
        }
        seek += length;
        if (progress) progress(std::min(1.0, double(seek) / double(samples.size())));
    }
    // Quiet to the end was not decoded.
    if (progress && seek < samples.size()) progress(1.0);
    snapToSound(words, samples);
    return words;
}

} // namespace oskel::whisper
