/*
 * Enhances audio one hop at a time. Each channel's hop is analysed into a spectrum, and encoder
 * features are computed from it. The encoder's local SNR then selects which stages run: ERB band
 * gains, the deep-filter coefficients over the noisy history, the post filter and the attenuation
 * mix; the result is synthesised back to samples. Two SpectrumQueue histories and the silent-hop
 * count carry state from hop to hop, and from the sixth consecutive digitally silent hop onward
 * the output is zeroed with no analysis. processBlock stages hops, runs the networks on whole
 * blocks and then finishes the staged hops in order through the same finishHop, replaying the
 * silent-hop count exactly as process would.
 */
#include "DfNetwork.hpp"

#include "DfNetworkParts.hpp"
#include "logging/Logging.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace oskel::df {

void DfNetwork::SpectrumQueue::reset(std::size_t length, std::size_t frameSize) {
    frames_.assign(length, std::vector<Complex>(frameSize));
    head_ = 0;
}

// Overwrites the oldest slot and then advances head_, so at(0) is the oldest frame and
// at(size()-1) the newest. For example, with length 3 and head_ 0, slot 0 is written and head_
// becomes 1, and at(2) maps to slot (1+2)%3 = 0. The frame must not be longer than a slot.
void DfNetwork::SpectrumQueue::rotateIn(std::span<const Complex> frame) {
    auto& oldest = frames_[head_];
    std::copy(frame.begin(), frame.end(), oldest.begin());
    head_ = (head_ + 1) % frames_.size();
}

namespace {

using logging::Level;
using parts::logTarget;

// The threshold is on the mean square over every channel's samples of the hop.
constexpr float silenceEnergy = 1e-7f;
// A hop is skipped once the count exceeds this value, so the sixth consecutive silent hop is the
// first one zeroed.
constexpr std::size_t mostSilentHops = 5;

struct HopLevel {
    float peak = 0.0f;
    float energy = 0.0f; // mean square
};

HopLevel measure(std::span<const float> samples) {
    HopLevel level;
    for (const float v : samples) {
        level.peak = std::max(level.peak, std::fabs(v));
        level.energy += v * v;
    }
    level.energy /= static_cast<float>(samples.size());
    return level;
}

} // namespace

// Warns just below full scale 1.0. The wouldLog check avoids formatting text that would be
// dropped.
void DfNetwork::warnIfClipping(float peak) const {
    if (peak > 0.9999f && logging::wouldLog(Level::warn)) {
        char text[64];
        std::snprintf(text, sizeof text, "Possible clipping detected (%.3f).", static_cast<double>(peak));
        DF_LOG(Level::warn, logTarget, std::string(text));
    }
}

void DfNetwork::traceStages(float lsnr) const {
    if (!logging::wouldLog(Level::trace)) return;
    // Uses the same stage rules as processRaw, recomputed here only for the trace message.
    const bool erbStage = lsnr >= minLsnrDb_ && lsnr <= maxLsnrErbDb_;
    const bool dfStage = erbStage && lsnr <= maxLsnrDfDb_;
    char text[128];
    std::snprintf(text, sizeof text,
                  "Enhancing frame with lsnr %5.1f dB. Applying stage 1: %s and stage 2: %s.",
                  static_cast<double>(lsnr), erbStage ? "true" : "false", dfStage ? "true" : "false");
    DF_LOG(Level::trace, logTarget, std::string(text));
}

float DfNetwork::process(std::span<const float> noisy, std::span<float> enhanced) {
    const std::size_t count = channels_ * hopSize_;
    if (noisy.size() < count || enhanced.size() < count)
        throw DfError("A frame needs " + std::to_string(count) + " samples");

    // Only the first count samples are measured and used, even when the spans are longer.
    const HopLevel level = measure(noisy.first(count));
    if (level.energy < silenceEnergy)
        ++silentHops_;
    else
        silentHops_ = 0;
    // For example, when silentHops_ reaches 6, the output is zeroed and -15 is returned. Analysis
    // is skipped, so the signal states and histories do not advance on this hop.
    if (silentHops_ > mostSilentHops) {
        std::fill_n(enhanced.begin(), count, 0.0f);
        return -15.0f;
    }
    warnIfClipping(level.peak);

    for (std::size_t c = 0; c < channels_; ++c)
        states_[c].analysis(noisy.subspan(c * hopSize_, hopSize_),
                            std::span(spectrum_).subspan(c * bins_, bins_));

    // A factor of 1 keeps all of the noisy signal, so the networks are skipped. The histories are
    // still rotated so that later hops find them current, and the input is copied to the output
    // unchanged.
    if (attenuationFactor_ && *attenuationFactor_ == 1.0f) {
        enhancedHistory_.rotateIn(spectrum_);
        noisyHistory_.rotateIn(spectrum_);
        std::copy_n(noisy.begin(), count, enhanced.begin());
        return 35.0f;
    }

    const RawResult raw = processRaw();
    finishHop(spectrum_, raw.lsnr, raw.gains, raw.coefs, enhanced);
    return raw.lsnr;
}

void DfNetwork::computeFeatures(std::span<const Complex> spectrum, std::span<float> erb,
                                std::span<float> specPlanar) {
    for (std::size_t c = 0; c < channels_; ++c) {
        const auto row = spectrum.subspan(c * bins_, bins_);
        // The ERB features and normSpec both update the channel state's running normalisation with
        // normAlpha_, so each hop must be fed exactly once and in order.
        states_[c].featErb(row, normAlpha_, erb.subspan(c * nbErb_, nbErb_));
        // specFeatures_ is laid out as [channels, nb_df] and holds the normalised lowest nbDf_
        // bins.
        auto features = std::span(specFeatures_).subspan(c * nbDf_, nbDf_);
        std::copy_n(row.begin(), nbDf_, features.begin());
        states_[c].normSpec(features, normAlpha_);
        // The encoder reads [channels, 2, nb_df]: all real parts, then all imaginary parts.
        float* planar = specPlanar.data() + c * 2 * nbDf_;
        for (std::size_t k = 0; k < nbDf_; ++k) {
            planar[k] = features[k].real();
            planar[nbDf_ + k] = features[k].imag();
        }
    }
}

DfNetwork::RawResult DfNetwork::processRaw() {
    computeFeatures(spectrum_, erbFeatures_, specFeaturesPlanar_);
    // The decoders run on the encoder's latest outputs, so they must follow this encode call
    // within the same hop.
    RawResult result{nets_->encode(erbFeatures_, specFeaturesPlanar_), std::nullopt, std::nullopt};
    const float lsnr = result.lsnr;
    const bool erbStage = lsnr >= minLsnrDb_ && lsnr <= maxLsnrErbDb_;
    const bool dfStage = erbStage && lsnr <= maxLsnrDfDb_;
    traceStages(lsnr);
    // With the defaults of -15, 35 and 35 dB: an lsnr of 10 runs both decoders; -20 gets all-zero
    // gains (full suppression) and no DF; 40 gets neither, so the hop passes through with only its
    // delay.
    if (erbStage)
        result.gains = nets_->decodeErb();
    else if (lsnr < minLsnrDb_)
        result.gains = std::span<const float>(zeroGains_);
    if (dfStage) result.coefs = nets_->decodeDf();
    return result;
}

void DfNetwork::finishHop(std::span<const Complex> analysed, float lsnr,
                          std::optional<std::span<const float>> gains,
                          std::optional<std::span<const float>> coefs, std::span<float> enhanced) {
    // The analysed spectrum may be spectrum_ itself: it is copied into the histories before spectrum_ is
    // reused.
    enhancedHistory_.rotateIn(analysed);
    noisyHistory_.rotateIn(analysed);
    // Hops given the zero gains fall outside this range, so the post filter does not run on them.
    const bool erbStage = minLsnrDb_ <= lsnr && lsnr <= maxLsnrErbDb_;

    // at() returns a span into the queue, so the gains below modify the stored history frame in
    // place.
    auto target = enhancedHistory_.at(dfOrder_ - 1);
    if (gains) {
        applyErbGains(target, *gains);
        // Hops that receive gains reset the silent count. A hop with no gains (lsnr above
        // maxLsnrErbDb_) adds one, on top of the silent-hop update that process or flushBlock has
        // already made.
        silentHops_ = 0;
    } else {
        ++silentHops_;
    }
    // spectrum_ is reused as the output spectrum for this hop.
    std::copy(target.begin(), target.end(), spectrum_.begin());

    if (coefs) {
        // Deep filtering replaces each channel's lowest nbDf_ bins: they are zeroed and then
        // accumulated from the noisy history. Bins above nbDf_ keep their ERB-gained values.
        for (std::size_t c = 0; c < channels_; ++c)
            std::fill_n(spectrum_.begin() + static_cast<std::ptrdiff_t>(c * bins_), nbDf_, Complex{});
        applyDeepFilter(spectrum_, *coefs);
    }

    // Offsetting by lookahead_ picks the noisy frame that lines up with the target frame. This
    // needs lookahead_ < dfOrder_.
    const auto noisyFrame = noisyHistory_.at(dfOrder_ - lookahead_ - 1);
    if (postFilterEnabled_ && erbStage) postFilter(noisyFrame, spectrum_, postFilterBeta_);
    if (attenuationFactor_) {
        const float f = *attenuationFactor_;
        // The output keeps a share f of the noisy frame; for example, f = 0.1 gives 90% enhanced
        // and 10% noisy.
        for (std::size_t k = 0; k < spectrum_.size(); ++k)
            spectrum_[k] = spectrum_[k] * (1.0f - f) + noisyFrame[k] * f;
    }

    for (std::size_t c = 0; c < channels_; ++c)
        states_[c].synthesis(std::span(spectrum_).subspan(c * bins_, bins_),
                             enhanced.subspan(c * hopSize_, hopSize_));
}

// Hops are staged (analysis and features, which never depend on the networks) until a block is full,
// then the networks run once over the block and the hops are finished in order. The one decision that
// depends on earlier hops' network results is whether a digitally silent hop is skipped: the staged hops
// bound the silent-hop count from above, and when that bound could skip the hop the encoder runs on the
// staged hops it has not seen, which makes the count exact (the decoders still wait for the whole block).
void DfNetwork::processBlock(std::span<const float> noisy, std::span<float> enhanced, std::span<float> lsnr) {
    const std::size_t count = channels_ * hopSize_;
    const std::size_t hops = lsnr.size();
    if (noisy.size() / count < hops || enhanced.size() / count < hops)
        throw DfError(std::to_string(hops) + " frames need " + std::to_string(count) + " samples each");
    // A block size of 1, or full pass-through, falls back to one process() call per hop.
    if (blockFrames_ <= 1 || (attenuationFactor_ && *attenuationFactor_ == 1.0f)) {
        for (std::size_t h = 0; h < hops; ++h)
            lsnr[h] = process(noisy.subspan(h * count, count), enhanced.subspan(h * count, count));
        return;
    }

    const std::size_t frameSize = channels_ * bins_;
    const std::size_t erbSize = channels_ * nbErb_;
    const std::size_t specSize = channels_ * 2 * nbDf_;
    std::size_t bound = silentHops_; // the most silentHops_ can be once the staged hops are finished
    try {
        for (std::size_t h = 0; h < hops; ++h) {
            const auto hop = noisy.subspan(h * count, count);
            const HopLevel level = measure(hop);
            const bool silent = level.energy < silenceEnergy;
            if (silent) {
                // A silent hop can only be skipped if bound + 1 > 5. In that case the staged hops
                // are encoded so that their lsnr values yield the exact count.
                if (!pending_.empty() && bound + 1 > mostSilentHops) {
                    encodePending();
                    bound = silentHopsAfterPending();
                }
                // With nothing staged, silentHops_ is already exact.
                if (pending_.empty()) bound = silentHops_;
                if (bound + 1 > mostSilentHops) { // the count is exact here
                    std::fill_n(enhanced.begin() + static_cast<std::ptrdiff_t>(h * count), count, 0.0f);
                    lsnr[h] = -15.0f;
                    // A skipped hop is not staged. It is recorded on the last staged hop so that
                    // flushBlock adds it to the count at the right point in the order.
                    if (pending_.empty())
                        ++silentHops_;
                    else
                        ++pending_.back().skippedAfter;
                    ++bound;
                    continue;
                }
                // The +2 is one for this silent hop and one more should finishHop give it no
                // gains.
                bound += 2; // this hop's count, and one more should it get no gains
            } else {
                // A hop that is not silent resets the count to 0, plus 1 should it get no gains.
                bound = 1;
            }

            const std::size_t slot = pending_.size();
            const auto spectrum = std::span(blockSpectra_).subspan(slot * frameSize, frameSize);
            for (std::size_t c = 0; c < channels_; ++c)
                states_[c].analysis(hop.subspan(c * hopSize_, hopSize_), spectrum.subspan(c * bins_, bins_));
            computeFeatures(spectrum, std::span(blockErb_).subspan(slot * erbSize, erbSize),
                            std::span(blockSpec_).subspan(slot * specSize, specSize));
            pending_.push_back({h, silent, level.peak});
            // The buffers hold blockFrames_ slots, so a block is flushed the moment it is full.
            if (pending_.size() == blockFrames_) flushBlock(enhanced, lsnr);
        }
        if (!pending_.empty()) flushBlock(enhanced, lsnr);
    } catch (...) {
        // Dropping the staged hops makes the next call start a fresh block; their output samples
        // are not written.
        pending_.clear();
        encodedPending_ = 0;
        throw;
    }
}

void DfNetwork::encodePending() {
    const std::size_t first = encodedPending_;
    const std::size_t n = pending_.size() - first;
    // Only the tail not yet encoded, staged slots encodedPending_ onward, is passed on, with first
    // equal to the frames already encoded, as encodeBlock's contract requires.
    if (n == 0) return;
    const std::size_t erbSize = channels_ * nbErb_;
    const std::size_t specSize = channels_ * 2 * nbDf_;
    nets_->encodeBlock(first, n, std::span<const float>(blockErb_).subspan(first * erbSize, n * erbSize),
                       std::span<const float>(blockSpec_).subspan(first * specSize, n * specSize),
                       std::span(blockLsnr_).subspan(first, n));
    encodedPending_ = pending_.size();
}

std::size_t DfNetwork::silentHopsAfterPending() const {
    // Replays finishHop's rules over the staged hops. Take silentHops_ 3 and one staged silent hop
    // with lsnr 40: the hop raises the count to 4, the missing gains raise it to 5, and the next
    // silent hop then gets bound 5 and is skipped. Every staged hop must already be encoded.
    std::size_t countNow = silentHops_;
    for (std::size_t j = 0; j < pending_.size(); ++j) {
        const float value = blockLsnr_[j];
        const bool gains = (value >= minLsnrDb_ && value <= maxLsnrErbDb_) || value < minLsnrDb_;
        countNow = pending_[j].silent ? countNow + 1 : 0;
        countNow = gains ? 0 : countNow + 1;
        countNow += pending_[j].skippedAfter;
    }
    return countNow;
}

void DfNetwork::flushBlock(std::span<float> enhanced, std::span<float> lsnr) {
    const std::size_t n = pending_.size();
    const std::size_t count = channels_ * hopSize_;
    const std::size_t frameSize = channels_ * bins_;
    const std::size_t gainStride = channels_ * nbErb_;
    const std::size_t coefsSize = channels_ * nbDf_ * dfOrder_ * 2;

    // Encodes whatever staging left unencoded, so that blockLsnr_ covers all n staged hops.
    encodePending();
    erbFrames_.clear();
    dfFrames_.clear();
    // Both frame lists are built in increasing order, as the block decoders require. Clipping
    // warnings and traces are emitted here, at flush time, rather than when the hops are staged.
    for (std::size_t j = 0; j < n; ++j) {
        const float value = blockLsnr_[j];
        const bool erbStage = value >= minLsnrDb_ && value <= maxLsnrErbDb_;
        if (erbStage) erbFrames_.push_back(j);
        if (erbStage && value <= maxLsnrDfDb_) dfFrames_.push_back(j);
        warnIfClipping(pending_[j].peak);
        traceStages(value);
    }
    std::size_t gainValues = 0;
    if (!erbFrames_.empty()) {
        gainValues = nets_->decodeErbBlock(erbFrames_, blockGains_);
        // The gains must be whole rows of nbErb_, at most one row per channel. For example, with
        // nbErb_ 32 and 2 channels, 32 or 64 is accepted.
        if (gainValues == 0 || gainValues > gainStride || gainValues % nbErb_ != 0)
            throw DfError("The ERB decoder gave " + std::to_string(gainValues) + " gains per frame");
    }
    if (!dfFrames_.empty()) nets_->decodeDfBlock(dfFrames_, blockCoefs_);

    std::size_t erbAt = 0, dfAt = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const float value = blockLsnr_[j];
        std::optional<std::span<const float>> gains, coefs;
        // Because the frame lists are ascending, a single cursor per list finds each hop's slice.
        if (erbAt < erbFrames_.size() && erbFrames_[erbAt] == j)
            gains = std::span<const float>(blockGains_).subspan(erbAt++ * gainStride, gainValues);
        else if (value < minLsnrDb_)
            gains = std::span<const float>(zeroGains_);
        if (dfAt < dfFrames_.size() && dfFrames_[dfAt] == j)
            coefs = std::span<const float>(blockCoefs_).subspan(dfAt++ * coefsSize, coefsSize);
        const PendingHop& hop = pending_[j];
        // Applies the silent-hop update that process makes before its network step. finishHop then
        // resets or raises the count, and the skipped hops that followed are added after it.
        silentHops_ = hop.silent ? silentHops_ + 1 : 0;
        finishHop(std::span(blockSpectra_).subspan(j * frameSize, frameSize), value, gains, coefs,
                  enhanced.subspan(hop.index * count, count));
        silentHops_ += hop.skippedAfter;
        lsnr[hop.index] = value;
    }
    pending_.clear();
    encodedPending_ = 0;
}

void DfNetwork::applyErbGains(std::span<Complex> spectrum, std::span<const float> gains) const {
    const auto& widths = states_[0].erbWidths();
    // Uses one row per channel when the gains have that many rows; otherwise row 0, the reduced
    // mask, is shared by every channel.
    const std::size_t rows = gains.size() / nbErb_;
    const std::size_t bands = std::min(widths.size(), nbErb_);
    for (std::size_t c = 0; c < channels_; ++c) {
        const float* row = gains.data() + (rows >= channels_ ? c : 0) * nbErb_;
        Complex* bins = spectrum.data() + c * bins_;
        std::size_t bin = 0;
        // Bands cover consecutive bins by width. For example, widths [2, 3] apply gain 0 to bins
        // 0–1 and gain 1 to bins 2–4, and bins past the widths' sum are left unchanged.
        for (std::size_t b = 0; b < bands; ++b) {
            for (std::size_t k = bin; k < bin + widths[b]; ++k)
                bins[k] *= row[b];
            bin += widths[b];
        }
    }
}

// Adds (a + ib)·x for each tap, with t = 0 being the oldest noisy frame. The coefficients are laid
// out as [channel][bin][tap][re, im]; for example, channel 0, bin 1, tap 2 with dfOrder_ 5 starts
// at ((0·nbDf_ + 1)·5 + 2)·2 = 14.
void DfNetwork::applyDeepFilter(std::span<Complex> spectrum, std::span<const float> coefs) {
    const std::size_t taps = std::min(dfOrder_, noisyHistory_.size());
    for (std::size_t t = 0; t < taps; ++t) {
        const auto frame = noisyHistory_.at(t);
        for (std::size_t c = 0; c < channels_; ++c) {
            for (std::size_t k = 0; k < nbDf_; ++k) {
                const std::size_t at = ((c * nbDf_ + k) * dfOrder_ + t) * 2;
                const float a = coefs[at];
                const float b = coefs[at + 1];
                const Complex x = frame[c * bins_ + k];
                Complex& out = spectrum[c * bins_ + k];
                out = Complex(out.real() + a * x.real() - b * x.imag(),
                              out.imag() + b * x.real() + a * x.imag());
            }
        }
    }
}

} // namespace oskel::df
