#pragma once

// The voice enhancer: filters, de-esser, compressor and limiter, sample by sample, for live listening and
// rendering; and the render that mixes dry and wet and enhances the mix in one pass.

#include "Sound/FastMath.hpp"
#include "Sound/SoundSettings.hpp"
#include "Sound/SpeechLevels.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

namespace oskel {

// The per-sample voice chain: rumble high-pass, warmth shelf, clarity (presence peak and air shelf),
// de-esser, compressor with a lift applied only near the speech level, and an output limiter.
// Holds all its running state; one instance processes one stream in order and allocates nothing.
class VoiceEnhancer {
public:
    // A second-order section in transposed direct form II, coefficients normalised by a0.
    struct Biquad {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double z1 = 0, z2 = 0;

        double operator()(double x) {
            const double y = b0 * x + z1;
            z1 = z2 + b1 * x - a1 * y;
            z2 = b2 * x - a2 * y;
            return y;
        }
        // Takes over another section's coefficients and keeps this one's state.
        void setCoefficients(const Biquad& design);
        // The section over a block of up to eight samples as sums of products: output j is
        // sum over i <= j of columns[i][j]·x[i], plus fromState[0][j]·z1 + fromState[1][j]·z2. A shorter
        // block of w samples uses the first w rows of the first w columns.
        struct Blocks {
            static constexpr int length = 8;
            double columns[length][length];
            double fromState[2][length];
        };
        Blocks blocks() const;
        void clearState() { z1 = z2 = 0; }

        static Biquad highPass(double frequency, double sampleRate);
        static Biquad lowShelf(double frequency, double gainDB, double sampleRate);
        static Biquad highShelf(double frequency, double gainDB, double sampleRate);
        static Biquad peaking(double frequency, double gainDB, double sampleRate);
        static Biquad bandPass(double frequency, double sampleRate);

        bool operator==(const Biquad&) const = default;
    };

    // The enabled sections of the cascade (up to four, not the sibilance band) as one system of up to eight
    // states over a block of eight samples: outputs and next states as sums of products of inputs and states.
    struct CascadeBlocks {
        static constexpr int length = 8;
        int states = 0;                       // two per enabled section, in the cascade's order
        double fromInput[length][length];     // [input i][output j]
        double fromState[length][length];     // [state c][output j]
        double nextFromInput[length][length]; // [input i][next state r]
        double nextFromState[length][length]; // [state c][next state r]
    };

    explicit VoiceEnhancer(int sampleRate);

    // Live listening: two amounts 0...1 (clarity also drives warmth, de-essing and the rumble filter).
    void configure(float clarity, float loudness, const SpeechLevels& levels);
    // Rendering: every stage from the sound settings.
    void configure(const SoundSettings& settings, const SpeechLevels& levels);

    // The lift's gate: the share of the make-up gain a level (dB) gets, 0...1. It opens from 30 dB under the
    // speech level to 20 dB under it, and only as far as the level stands clear of the background: shut up to
    // floorClosedDB over the floor, fully open from floorOpenDB over it, so a noise floor that lies close
    // under the voice is never lifted with it.
    static constexpr double floorClosedDB = 6, floorOpenDB = 12;
    static double gateShare(double levelDB, double voiceDB, double floorDB) {
        const double byVoice = (levelDB - (voiceDB - 30)) * 0.1;
        const double byFloor = (levelDB - (floorDB + floorClosedDB)) * (1 / (floorOpenDB - floorClosedDB));
        return std::clamp(std::min(byVoice, byFloor), 0.0, 1.0);
    }

    // One sample through the chain (inline: it runs in the live audio callback).
    float process(float sample);
    // A run of samples in place, with the results of processing them one by one to rounding (on AVX2 or
    // AVX-512 the filters run in block form and multiply-adds are fused). Works stage by stage over short
    // stretches so the samples' independent work overlaps; preferred in loops and callbacks.
    void process(std::span<float> samples);

    // Which form the runs take; tests switch to the plain one (filters sample by sample, no fused
    // multiply-adds) or to AVX2 on machines that have more (not thread-safe: set before runs).
    struct Paths {
        static bool haveAvx2Fma();
        static void useAvx2(bool enabled);
        // The AVX-512 form (used while AVX2 is on).
        static bool haveAvx512();
        static void useAvx512(bool enabled);
    };
    // Clears the running state, keeps the configuration.
    void reset();

    bool isBypassed() const { return isBypassed_; }
    double makeupGainDB() const { return makeupGainDB_; }
    double outputCeiling() const { return outputCeiling_; }
    double sampleRate() const { return sampleRate_; }
    double clarity() const { return clarity_; }
    double loudness() const { return loudness_; }
    double warmthAmount() const { return warmthAmount_; }
    double deEssAmount() const { return deEssAmount_; }
    bool removeRumble() const { return removeRumble_; }
    double deEssRatio() const { return deEssRatio_; }
    double ratio() const { return ratio_; }
    double thresholdDB() const { return thresholdDB_; }
    double voiceDB() const { return voiceDB_; }
    double floorDB() const { return floorDB_; }
    double liftShare() const { return liftShare_; }
    double limiterGain() const { return limiterGain_; }
    const Biquad& highPass() const { return highPass_; }
    const Biquad& lowShelf() const { return lowShelf_; }
    const Biquad& presence() const { return presence_; }
    const Biquad& airShelf() const { return airShelf_; }
    const Biquad& sibilance() const { return sibilance_; }

private:
    // One-pole envelope follower: the attack coefficient while the input is above the envelope, else the
    // release one. The attack is the faster (smaller coefficient), so the step taken is always the larger of
    // the two candidates; written that way it needs no branch, which the waveform would keep defeating.
    static double follow(double envelope, double input, double attack, double release) {
        return std::max(envelope * attack + input * (1 - attack), envelope * release + input * (1 - release));
    }

    // Limiter: the gain drops at once to what the ceiling needs and otherwise recovers toward 1. The needed
    // gain, ceiling / |x| capped at 1, is only worked out when the recovered gain would pass the ceiling.
    double limited(double x, double gain) const {
        const double magnitude = std::max(std::fabs(x), 1e-12);
        const double recovered = gain * limiterRelease_ + (1 - limiterRelease_);
        return magnitude * recovered <= outputCeiling_ ? recovered : outputCeiling_ / magnitude;
    }

    void clearFilterStates();
    void setDeEssRatio(double ratio);
    void updateBlocks();
    // process(span) with its recurrences' multiply-adds fused or not; copies for AVX2 and AVX-512.
    template <bool fused> void processRuns(std::span<float> samples);
    void processPlain(std::span<float> samples);
    void processAvx2(std::span<float> samples);
    void processAvx512(std::span<float> samples);
    // In silence filter and detector states decay toward zero and would end up as subnormal numbers, which
    // are many times slower to compute with (a real risk in the audio callback). States under 1e-20 (-400 dB)
    // are set to zero every 128 samples, before any of them could get from there into the subnormal range.
    static constexpr int flushInterval = 128;
    void flushTinyStates();

    double sampleRate_;
    double clarity_ = 0;
    double loudness_ = 0;
    double warmthAmount_ = 0;
    double deEssAmount_ = 0;
    bool removeRumble_ = false;
    bool isBypassed_ = true;
    double makeupGainDB_ = 0;
    double outputCeiling_ = 0.98;
    Biquad highPass_;
    Biquad lowShelf_;
    Biquad presence_;
    Biquad airShelf_;
    Biquad sibilance_;
    // The sections' block forms (high-pass, low shelf, presence, air shelf, sibilance), kept with their
    // coefficients.
    Biquad::Blocks blocks_[5] = {};
    CascadeBlocks cascadeBlocks_ = {};
    double sibilanceAttack_;
    double sibilanceRelease_;
    double sibilanceThreshold_ = 0.0199526231496888; // -34 dBFS
    double sibilanceEnvelope_ = 0;
    double deEssRatio_ = 1;
    double attack_;
    double release_;
    double envelope_ = 0;
    double ratio_ = 1;
    double thresholdDB_ = -40;
    double voiceDB_ = -30;
    double floorDB_ = -70;
    double liftAttack_;
    double liftRelease_;
    double liftSmoothing_;
    double liftEnvelope_ = 0;
    double liftShare_ = 0;
    double limiterRelease_;
    double limiterGain_ = 1;
    // Derived from the configuration above, so the sample loop does no divisions or powers of its own.
    double deEssExponent_ = 0;                                   // 1 - 1/deEssRatio
    double lnSibilanceThreshold_ = std::log(0.0199526231496888); // ln sibilanceThreshold
    double compressionSlope_ = 0;                                // 1/ratio - 1
    double kneeStart_ = 0;                                       // thresholdDB - 4 as a linear level
    // Where the lift's gate starts to open and is fully open, as linear levels: the higher of voiceDB - 30
    // and the floor's closed margin, and of voiceDB - 20 and the floor's open margin.
    double liftStart_ = 0, liftFull_ = 0;
    int sinceFlush_ = 0;
};

inline float VoiceEnhancer::process(float sample) {
    if (isBypassed_) return sample;
    // One corrupt sample must not poison the filter states for the rest of the stream.
    double x = std::isfinite(sample) ? sample : 0.0;
    constexpr double dbPerNeper = 20 / std::numbers::ln10;  // 20·log10(v) = dbPerNeper·ln(v)
    constexpr double nepersPerDB = std::numbers::ln10 / 20; // 10^(g/20) = e^(g·nepersPerDB)

    if (removeRumble_) x = highPass_(x);
    if (warmthAmount_ > 0) x = lowShelf_(x);
    if (clarity_ > 0) x = airShelf_(presence_(x));

    if (deEssAmount_ > 0) {
        const double s = sibilance_(x);
        const double magnitude = std::fabs(s);
        sibilanceEnvelope_ = follow(sibilanceEnvelope_, magnitude, sibilanceAttack_, sibilanceRelease_);
        if (sibilanceThreshold_ < sibilanceEnvelope_) {
            // (threshold / envelope)^(1 - 1/ratio): only the sibilant band is turned down.
            const double g =
                fastmath::exp(deEssExponent_ * (lnSibilanceThreshold_ - fastmath::ln(sibilanceEnvelope_)));
            x -= s * (1 - g);
        }
    }

    if (loudness_ > 0) {
        const double a = std::fabs(x);
        envelope_ = follow(envelope_, a, attack_, release_);
        double reduction = 0; // soft knee 8 dB wide
        if (envelope_ + 1e-9 >= kneeStart_) {
            const double over = dbPerNeper * fastmath::ln(envelope_ + 1e-9) - thresholdDB_;
            if (over > 4)
                reduction = over * compressionSlope_;
            else if (over >= -4)
                reduction = (over + 4) * (over + 4) * compressionSlope_ / 16;
        }

        liftEnvelope_ = follow(liftEnvelope_, a, liftAttack_, liftRelease_);
        const double level = liftEnvelope_ + 1e-9;
        double target = 0; // gateShare's, the logarithm taken only between the gate's ends
        if (level >= liftFull_)
            target = 1;
        else if (level > liftStart_)
            target = gateShare(dbPerNeper * fastmath::ln(level), voiceDB_, floorDB_);
        liftShare_ = liftSmoothing_ * liftShare_ + (1 - liftSmoothing_) * target;

        const double gainDB = reduction + (makeupGainDB_ > 0 ? makeupGainDB_ * liftShare_ : makeupGainDB_);
        if (gainDB != 0) x *= fastmath::exp(gainDB * nepersPerDB);
    }

    const double gain = limited(x, limiterGain_);
    limiterGain_ = gain;
    if (++sinceFlush_ == flushInterval) flushTinyStates();
    return static_cast<float>(x * gain);
}

// Default percentages of the live amounts.
namespace Enhancement {
inline constexpr int defaultClarityPercent = 30;
inline constexpr int defaultLoudnessPercent = 30;

// A whole percent clamped to 0...100, as a fraction.
float amount(int percent);
} // namespace Enhancement

namespace EnhancedMix {
// Mixes dry and wet by strength and enhances the mix in one pass; as long as the shorter input.
std::vector<float> render(std::span<const float> dry, std::span<const float> wet, float strength,
                          float clarity, float loudness, const SpeechLevels& levels, int sampleRate);
} // namespace EnhancedMix

} // namespace oskel
