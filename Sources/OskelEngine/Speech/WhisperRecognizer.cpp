#include "Speech/WhisperRecognizer.hpp"

#include "Speech/WhisperParts.hpp"
#include "Values/Cancellation.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <array>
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
        if (next == endOfText) break;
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
constexpr double unlikelyText = -1.5; // mean token log-probability

} // namespace

std::vector<TranscriptWord> Recognizer::recognize(std::span<const float> samples, std::stop_token stop,
                                                  const std::function<void(double)>& progress) {
    static constexpr std::array<double, 6> temperatures = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
    std::vector<TranscriptWord> words;
    std::size_t seek = 0;
    // Less than a tenth of a second left holds no word.
    while (seek + sampleRate / 10 < samples.size()) {
        checkCancelled(stop);
        const std::size_t length = std::min(windowSamples, samples.size() - seek);
        const auto window = samples.subspan(seek, length);
        const net::Tensor encoderOut = encode(logMel(window), stop);
        checkCancelled(stop);
        // Repeated-text loops and unlikely text are decoded again at a higher temperature; when none
        // passes, the likeliest text that does not loop stands.
        Decoded d;
        std::optional<Decoded> best;
        bool poor = true;
        for (double temperature : temperatures) {
            d = decodeWindow(encoderOut, stop, temperature);
            const bool loops = d.compressionRatio > settings_.compressionThreshold;
            poor = loops || d.averageLogProb < settings_.logProbThreshold;
            if (d.noSpeechProbability > settings_.noSpeechThreshold || !poor) break;
            if (!loops && (!best || d.averageLogProb > best->averageLogProb)) best = d;
        }
        if (poor && best) d = std::move(*best);
        std::size_t advance = length;
        // No speech: the model says so and its text is unlikely, or, in a window the model gives a fair
        // chance of holding none, every temperature loops or stays far from likely text (steady noise
        // makes the decoder loop or babble).
        const bool babble = !best || d.averageLogProb < unlikelyText;
        const bool silent = (d.noSpeechProbability > settings_.noSpeechThreshold &&
                             d.averageLogProb < settings_.logProbThreshold) ||
                            (poor && babble && d.noSpeechProbability > unlikelySpeech);
        if (!silent) {
            // Segments: a timestamp, text, a timestamp. When the window ends inside a segment (text with
            // no closing timestamp) after a complete one, the next window starts where that one ended.
            std::vector<std::size_t> text;
            std::size_t keep = d.tokens.size();
            std::int64_t lastEnd = -1;
            for (std::size_t i = 1; i < d.tokens.size(); ++i)
                if (d.tokens[i] >= firstTimestamp && d.tokens[i - 1] < firstTimestamp)
                    lastEnd = static_cast<std::int64_t>(i);
            // Complete to the end: text then one timestamp. Otherwise the window ends inside a segment
            // (open text, or a segment started with no text yet).
            const std::size_t n = d.tokens.size();
            const bool complete =
                n >= 2 && d.tokens[n - 1] >= firstTimestamp && d.tokens[n - 2] < firstTimestamp;
            if (!complete && lastEnd >= 0) {
                keep = static_cast<std::size_t>(lastEnd) + 1;
                const auto endFrame = static_cast<std::size_t>(d.tokens[keep - 1] - firstTimestamp);
                advance = std::clamp<std::size_t>(endFrame * hopLength * 2, hopLength * 2, length);
            }
            for (std::size_t i = 0; i < keep; ++i)
                if (d.tokens[i] < endOfText) text.push_back(i);
            auto found = timeWords(d, text, advance, double(seek) / sampleRate);
            words.insert(words.end(), std::make_move_iterator(found.begin()),
                         std::make_move_iterator(found.end()));
        }
        seek += advance;
        if (progress) progress(std::min(1.0, double(seek) / double(samples.size())));
    }
    snapToSound(words, samples);
    return words;
}

} // namespace oskel::whisper
