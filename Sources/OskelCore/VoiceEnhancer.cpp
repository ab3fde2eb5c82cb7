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
// builds copies for AVX-512 and AVX2, chosen at load time; without fused multiply-add (the file is built
// without contraction), so every machine gets the same results.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define OSKEL_ENHANCER_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
// The runs' recurrences keep more of their states in registers with AVX-512's 32 (multiply-adds stay
// unfused: the file is built without contraction).
#define OSKEL_ENHANCER_REGISTERS __attribute__((target_clones("avx512f", "default")))
#else
#define OSKEL_ENHANCER_CLONES
#define OSKEL_ENHANCER_REGISTERS
#endif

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
        const double share =
            std::clamp((dbPerNeper * fastmath::ln<true>(liftLevel) - (voiceDB - 30)) * 0.1, 0.0, 1.0);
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

OSKEL_ENHANCER_REGISTERS void VoiceEnhancer::process(std::span<float> samples) {
    if (isBypassed_) return;
    // The chain's four recurrences (filters with the sibilance detector, level detectors, lift share,
    // limiter) each take a few dependent operations per sample. They run skewed by one stretch: one loop
    // advances the filters on stretch k, the detectors on k - 1, the share on k - 2 and the limiter on k - 3,
    // so the four chains overlap; the work free of recurrences runs on a whole stretch between them. Each
    // stage does exactly its own arithmetic in order, so the results are those of one sample at a time.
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
    Biquad highPass = highPass_, lowShelf = lowShelf_, presence = presence_, airShelf = airShelf_,
           sibilance = sibilance_;
    double sibilanceEnvelope = sibilanceEnvelope_, envelope = envelope_, lift = liftEnvelope_,
           share = liftShare_, gain = limiterGain_;
    const double sibilanceAttack = sibilanceAttack_, sibilanceRelease = sibilanceRelease_;
    const double attack = attack_, release = release_, liftAttack = liftAttack_, liftRelease = liftRelease_;
    const double smoothing = liftSmoothing_;

    const auto filter = [&](Slot& s, std::size_t i) {
        double v = std::isfinite(s.io[i]) ? s.io[i] : 0.0;
        if (rumble) v = highPass(v);
        if (warmth) v = lowShelf(v);
        if (clarity) v = airShelf(presence(v));
        s.x[i] = v;
        if (deEssing) {
            const double b = sibilance(v);
            sibilanceEnvelope = follow(sibilanceEnvelope, std::fabs(b), sibilanceAttack, sibilanceRelease);
            s.band[i] = b;
            s.first[i] = sibilanceEnvelope;
        }
    };
    const auto detect = [&](Slot& s, std::size_t i) {
        const double a = std::fabs(s.x[i]);
        envelope = follow(envelope, a, attack, release);
        lift = follow(lift, a, liftAttack, liftRelease);
        s.first[i] = envelope;
        s.second[i] = lift;
    };
    const auto smooth = [&](Slot& s, std::size_t i) {
        share = smoothing * share + (1 - smoothing) * s.second[i];
        s.second[i] = share;
    };
    const auto limit = [&](Slot& s, std::size_t i) {
        gain = limited(s.x[i], gain);
        s.io[i] = static_cast<float>(s.x[i] * gain);
    };
    const auto tiny = [](double& z) {
        if (std::fabs(z) < 1e-20) z = 0;
    };
    const auto small = [](double& state) {
        if (state < 1e-20) state = 0;
    };
    // What follows each stage's last sample of a stretch: its share of the flush, then the stretch's work
    // free of recurrences before the next stage.
    const auto filtered = [&](Slot& s) {
        if (s.flush) {
            // Named one by one: a pointer to a local filter would keep its state out of registers.
            tiny(highPass.z1), tiny(highPass.z2), tiny(lowShelf.z1), tiny(lowShelf.z2);
            tiny(presence.z1), tiny(presence.z2), tiny(airShelf.z1), tiny(airShelf.z2);
            tiny(sibilance.z1), tiny(sibilance.z2);
            small(sibilanceEnvelope);
            if (!leveling) {
                small(envelope);
                small(lift);
                small(share);
            }
        }
        if (deEssing)
            deEss(s.x, s.band, s.first, s.n, sibilanceThreshold_, lnSibilanceThreshold_, deEssExponent_);
    };
    const auto detected = [&](Slot& s) {
        if (s.flush) {
            small(envelope);
            small(lift);
        }
        gainTargets(s.first, s.second, s.n, kneeStart_, thresholdDB_, compressionSlope_, liftStart_,
                    liftFull_, voiceDB_);
    };
    const auto smoothed = [&](Slot& s) {
        if (s.flush) small(share);
        applyGains(s.x, s.first, s.second, s.n, makeupGainDB_);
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
            if (f && e && m && last)
                for (; i < common; ++i) {
                    filter(*f, i);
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
        if (last) last->n = 0; // done
    }

    highPass_ = highPass;
    lowShelf_ = lowShelf;
    presence_ = presence;
    airShelf_ = airShelf;
    sibilance_ = sibilance;
    sibilanceEnvelope_ = sibilanceEnvelope;
    envelope_ = envelope;
    liftEnvelope_ = lift;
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
