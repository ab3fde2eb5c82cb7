#include "Sound/VoiceEnhancer.hpp"

#include "Sound/CpuFeatures.hpp"
#include "Sound/VoiceEnhancerBlocks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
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
// builds copies for AVX-512 and AVX2, chosen at load time; without fused multiply-add (the file is built
// without contraction), so every machine gets the same results. The AVX-512 runs use the forms in
// VoiceEnhancerBlocks instead (the same to rounding), whose logarithms and exponentials keep their tables in
// registers.
#if OSKEL_HAS_TARGET_CLONES
#define OSKEL_ENHANCER_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
// The runs' recurrences keep more of their states in registers with AVX-512's 32 (multiply-adds stay
// unfused: the file is built without contraction).
#define OSKEL_ENHANCER_REGISTERS __attribute__((target_clones("avx512f", "default"), flatten))
#else
#define OSKEL_ENHANCER_CLONES
#define OSKEL_ENHANCER_REGISTERS
#endif
// The runs' copies for processors with AVX2 and FMA, and with AVX-512 as well.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define OSKEL_ENHANCER_AVX2 __attribute__((target("avx2,fma"), flatten))
#define OSKEL_ENHANCER_AVX512 __attribute__((target("avx512f,avx512vl,avx2,fma"), flatten))
#else
#define OSKEL_ENHANCER_AVX2
#define OSKEL_ENHANCER_AVX512
#endif

// Whether any of the values passes the threshold (branch-free, so it vectorises): stretches where none does
// can leave out the logarithms and exponentials the passing ones need.
OSKEL_ENHANCER_CLONES bool anyAbove(const double* __restrict values, std::size_t n, double threshold) {
    std::int64_t any = 0; // a mask of whole-width integers, which the vectoriser takes
    for (std::size_t i = 0; i < n; ++i)
        any |= threshold < values[i] ? -1 : 0;
    return any != 0;
}

// Which of gainTargets' logarithms a stretch needs: 1 if an envelope reaches the knee, 2 if a lift envelope
// lies between its two levels (the same comparisons as there).
OSKEL_ENHANCER_CLONES int neededLogs(const double* __restrict envelope, const double* __restrict lift,
                                     std::size_t n, double kneeStart, double liftStart, double liftFull) {
    std::int64_t compress = 0, partial = 0; // masks, as in anyAbove
    for (std::size_t i = 0; i < n; ++i) {
        compress |= envelope[i] + 1e-9 >= kneeStart ? -1 : 0;
        const double liftLevel = lift[i] + 1e-9;
        partial |= liftLevel > liftStart && liftLevel < liftFull ? -1 : 0;
    }
    return (compress != 0 ? 1 : 0) | (partial != 0 ? 2 : 0);
}

// The sibilant band turned down by (threshold / envelope)^exponent wherever its envelope passes the
// threshold.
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
// its envelope (VoiceEnhancer::gateShare) times weight, in place. Without `compress` no envelope reaches the
// knee, without `partial` no lift envelope lies between the gate's ends: the values those would choose are
// left out.
template <bool compress, bool partial>
OSKEL_ENHANCER_CLONES void gainTargets(double* __restrict envelope, double* __restrict lift, std::size_t n,
                                       double kneeStart, double thresholdDB, double slope, double liftStart,
                                       double liftFull, double voiceDB, double floorDB, double weight) {
    for (std::size_t i = 0; i < n; ++i) {
        const double level = envelope[i] + 1e-9;
        if constexpr (compress) {
            const double over = dbPerNeper * fastmath::ln<true>(level) - thresholdDB;
            const double knee = over >= -4 ? (over + 4) * (over + 4) * slope / 16 : 0;
            const double reduction = over > 4 ? over * slope : knee;
            envelope[i] = level >= kneeStart ? reduction : 0;
        } else {
            envelope[i] = 0;
        }

        const double liftLevel = lift[i] + 1e-9;
        double share = 0;
        if constexpr (partial)
            share = VoiceEnhancer::gateShare(dbPerNeper * fastmath::ln<true>(liftLevel), voiceDB, floorDB);
        const double below = liftLevel > liftStart ? share : 0;
        lift[i] = weight * (liftLevel >= liftFull ? 1 : below);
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

// The gain under which each sample stays within the ceiling, ceiling / |x|: the limiter's gain is the
// smaller of it and the recovered gain, which keeps the division off the chain from sample to sample. The
// recovered gain never passes 1, so a stretch with no sample over the ceiling needs no divisions.
OSKEL_ENHANCER_CLONES void limitBounds(const double* __restrict x, double* __restrict bound, std::size_t n,
                                       double ceiling) {
    std::int64_t over = 0; // a mask, as in anyAbove
    for (std::size_t i = 0; i < n; ++i)
        over |= std::fabs(x[i]) > ceiling ? -1 : 0;
    if (over == 0) {
        std::fill(bound, bound + n, 2.0);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        bound[i] = ceiling / std::max(std::fabs(x[i]), 1e-12);
}

// The limiter's gains applied, as floats.
OSKEL_ENHANCER_CLONES void limitOutput(const double* __restrict x, const double* __restrict gain,
                                       float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(x[i] * gain[i]);
}

// The samples as doubles, infinities and NaNs as silence (one corrupt sample must not poison the filter
// states for the rest of the stream); branch-free, so it vectorises.
OSKEL_ENHANCER_CLONES void widen(const float* __restrict in, double* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const bool finite = (std::bit_cast<std::uint32_t>(in[i]) & 0x7F800000u) != 0x7F800000u;
        out[i] = finite ? static_cast<double>(in[i]) : 0.0;
    }
}

const bool cpuHasAvx2 = enhancerblocks::available && cpu::hasAvx2Fma();
const bool cpuHasAvx512 = enhancerblocks::available && cpu::hasAvx512();
bool blocksOnAvx2 = cpuHasAvx2;
bool blocksOnAvx512 = cpuHasAvx512;

} // namespace

bool VoiceEnhancer::Paths::haveAvx2Fma() {
    return cpuHasAvx2;
}

void VoiceEnhancer::Paths::useAvx2(bool enabled) {
    blocksOnAvx2 = enabled && cpuHasAvx2;
}

bool VoiceEnhancer::Paths::haveAvx512() {
    return cpuHasAvx512;
}

void VoiceEnhancer::Paths::useAvx512(bool enabled) {
    blocksOnAvx512 = enabled && cpuHasAvx512;
}

VoiceEnhancer::Biquad::Blocks VoiceEnhancer::Biquad::blocks() const {
    using Real = long double;
    constexpr int n = Blocks::length;
    // The outputs of a block from one input at its start, or from a state with no input.
    const auto response = [this](Real x0, Real s1, Real s2, Real(&y)[n]) {
        for (int j = 0; j < n; ++j) {
            const Real x = j == 0 ? x0 : 0;
            y[j] = b0 * x + s1;
            s1 = s2 + b1 * x - a1 * y[j];
            s2 = b2 * x - a2 * y[j];
        }
    };
    Blocks out{};
    Real impulse[n], first[n], second[n];
    response(1, 0, 0, impulse);
    response(0, 1, 0, first);
    response(0, 0, 1, second);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i <= j; ++i)
            out.columns[i][j] = static_cast<double>(impulse[j - i]);
        out.fromState[0][j] = static_cast<double>(first[j]);
        out.fromState[1][j] = static_cast<double>(second[j]);
    }
    return out;
}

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

void VoiceEnhancer::updateBlocks() {
    const Biquad* sections[] = {&highPass_, &lowShelf_, &presence_, &airShelf_, &sibilance_};
    for (std::size_t k = 0; k < 5; ++k)
        blocks_[k] = sections[k]->blocks();

    // The cascade of the enabled sections one sample at a time, in long double: state s (two per section)
    // and input x give the output, and s becomes the next state.
    using Real = long double;
    const Biquad* cascade[4];
    int count = 0;
    if (removeRumble_) cascade[count++] = &highPass_;
    if (warmthAmount_ > 0) cascade[count++] = &lowShelf_;
    if (clarity_ > 0) cascade[count++] = &presence_, cascade[count++] = &airShelf_;
    const auto step = [&](Real(&s)[8], Real x) {
        for (int k = 0; k < count; ++k) {
            const Biquad& b = *cascade[k];
            const Real y = b.b0 * x + s[2 * k];
            s[2 * k] = s[2 * k + 1] + b.b1 * x - b.a1 * y;
            s[2 * k + 1] = b.b2 * x - b.a2 * y;
            x = y;
        }
        return x;
    };
    constexpr int n = CascadeBlocks::length;
    CascadeBlocks& c = cascadeBlocks_;
    c = {};
    c.states = 2 * count;
    for (int i = 0; i < n; ++i) {
        Real s[8] = {};
        for (int j = 0; j < n; ++j)
            c.fromInput[i][j] = static_cast<double>(step(s, j == i ? 1 : 0));
        for (int r = 0; r < 8; ++r)
            c.nextFromInput[i][r] = static_cast<double>(s[r]);
    }
    for (int state = 0; state < c.states; ++state) {
        Real s[8] = {};
        s[state] = 1;
        for (int j = 0; j < n; ++j)
            c.fromState[state][j] = static_cast<double>(step(s, 0));
        for (int r = 0; r < 8; ++r)
            c.nextFromState[state][r] = static_cast<double>(s[r]);
    }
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
    floorDB_ = floor;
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
    liftStart_ = std::pow(10, std::max(voiceDB_ - 30, floorDB_ + floorClosedDB) / 20);
    liftFull_ = std::pow(10, std::max(voiceDB_ - 20, floorDB_ + floorOpenDB) / 20);
    if (l == 0) envelope_ = liftEnvelope_ = liftShare_ = 0;
    updateBlocks();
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
    updateBlocks();
}

void VoiceEnhancer::process(std::span<float> samples) {
    if (isBypassed_) return;
    if (blocksOnAvx512)
        processAvx512(samples);
    else if (blocksOnAvx2)
        processAvx2(samples);
    else
        processPlain(samples);
}

OSKEL_ENHANCER_REGISTERS void VoiceEnhancer::processPlain(std::span<float> samples) {
    processRuns<false>(samples);
}

OSKEL_ENHANCER_AVX2 void VoiceEnhancer::processAvx2(std::span<float> samples) {
    processRuns<true>(samples);
}

OSKEL_ENHANCER_AVX512 void VoiceEnhancer::processAvx512(std::span<float> samples) {
    processRuns<true>(samples);
}

template <bool fused>
[[gnu::always_inline]] inline void VoiceEnhancer::processRuns(std::span<float> samples) {
    // The chain's four recurrences (sibilance detector, level detectors, lift share, limiter) each take a few
    // dependent operations per sample. They run skewed by one stretch: one loop advances the sibilance
    // detector on stretch k, the level detectors on k - 1, the share on k - 2 and the limiter on k - 3, so
    // the four chains overlap; the filters (in block form where the processor allows) and the work free of
    // recurrences run on a whole stretch between them. Each stage does its own arithmetic in order, so the
    // results are those of one sample at a time to rounding (the block form, fused multiply-adds, and the
    // limiter's comparison made against a bound worked out ahead).
    constexpr std::size_t stretch = 128;
    struct Slot {
        double x[stretch], band[stretch], first[stretch], second[stretch];
        float* io;
        std::size_t n;
        bool flush; // the stretch ends on a flush of the tiny states
    };
    Slot slots[4];

    const bool deEssing = deEssAmount_ > 0, leveling = loudness_ > 0;
    const bool rumble = removeRumble_, warmth = warmthAmount_ > 0, clarity = clarity_ > 0;
    double sibilanceEnvelope = sibilanceEnvelope_, share = liftShare_, gain = limiterGain_;
    // The level and lift followers side by side: the same input, the same steps.
    typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
    Pair levels = {envelope_, liftEnvelope_};
    const double sibilanceAttack = sibilanceAttack_, sibilanceRelease = sibilanceRelease_;
    const double attack = attack_, release = release_, liftAttack = liftAttack_, liftRelease = liftRelease_;
    const double smoothing = liftSmoothing_;
    // a·b + c, in one rounding on the processors that have it (the one-sample form rounds twice).
    const auto madd = [](double a, double b, double c) {
        if constexpr (fused)
            return __builtin_fma(a, b, c);
        else
            return a * b + c;
    };

    // The enabled sections in order: the cascade, then the sibilance band from its output.
    Biquad* const all[5] = {&highPass_, &lowShelf_, &presence_, &airShelf_, &sibilance_};
    int order[5], cascade = 0;
    if (rumble) order[cascade++] = 0;
    if (warmth) order[cascade++] = 1;
    if (clarity) order[cascade++] = 2, order[cascade++] = 3;
    const int sections = cascade + (deEssing ? 1 : 0);
    if (deEssing) order[cascade] = 4;
    const int width = blocksOnAvx512 ? 8 : blocksOnAvx2 ? 4 : 1;

    // A new stretch through the filters into x, its sibilant band into band.
    const auto filterStretch = [&](Slot& s) {
        widen(s.io, s.x, s.n);
        const std::size_t whole = width > 1 ? s.n - s.n % static_cast<std::size_t>(width) : 0;
        if (whole > 0 && sections > 0) {
            enhancerblocks::Section run[5];
            for (int k = 0; k < sections; ++k) {
                const Biquad& b = *all[order[k]];
                run[k] = {&blocks_[order[k]], b.b1, b.b2, b.a1, b.a2, b.z1, b.z2};
            }
            if (width == 8 && cascade > 0) {
                // The cascade as one system, the band section after it.
                double states[8] = {};
                for (int k = 0; k < cascade; ++k)
                    states[2 * k] = run[k].z1, states[2 * k + 1] = run[k].z2;
                enhancerblocks::cascade8(s.x, s.band, whole, cascadeBlocks_, states,
                                         deEssing ? &run[cascade] : nullptr);
                for (int k = 0; k < cascade; ++k)
                    run[k].z1 = states[2 * k], run[k].z2 = states[2 * k + 1];
            } else if (width == 8) {
                enhancerblocks::run8(s.x, s.band, whole, run, cascade, deEssing);
            } else {
                enhancerblocks::run4(s.x, s.band, whole, run, cascade, deEssing);
            }
            for (int k = 0; k < sections; ++k) {
                all[order[k]]->z1 = run[k].z1;
                all[order[k]]->z2 = run[k].z2;
            }
        }
        // The rest sample by sample, on copies the compiler can keep in registers.
        Biquad highPass = highPass_, lowShelf = lowShelf_, presence = presence_, airShelf = airShelf_,
               sibilance = sibilance_;
        for (std::size_t i = whole; i < s.n; ++i) {
            double v = s.x[i];
            if (rumble) v = highPass(v);
            if (warmth) v = lowShelf(v);
            if (clarity) v = airShelf(presence(v));
            s.x[i] = v;
            if (deEssing) s.band[i] = sibilance(v);
        }
        if (s.flush) {
            for (Biquad* section : {&highPass, &lowShelf, &presence, &airShelf, &sibilance})
                for (double* z : {&section->z1, &section->z2})
                    if (std::fabs(*z) < 1e-20) *z = 0;
        }
        highPass_ = highPass;
        lowShelf_ = lowShelf;
        presence_ = presence;
        airShelf_ = airShelf;
        sibilance_ = sibilance;
    };
    // The followers as follow().
    const auto follows = [&](double envelope, double input, double attack, double release) {
        return std::max(madd(envelope, attack, input * (1 - attack)),
                        madd(envelope, release, input * (1 - release)));
    };
    const auto filter = [&](Slot& s, std::size_t i) {
        if (deEssing) {
            sibilanceEnvelope =
                follows(sibilanceEnvelope, std::fabs(s.band[i]), sibilanceAttack, sibilanceRelease);
            s.first[i] = sibilanceEnvelope;
        }
    };
    const Pair attacks = {attack, liftAttack}, releases = {release, liftRelease};
    const Pair attackShares = 1 - attacks, releaseShares = 1 - releases;
    const auto pairMadd = [](Pair a, Pair b, Pair c) {
        if constexpr (fused)
            return Pair{__builtin_fma(a[0], b[0], c[0]), __builtin_fma(a[1], b[1], c[1])};
        else
            return a * b + c;
    };
    const auto detect = [&](Slot& s, std::size_t i) {
        const double a = std::fabs(s.x[i]);
        const Pair input = {a, a};
        const Pair up = pairMadd(levels, attacks, input * attackShares);
        const Pair down = pairMadd(levels, releases, input * releaseShares);
        levels = up < down ? down : up; // std::max, lane by lane
        s.first[i] = levels[0];
        s.second[i] = levels[1];
    };
    // The target's share comes weighed by 1 - smoothing from gainTargets.
    const auto smooth = [&](Slot& s, std::size_t i) {
        share = madd(smoothing, share, s.second[i]);
        s.second[i] = share;
    };
    const double limiterRelease = limiterRelease_;
    const auto limit = [&](Slot& s, std::size_t i) {
        // As limited(), with the needed gain worked out ahead (in band).
        gain = std::min(madd(gain, limiterRelease, 1 - limiterRelease), s.band[i]);
        s.band[i] = gain; // applied by limitOutput after the stretch
    };
    const auto small = [](double& state) {
        if (state < 1e-20) state = 0;
    };
    const auto smallLevels = [&] {
        for (int k = 0; k < 2; ++k)
            if (levels[k] < 1e-20) levels[k] = 0;
    };
    // What follows each stage's last sample of a stretch: its share of the flush, then the stretch's work
    // free of recurrences before the next stage.
    const auto filtered = [&](Slot& s) {
        if (s.flush) {
            small(sibilanceEnvelope);
            if (!leveling) {
                smallLevels();
                small(share);
            }
        }
        if (deEssing && anyAbove(s.first, s.n, sibilanceThreshold_)) {
            if (width == 8)
                enhancerblocks::deEss(s.x, s.band, s.first, s.n, sibilanceThreshold_, lnSibilanceThreshold_,
                                      deEssExponent_);
            else
                deEss(s.x, s.band, s.first, s.n, sibilanceThreshold_, lnSibilanceThreshold_, deEssExponent_);
        }
        if (!leveling) limitBounds(s.x, s.band, s.n, outputCeiling_);
    };
    const auto detected = [&](Slot& s) {
        if (s.flush) {
            smallLevels();
        }
        const int needed = neededLogs(s.first, s.second, s.n, kneeStart_, liftStart_, liftFull_);
        if (width == 8) {
            enhancerblocks::gainTargets(needed & 1, needed & 2, s.first, s.second, s.n, kneeStart_,
                                        thresholdDB_, compressionSlope_, liftStart_, liftFull_, voiceDB_,
                                        floorDB_, 1 - smoothing);
            return;
        }
        constexpr decltype(&gainTargets<true, true>) forms[] = {
            gainTargets<false, false>, gainTargets<true, false>, gainTargets<false, true>,
            gainTargets<true, true>};
        forms[needed](s.first, s.second, s.n, kneeStart_, thresholdDB_, compressionSlope_, liftStart_,
                      liftFull_, voiceDB_, floorDB_, 1 - smoothing);
    };
    const auto smoothed = [&](Slot& s) {
        if (s.flush) small(share);
        if (width == 8)
            enhancerblocks::applyGains(s.x, s.first, s.second, s.n, makeupGainDB_);
        else
            applyGains(s.x, s.first, s.second, s.n, makeupGainDB_);
        limitBounds(s.x, s.band, s.n, outputCeiling_);
    };

    // Without the leveling stages the limiter follows the filters one stretch behind.
    const std::ptrdiff_t depth = leveling ? 4 : 2;
    std::size_t start = 0;
    int since = sinceFlush_;
    for (std::ptrdiff_t k = 0;; ++k) {
        // Stretch k starts here (if any samples are left); stage d works on stretch k - d.
        if (start < samples.size()) {
            Slot& s = slots[k % 4];
            s.n =
                std::min({stretch, samples.size() - start, static_cast<std::size_t>(flushInterval - since)});
            s.io = samples.data() + start;
            start += s.n;
            since += static_cast<int>(s.n);
            s.flush = since == flushInterval;
            if (s.flush) since = 0;
            filterStretch(s);
        } else {
            slots[k % 4].n = 0;
        }
        Slot* stage[4] = {};
        std::size_t common = stretch;
        bool any = false;
        for (std::ptrdiff_t d = 0; d < depth; ++d) {
            if (k - d < 0) break;
            Slot& s = slots[(k - d) % 4];
            if (s.n == 0) continue;
            stage[d] = &s;
            common = std::min(common, s.n);
            any = true;
        }
        if (!any) {
            if (start >= samples.size()) break;
            continue;
        }
        Slot* const last = stage[depth - 1];
        if (leveling) {
            Slot *const f = stage[0], *const e = stage[1], *const m = stage[2];
            std::size_t i = 0;
            // Without the de-esser the filter stage has no recurrence: its check stays out of the loop.
            if (f && e && m && last && deEssing)
                for (; i < common; ++i) {
                    filter(*f, i);
                    detect(*e, i);
                    smooth(*m, i);
                    limit(*last, i);
                }
            else if (e && m && last)
                for (; i < common; ++i) {
                    detect(*e, i);
                    smooth(*m, i);
                    limit(*last, i);
                }
            if (f)
                for (std::size_t j = i; j < f->n; ++j)
                    filter(*f, j);
            if (e)
                for (std::size_t j = i; j < e->n; ++j)
                    detect(*e, j);
            if (m)
                for (std::size_t j = i; j < m->n; ++j)
                    smooth(*m, j);
            if (last)
                for (std::size_t j = i; j < last->n; ++j)
                    limit(*last, j);
            if (f) filtered(*f);
            if (e) detected(*e);
            if (m) smoothed(*m);
        } else {
            Slot* const f = stage[0];
            std::size_t i = 0;
            if (f && last)
                for (; i < common; ++i) {
                    filter(*f, i);
                    limit(*last, i);
                }
            if (f) {
                for (std::size_t j = i; j < f->n; ++j)
                    filter(*f, j);
                filtered(*f);
            }
            if (last)
                for (std::size_t j = i; j < last->n; ++j)
                    limit(*last, j);
        }
        if (last) {
            limitOutput(last->x, last->band, last->io, last->n);
            last->n = 0; // done
        }
    }

    sibilanceEnvelope_ = sibilanceEnvelope;
    envelope_ = levels[0];
    liftEnvelope_ = levels[1];
    liftShare_ = share;
    limiterGain_ = gain;
    sinceFlush_ = since;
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
