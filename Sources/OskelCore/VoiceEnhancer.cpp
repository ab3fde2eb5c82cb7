#include "VoiceEnhancer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace oskel {

namespace {

double coefficient(double timeConstant, double sampleRate) {
    return std::exp(-1 / (timeConstant * sampleRate));
}

// Designs stay below Nyquist: at low device rates a 7 or 9 kHz section would otherwise fold over and turn
// unstable.
double omega(double frequency, double sampleRate) {
    return 2 * std::numbers::pi * std::min(frequency, 0.45 * sampleRate) / sampleRate;
}

VoiceEnhancer::Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0, 0, 0};
}

// Live amounts outside 0...1 are clamped; NaN counts as 0.
double clampedAmount(float amount) {
    if (!(amount > 0)) return 0;
    return std::min(static_cast<double>(amount), 1.0);
}

constexpr double dbPerNeper = 20 / std::numbers::ln10;  // 20·log10(v) = dbPerNeper·ln(v)
constexpr double nepersPerDB = std::numbers::ln10 / 20; // 10^(g/20) = e^(g·nepersPerDB)

// The detector-to-gain steps of a stretch, free of recurrences: written without branches (every value worked
// out, then the one the sample needs chosen), so they run several samples per vector. On x86-64 GCC also
// builds a copy for AVX2, chosen at load time; without fused multiply-add, so every machine gets the same
// results.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define OSKEL_ENHANCER_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OSKEL_ENHANCER_CLONES
#endif

// The sibilant band turned down by (threshold / envelope)^exponent wherever its envelope passes the threshold.
OSKEL_ENHANCER_CLONES void deEss(double* __restrict x, const double* __restrict band,
                                 const double* __restrict envelope, std::size_t n, double threshold,
                                 double lnThreshold, double exponent) {
    for (std::size_t i = 0; i < n; ++i) {
        const double g = fastmath::exp<true>(exponent * (lnThreshold - fastmath::ln<true>(envelope[i])));
        const double lowered = x[i] - band[i] * (1 - g);
        x[i] = threshold < envelope[i] ? lowered : x[i];
    }
}

// Compressor reduction in dB from the envelope (soft knee 8 dB wide), in place; the lift's target share from
// its envelope (0 at 30 dB under the speech level, 1 from 20 dB under it), in place.
OSKEL_ENHANCER_CLONES void gainTargets(double* __restrict envelope, double* __restrict lift, std::size_t n,
                                       double kneeStart, double thresholdDB, double slope, double liftStart,
                                       double liftFull, double voiceDB) {
    for (std::size_t i = 0; i < n; ++i) {
        const double level = envelope[i] + 1e-9;
        const double over = dbPerNeper * fastmath::ln<true>(level) - thresholdDB;
        const double knee = over >= -4 ? (over + 4) * (over + 4) * slope / 16 : 0;
        const double reduction = over > 4 ? over * slope : knee;
        envelope[i] = level >= kneeStart ? reduction : 0;

        const double liftLevel = lift[i] + 1e-9;
        const double share = std::clamp((dbPerNeper * fastmath::ln<true>(liftLevel) - (voiceDB - 30)) * 0.1, 0.0, 1.0);
        const double partial = liftLevel > liftStart ? share : 0;
        lift[i] = liftLevel >= liftFull ? 1 : partial;
    }
}

// The compressor's gain with the lift's share of the makeup gain, applied.
OSKEL_ENHANCER_CLONES void applyGains(double* __restrict x, const double* __restrict reduction,
                                      const double* __restrict share, std::size_t n, double makeupDB) {
    for (std::size_t i = 0; i < n; ++i) {
        const double gainDB = reduction[i] + (makeupDB > 0 ? makeupDB * share[i] : makeupDB);
        const double gained = x[i] * fastmath::exp<true>(gainDB * nepersPerDB);
        x[i] = gainDB != 0 ? gained : x[i];
    }
}

} // namespace

void VoiceEnhancer::Biquad::setCoefficients(const Biquad& design) {
    b0 = design.b0;
    b1 = design.b1;
    b2 = design.b2;
    a1 = design.a1;
    a2 = design.a2;
}

VoiceEnhancer::Biquad VoiceEnhancer::Biquad::highPass(double frequency, double sampleRate) {
    const double w = omega(frequency, sampleRate);
    const double cosw = std::cos(w);
    const double alpha = std::sin(w) / 1.4142;
    return normalised((1 + cosw) / 2, -(1 + cosw), (1 + cosw) / 2, 1 + alpha, -2 * cosw, 1 - alpha);
}

VoiceEnhancer::Biquad VoiceEnhancer::Biquad::lowShelf(double frequency, double gainDB, double sampleRate) {
    const double w = omega(frequency, sampleRate);
    const double cosw = std::cos(w);
    const double a = std::pow(10, gainDB / 40);
    const double alpha = std::sin(w) / 2 * std::sqrt(2.0);
    const double k = 2 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1) - (a - 1) * cosw + k), 2 * a * ((a - 1) - (a + 1) * cosw),
                      a * ((a + 1) - (a - 1) * cosw - k), (a + 1) + (a - 1) * cosw + k,
                      -2 * ((a - 1) + (a + 1) * cosw), (a + 1) + (a - 1) * cosw - k);
}

VoiceEnhancer::Biquad VoiceEnhancer::Biquad::highShelf(double frequency, double gainDB, double sampleRate) {
    const double w = omega(frequency, sampleRate);
    const double cosw = std::cos(w);
    const double a = std::pow(10, gainDB / 40);
    const double alpha = std::sin(w) / 2 * std::sqrt(2.0);
    const double k = 2 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1) + (a - 1) * cosw + k), -2 * a * ((a - 1) + (a + 1) * cosw),
                      a * ((a + 1) + (a - 1) * cosw - k), (a + 1) - (a - 1) * cosw + k,
                      2 * ((a - 1) - (a + 1) * cosw), (a + 1) - (a - 1) * cosw - k);
}

VoiceEnhancer::Biquad VoiceEnhancer::Biquad::peaking(double frequency, double gainDB, double sampleRate) {
    const double w = omega(frequency, sampleRate);
    const double cosw = std::cos(w);
    const double a = std::pow(10, gainDB / 40);
    const double alpha = std::sin(w) / 1.8;
    return normalised(1 + alpha * a, -2 * cosw, 1 - alpha * a, 1 + alpha / a, -2 * cosw, 1 - alpha / a);
}

VoiceEnhancer::Biquad VoiceEnhancer::Biquad::bandPass(double frequency, double sampleRate) {
    const double w = omega(frequency, sampleRate);
    const double alpha = std::sin(w) / 2.4;
    return normalised(alpha, 0, -alpha, 1 + alpha, -2 * std::cos(w), 1 - alpha);
}

VoiceEnhancer::VoiceEnhancer(int sampleRate)
    : sampleRate_(std::max(sampleRate, 1)), sibilanceAttack_(coefficient(0.001, sampleRate_)),
      sibilanceRelease_(coefficient(0.03, sampleRate_)), attack_(coefficient(0.006, sampleRate_)),
      release_(coefficient(0.16, sampleRate_)), liftAttack_(coefficient(0.001, sampleRate_)),
      liftRelease_(coefficient(0.04, sampleRate_)), liftSmoothing_(coefficient(0.01, sampleRate_)),
      limiterRelease_(coefficient(0.05, sampleRate_)) {}

void VoiceEnhancer::setDeEssRatio(double ratio) {
    deEssRatio_ = ratio;
    deEssExponent_ = 1 - 1 / ratio;
}

void VoiceEnhancer::clearFilterStates() {
    for (Biquad* section : {&highPass_, &lowShelf_, &presence_, &airShelf_, &sibilance_})
        section->clearState();
    sibilanceEnvelope_ = 0;
}

void VoiceEnhancer::configure(float clarity, float loudness, const SpeechLevels& levels) {
    const double c = clampedAmount(clarity);
    const double l = clampedAmount(loudness);
    // Levels come from measurement or storage; a value that is not finite falls back to the unmeasured one.
    const double speech = std::isfinite(levels.speechDB) ? levels.speechDB : SpeechLevels::unknown().speechDB;
    const double floor = std::isfinite(levels.floorDB) ? levels.floorDB : SpeechLevels::unknown().floorDB;

    clarity_ = c;
    loudness_ = l;
    warmthAmount_ = c;
    deEssAmount_ = c;
    removeRumble_ = c > 0;
    isBypassed_ = c == 0 && l == 0;

    if (c > 0) {
        highPass_.setCoefficients(Biquad::highPass(70, sampleRate_));
        lowShelf_.setCoefficients(Biquad::lowShelf(200, 2 * c, sampleRate_));
        presence_.setCoefficients(Biquad::peaking(3200, 3.5 * c, sampleRate_));
        airShelf_.setCoefficients(Biquad::highShelf(9000, 1.5 * c, sampleRate_));
        sibilance_.setCoefficients(Biquad::bandPass(7000, sampleRate_));
        setDeEssRatio(1 + 3 * c);
    } else {
        clearFilterStates();
    }

    ratio_ = 1 + 3.5 * l;
    compressionSlope_ = 1 / ratio_ - 1;
    thresholdDB_ = speech - 14;
    voiceDB_ = speech;
    if (l == 0) {
        makeupGainDB_ = 0;
    } else {
        const double wanted = (-20 - speech) * l + (1 - 1 / ratio_) * 14;
        // Lifting more than the background allows would bring the noise floor up with the voice.
        const double floorCap = std::clamp(-45 - floor, 3.0, 18.0);
        makeupGainDB_ = std::max(std::min(wanted, floorCap), -6.0);
    }
    outputCeiling_ = 0.98 - 0.09 * l;
    // Linear levels where the knee starts and where the lift begins and is complete: below them the
    // logarithms need not be taken.
    kneeStart_ = std::pow(10, (thresholdDB_ - 4) / 20);
    liftStart_ = std::pow(10, (voiceDB_ - 30) / 20);
    liftFull_ = std::pow(10, (voiceDB_ - 20) / 20);
    if (l == 0) envelope_ = liftEnvelope_ = liftShare_ = 0;
}

void VoiceEnhancer::configure(const SoundSettings& settings, const SpeechLevels& levels) {
    configure(SoundSettings::amount(settings.clarity), SoundSettings::amount(settings.level), levels);
    warmthAmount_ = SoundSettings::amount(settings.warmth);
    deEssAmount_ = SoundSettings::amount(settings.sibilance);
    removeRumble_ = settings.removeRumble;
    highPass_.setCoefficients(Biquad::highPass(80, sampleRate_));
    lowShelf_.setCoefficients(Biquad::lowShelf(200, 4 * warmthAmount_, sampleRate_));
    sibilance_.setCoefficients(Biquad::bandPass(7000, sampleRate_));
    setDeEssRatio(1 + 3 * deEssAmount_);
    isBypassed_ =
        clarity_ == 0 && deEssAmount_ == 0 && warmthAmount_ == 0 && loudness_ == 0 && !removeRumble_;
}

void VoiceEnhancer::process(std::span<float> samples) {
    if (isBypassed_) return;
    constexpr std::size_t stretch = 128;
    double x[stretch], band[stretch], first[stretch], second[stretch];

    for (std::size_t start = 0, n = 0; start < samples.size(); start += n) {
        n = std::min(
            {stretch, samples.size() - start, static_cast<std::size_t>(flushInterval - sinceFlush_)});
        float* io = samples.data() + start;

        // Local copies keep the filter states in registers. The sibilance band and its envelope are followed
        // in the same loop: their recurrences are independent of the filters', so they overlap.
        Biquad highPass = highPass_, lowShelf = lowShelf_, presence = presence_, airShelf = airShelf_;
        const bool deEssing = deEssAmount_ > 0;
        if (deEssing) {
            double e = sibilanceEnvelope_;
            Biquad sibilance = sibilance_;
            const double attack = sibilanceAttack_, release = sibilanceRelease_;
            for (std::size_t i = 0; i < n; ++i) {
                double v = std::isfinite(io[i]) ? io[i] : 0.0;
                if (removeRumble_) v = highPass(v);
                if (warmthAmount_ > 0) v = lowShelf(v);
                if (clarity_ > 0) v = airShelf(presence(v));
                x[i] = v;
                const double s = sibilance(v);
                e = follow(e, std::fabs(s), attack, release);
                band[i] = s;
                first[i] = e;
            }
            sibilanceEnvelope_ = e;
            sibilance_ = sibilance;
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                double v = std::isfinite(io[i]) ? io[i] : 0.0;
                if (removeRumble_) v = highPass(v);
                if (warmthAmount_ > 0) v = lowShelf(v);
                if (clarity_ > 0) v = airShelf(presence(v));
                x[i] = v;
            }
        }
        highPass_ = highPass;
        lowShelf_ = lowShelf;
        presence_ = presence;
        airShelf_ = airShelf;

        if (deEssing) deEss(x, band, first, n, sibilanceThreshold_, lnSibilanceThreshold_, deEssExponent_);

        if (loudness_ > 0) {
            double env = envelope_, lift = liftEnvelope_;
            for (std::size_t i = 0; i < n; ++i) {
                const double a = std::fabs(x[i]);
                env = follow(env, a, attack_, release_);
                lift = follow(lift, a, liftAttack_, liftRelease_);
                first[i] = env;
                second[i] = lift;
            }
            envelope_ = env;
            liftEnvelope_ = lift;
            gainTargets(first, second, n, kneeStart_, thresholdDB_, compressionSlope_, liftStart_, liftFull_,
                        voiceDB_);
            double share = liftShare_;
            for (std::size_t i = 0; i < n; ++i) {
                share = liftSmoothing_ * share + (1 - liftSmoothing_) * second[i];
                second[i] = share;
            }
            liftShare_ = share;
            applyGains(x, first, second, n, makeupGainDB_);
        }

        double gain = limiterGain_;
        for (std::size_t i = 0; i < n; ++i) {
            gain = limited(x[i], gain);
            io[i] = static_cast<float>(x[i] * gain);
        }
        limiterGain_ = gain;
        if ((sinceFlush_ += static_cast<int>(n)) == flushInterval) flushTinyStates();
    }
}

void VoiceEnhancer::flushTinyStates() {
    for (Biquad* section : {&highPass_, &lowShelf_, &presence_, &airShelf_, &sibilance_})
        for (double* z : {&section->z1, &section->z2})
            if (std::fabs(*z) < 1e-20) *z = 0;
    for (double* state : {&sibilanceEnvelope_, &envelope_, &liftEnvelope_, &liftShare_})
        if (*state < 1e-20) *state = 0;
    sinceFlush_ = 0;
}

void VoiceEnhancer::reset() {
    clearFilterStates();
    envelope_ = liftEnvelope_ = liftShare_ = 0;
    limiterGain_ = 1;
    sinceFlush_ = 0;
}

float Enhancement::amount(int percent) {
    return static_cast<float>(std::clamp(percent, 0, 100)) / 100.0f;
}

std::vector<float> EnhancedMix::render(std::span<const float> dry, std::span<const float> wet, float strength,
                                       float clarity, float loudness, const SpeechLevels& levels,
                                       int sampleRate) {
    VoiceEnhancer enhancer(sampleRate);
    enhancer.configure(clarity, loudness, levels);
    const std::size_t count = std::min(dry.size(), wet.size());
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = dry[i] + strength * (wet[i] - dry[i]);
    enhancer.process(std::span<float>(out));
    return out;
}

} // namespace oskel
