/*
 * Vector kernels for the voice enhancer's runs: biquad sections stepped a block of 4 or 8 samples
 * at a time through their precomputed block matrices, a whole cascade as one state-space step per
 * block, and elementwise passes for the de-esser, the gain targets, the gain itself, ln and exp
 * over arrays of doubles. With GCC on x86-64 each body is compiled for its target (width 4 for
 * AVX2 with FMA, width 8 for AVX-512) and `available` is true; otherwise every entry point is an
 * empty function and `available` is false. The filter kernels handle only whole blocks (n / w) and
 * leave the rest of the array alone, while the elementwise passes cover all n. Section states are
 * read on entry and written back on exit, so consecutive calls continue one stream.
 */
#include "Sound/VoiceEnhancerBlocks.hpp"

#include <algorithm>
#include <numbers>

namespace oskel::enhancerblocks {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)

// This build has the vector kernels.
const bool available = true;

// Vectors pass by value only within code inlined into one built for their width: no ABI concerns.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// w doubles in a vector register, and the same at any address.
template <int w> struct Lanes;
// V needs its natural alignment; U has the same lanes at 8-byte alignment and may alias doubles,
// so any double pointer can be read or written as a vector through it.
template <> struct Lanes<4> {
    typedef double V __attribute__((vector_size(4 * sizeof(double))));
    typedef double U __attribute__((vector_size(4 * sizeof(double)), aligned(8), may_alias));
};
template <> struct Lanes<8> {
    typedef double V __attribute__((vector_size(8 * sizeof(double))));
    typedef double U __attribute__((vector_size(8 * sizeof(double)), aligned(8), may_alias));
};

// One section over one block of w samples (out may be in): y = M·x + C·z, then the state after the block from
// its last two inputs and outputs, as the sample form leaves it.
template <int w>
[[gnu::always_inline]] inline void blockStep(const Section& s, double& z1, double& z2, const double* in,
                                             double* out) {
    using V = typename Lanes<w>::V;
    using U = typename Lanes<w>::U;
    // Taken from the Section passed in: the block matrices for these coefficients, which the sums
    // of products below are read from.
    const auto& f = *s.form;
    // Summed pairwise, so the sums' own chain stays short.
    V terms[w];
#pragma GCC unroll 8
    // Row i of columns holds input i's contribution to every output of the block, so each term is
    // one vector multiply.
    for (int i = 0; i < w; ++i)
        terms[i] = *reinterpret_cast<const U*>(f.columns[i]) * in[i];
#pragma GCC unroll 8
    // Tree reduction: for w = 8 the widths are 4, 2, 1, so three dependent additions instead of
    // seven.
    for (int width = w / 2; width > 0; width /= 2)
#pragma GCC unroll 8
        for (int i = 0; i < width; ++i)
            terms[i] += terms[i + width];
    // The state's share of the outputs, added after the inputs' sum so the inputs' work does not
    // wait on z1 and z2.
    const V y = terms[0] + (*reinterpret_cast<const U*>(f.fromState[0]) * z1 +
                            *reinterpret_cast<const U*>(f.fromState[1]) * z2);
    // Read before the store because out may be the same memory as in.
    const double last = in[w - 1], beforeLast = in[w - 2]; // out may be in
    *reinterpret_cast<U*>(out) = y;
    // The z2 the sample form would leave after sample w - 2; the next line then rebuilds z1 after
    // the last sample as that value plus b1·last minus a1·y. This needs w of at least 2.
    const double previous = s.b2 * beforeLast - s.a2 * y[w - 2];
    z1 = (previous + s.b1 * last) - s.a1 * y[w - 1];
    z2 = s.b2 * last - s.a2 * y[w - 1];
}

// The sections skewed by one block: in step b section k works on block b - k, which section k - 1 finished
// in the step before. The sections' chains from block to block are independent within a step, so they
// overlap instead of each waiting for the one before.
template <int w, int cascade, bool band>
[[gnu::always_inline]] inline void blockRun(double* __restrict x, double* __restrict bandOut, std::size_t n,
                                            Section* sections) {
    // The cascade's sections first, then the band section at index cascade.
    constexpr int count = cascade + (band ? 1 : 0);
    if constexpr (count > 0) {
        // Only whole blocks; a remainder of n % w samples is not touched here.
        const std::size_t blocks = n / w;
        double z1[count], z2[count];
        for (int k = 0; k < count; ++k) {
            z1[k] = sections[k].z1;
            z2[k] = sections[k].z2;
        }
        // count - 1 extra steps let the last section reach the last block: with 3 blocks and 2
        // sections, steps 0 to 3 run, and section 1 handles blocks 0, 1, 2 in steps 1, 2, 3.
        for (std::size_t b = 0; b < blocks + count - 1; ++b) {
#pragma GCC unroll 5
            for (int k = 0; k < count; ++k) {
                // For b < k the unsigned subtraction wraps to a huge value, which the test below
                // skips, so no section runs ahead of the one feeding it.
                const std::size_t block = b - static_cast<std::size_t>(k); // wraps below 0
                if (block >= blocks) continue;
                double* const at = x + block * w;
                // The band section reads the cascade's finished output in place but writes to
                // bandOut, so x keeps the cascade's output.
                blockStep<w>(sections[k], z1[k], z2[k], at, band && k == cascade ? bandOut + block * w : at);
            }
        }
        for (int k = 0; k < count; ++k) {
            sections[k].z1 = z1[k];
            sections[k].z2 = z2[k];
        }
    }
}

template <int w>
[[gnu::always_inline]] inline void blockRuns(double* x, double* bandOut, std::size_t n, Section* sections,
                                             int cascade, bool band) {
    // Two cases per section count, odd meaning the band section is present; the default case is
    // four sections with the band.
    switch (cascade * 2 + (band ? 1 : 0)) {
    case 0:
        return;
    case 1:
        return blockRun<w, 0, true>(x, bandOut, n, sections);
    case 2:
        return blockRun<w, 1, false>(x, bandOut, n, sections);
    case 3:
        return blockRun<w, 1, true>(x, bandOut, n, sections);
    case 4:
        return blockRun<w, 2, false>(x, bandOut, n, sections);
    case 5:
        return blockRun<w, 2, true>(x, bandOut, n, sections);
    case 6:
        return blockRun<w, 3, false>(x, bandOut, n, sections);
    case 7:
        return blockRun<w, 3, true>(x, bandOut, n, sections);
    case 8:
        return blockRun<w, 4, false>(x, bandOut, n, sections);
    default:
        return blockRun<w, 4, true>(x, bandOut, n, sections);
    }
}

// The cascade's blocks, the band section one block behind (from what the cascade stored in the step
// before). The cascade's chain from block to block is its states through one sum of products.
template <int states, bool band>
[[gnu::always_inline]] inline void cascadeRun(double* __restrict x, double* __restrict bandOut, std::size_t n,
                                              const VoiceEnhancer::CascadeBlocks& c, double* stateOut,
                                              Section* bandSection) {
    using V = Lanes<8>::V;
    using U = Lanes<8>::U;
    // Reads eight doubles at any address as one vector.
    const auto row = [](const double* p) -> const U& { return *reinterpret_cast<const U*>(p); };
    // The cascade's states, in the order the CascadeBlocks rows expect, carried in one vector
    // across blocks.
    V z = row(stateOut);
    double z1 = 0, z2 = 0;
    // The band section keeps its own two states as scalars; the cascade's vector does not include
    // them.
    if constexpr (band) z1 = bandSection->z1, z2 = bandSection->z2;
    const std::size_t blocks = n / 8;
    // One extra step when the band section runs, so it can process the last block one step after
    // the cascade.
    for (std::size_t b = 0; b < blocks + (band ? 1 : 0); ++b) {
        if (b < blocks) {
            double* const at = x + b * 8;
            V y[8], next[8];
#pragma GCC unroll 8
            // Each input's contribution to all eight outputs and all eight next states, all free
            // of the block-to-block chain.
            for (int i = 0; i < 8; ++i) {
                y[i] = row(c.fromInput[i]) * at[i];
                next[i] = row(c.nextFromInput[i]) * at[i];
            }
#pragma GCC unroll 8
            // Folds the eight products to four before they meet the states' terms.
            for (int i = 0; i < 4; ++i) {
                y[i] += y[i + 4];
                next[i] += next[i + 4];
            }
            // The states' terms in up to four sums, the inputs' (free of the chain) starting the first: the
            // chain from block to block is two multiply-adds and two additions deep, not one per state.
            V fromState[4], nextState[4];
            // The states' terms accumulate in up to four independent vectors; with states 6 or 8
            // the loop below adds states 4 to 7 onto the first sums.
            fromState[0] = ((y[0] + y[1]) + (y[2] + y[3])) + row(c.fromState[0]) * z[0];
            nextState[0] = ((next[0] + next[1]) + (next[2] + next[3])) + row(c.nextFromState[0]) * z[0];
            // With two states only fromState[0] and [1] are filled, which is why sum adds just
            // those two for states == 2.
            constexpr int first = std::min(states, 4);
#pragma GCC unroll 4
            for (int k = 1; k < first; ++k) {
                fromState[k] = row(c.fromState[k]) * z[k];
                nextState[k] = row(c.nextFromState[k]) * z[k];
            }
#pragma GCC unroll 4
            for (int k = 4; k < states; ++k) {
                fromState[k - 4] += row(c.fromState[k]) * z[k];
                nextState[k - 4] += row(c.nextFromState[k]) * z[k];
            }
            const auto sum = [](const V(&part)[4]) {
                if constexpr (states == 2)
                    return part[0] + part[1];
                else
                    return (part[0] + part[1]) + (part[2] + part[3]);
            };
            *reinterpret_cast<U*>(at) = sum(fromState);
            // The next states become the only value carried into the next block.
            z = sum(nextState);
        }
        if constexpr (band) {
            // Block b - 1 was written in place by the cascade in the step before, so the band
            // section filters finished cascade output.
            if (b >= 1) blockStep<8>(*bandSection, z1, z2, x + (b - 1) * 8, bandOut + (b - 1) * 8);
        }
    }
    *reinterpret_cast<U*>(stateOut) = z;
    if constexpr (band) bandSection->z1 = z1, bandSection->z2 = z2;
}

} // namespace

// Dispatch on states·2 plus the band bit: four states with the band section give 9. Only 2, 4, 6
// or 8 states have a form; any other count, zero included, leaves x and the states untouched.
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void
cascade8(double* x, double* bandOut, std::size_t n, const VoiceEnhancer::CascadeBlocks& cascade,
         double* states, Section* band) {
    switch (cascade.states * 2 + (band ? 1 : 0)) {
    case 4:
        return cascadeRun<2, false>(x, bandOut, n, cascade, states, band);
    case 5:
        return cascadeRun<2, true>(x, bandOut, n, cascade, states, band);
    case 8:
        return cascadeRun<4, false>(x, bandOut, n, cascade, states, band);
    case 9:
        return cascadeRun<4, true>(x, bandOut, n, cascade, states, band);
    case 12:
        return cascadeRun<6, false>(x, bandOut, n, cascade, states, band);
    case 13:
        return cascadeRun<6, true>(x, bandOut, n, cascade, states, band);
    case 16:
        return cascadeRun<8, false>(x, bandOut, n, cascade, states, band);
    case 17:
        return cascadeRun<8, true>(x, bandOut, n, cascade, states, band);
    default:
        return;
    }
}

// Width 8, one block per AVX-512 vector.
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void run8(double* x, double* bandOut, std::size_t n,
                                                               Section* sections, int cascade, bool band) {
    blockRuns<8>(x, bandOut, n, sections, cascade, band);
}

// Width 4 for AVX2 with FMA: the same block scheme in 256-bit vectors.
__attribute__((target("avx2,fma"))) void run4(double* x, double* bandOut, std::size_t n, Section* sections,
                                              int cascade, bool band) {
    blockRuns<4>(x, bandOut, n, sections, cascade, band);
}

namespace {

constexpr double dbPerNeper = 20 / std::numbers::ln10;  // 20·log10(v) = dbPerNeper·ln(v)
constexpr double nepersPerDB = std::numbers::ln10 / 20; // 10^(g/20) = e^(g·nepersPerDB)

// Calls block(i, arrays...) on w samples from i for all of n: whole vectors in place, the last few samples
// through a full vector's copy (padded with ones, which every pass takes), written back.
template <int w, int count, typename Block>
[[gnu::always_inline]] inline void inBlocks(std::size_t n, double* const (&arrays)[count], Block block) {
    // For n = 11 and w = 8, whole is 8: one block runs in place, and the last three samples go
    // through a padded copy.
    const std::size_t whole = n - n % w;
    for (std::size_t i = 0; i < whole; i += w)
        block(i, arrays);
    if (whole == n) return;
    double tail[count][w];
    double* pointers[count];
    for (int a = 0; a < count; ++a) {
        // Padding of ones keeps the ln and exp passes on finite inputs in the lanes beyond n.
        std::fill(tail[a], tail[a] + w, 1.0);
        std::copy(arrays[a] + whole, arrays[a] + n, tail[a]);
        pointers[a] = tail[a];
    }
    // Index 0 because the pointers now point at the copies, not the arrays.
    block(0, pointers);
    // Only the n - whole real samples are written back; the padded lanes are dropped.
    for (int a = 0; a < count; ++a)
        std::copy(tail[a], tail[a] + (n - whole), arrays[a] + whole);
}

template <int w> using Math = fastmath::vector::Math<w>;
template <int w> using V = typename Math<w>::V;
// Unaligned loads and stores, since i can be any multiple of w from an arbitrary start.
template <int w> [[gnu::always_inline]] inline V<w> loadAt(const double* p) {
    return *reinterpret_cast<const typename fastmath::vector::Lanes<w>::Unaligned*>(p);
}
template <int w> [[gnu::always_inline]] inline void storeAt(double* p, V<w> v) {
    *reinterpret_cast<typename fastmath::vector::Lanes<w>::Unaligned*>(p) = v;
}

// The sample form's de-esser over arrays: x, the band section's output, and the sibilance envelope
// per sample. Gain g = (threshold / envelope)^exponent is worked out in every lane and kept only
// where the envelope is above the threshold, in place of the branch.
template <int w>
[[gnu::always_inline]] inline void deEssRun(double* x, const double* band, const double* envelope,
                                            std::size_t n, double threshold, double lnThreshold,
                                            double exponent) {
    const Math<w> math;
    double* const arrays[3] = {x, const_cast<double*>(band), const_cast<double*>(envelope)};
    inBlocks<w>(n, arrays, [&](std::size_t i, double* const* a) {
        const V<w> e = loadAt<w>(a[2] + i), v = loadAt<w>(a[0] + i);
        const V<w> g = math.exp(exponent * (lnThreshold - math.ln(e)));
        const V<w> lowered = v - loadAt<w>(a[1] + i) * (1 - g);
        storeAt<w>(a[0] + i, threshold < e ? lowered : v);
    });
}

// Turns the compressor envelope array into its reduction in dB, and the lift envelope array into
// the gate's target times weight, both in place. Without compress the reduction is zero; without
// partial the gate's middle range gives zero, so only levels at or above liftFull get the weight.
template <int w, bool compress, bool partial>
[[gnu::always_inline]] inline void gainTargetsRun(double* envelope, double* lift, std::size_t n,
                                                  double kneeStart, double thresholdDB, double slope,
                                                  double liftStart, double liftFull, double voiceDB,
                                                  double floorDB, double weight) {
    const Math<w> math;
    const V<w> zero = {}, one = zero + 1, weighted = zero + weight;
    double* const arrays[2] = {envelope, lift};
    inBlocks<w>(n, arrays, [&](std::size_t i, double* const* a) {
        const V<w> level = loadAt<w>(a[0] + i) + 1e-9;
        if constexpr (compress) {
            const V<w> over = dbPerNeper * math.ln(level) - thresholdDB;
            // Both knee branches are computed and selected. With slope −0.75 (ratio 4): over = 2
            // gives 6·6·(−0.75)/16 = −1.6875 dB, and over = 6 gives 6·(−0.75) = −4.5 dB.
            const V<w> knee = over >= -4 ? (over + 4) * (over + 4) * slope / 16 : zero;
            const V<w> reduction = over > 4 ? over * slope : knee;
            // Below kneeStart the reduction is zero however the knee formula came out, as in the
            // sample form.
            storeAt<w>(a[0] + i, level >= kneeStart ? reduction : zero);
        } else {
            storeAt<w>(a[0] + i, zero);
        }
        const V<w> liftLevel = loadAt<w>(a[1] + i) + 1e-9;
        V<w> share = zero;
        if constexpr (partial) {
            // As VoiceEnhancer::gateShare.
            const V<w> levelDB = dbPerNeper * math.ln(liftLevel);
            const V<w> byVoice = (levelDB - (voiceDB - 30)) * 0.1;
            const V<w> byFloor = (levelDB - (floorDB + VoiceEnhancer::floorClosedDB)) *
                                 (1 / (VoiceEnhancer::floorOpenDB - VoiceEnhancer::floorClosedDB));
            const V<w> t = byFloor < byVoice ? byFloor : byVoice; // std::min
            share = t < 0 ? zero : 1 < t ? one : t;               // std::clamp
        }
        // The same order as the sample form: fully open at liftFull, the gate's share strictly
        // above liftStart, shut otherwise.
        const V<w> below = liftLevel > liftStart ? share : zero;
        storeAt<w>(a[1] + i, weighted * (liftLevel >= liftFull ? one : below));
    });
}

// Applies the gains in place: makeupDB is scaled by the gate share only when it lifts, and a cut
// applies in full. With reduction −1.5, makeup 6 and share 0.5 the gain is 1.5 dB.
template <int w>
[[gnu::always_inline]] inline void applyGainsRun(double* x, const double* reduction, const double* share,
                                                 std::size_t n, double makeupDB) {
    const Math<w> math;
    double* const arrays[3] = {x, const_cast<double*>(reduction), const_cast<double*>(share)};
    const bool lifting = makeupDB > 0;
    inBlocks<w>(n, arrays, [&](std::size_t i, double* const* a) {
        const V<w> r = loadAt<w>(a[1] + i);
        const V<w> gainDB = lifting ? r + makeupDB * loadAt<w>(a[2] + i) : r + makeupDB;
        const V<w> v = loadAt<w>(a[0] + i);
        const V<w> gained = v * math.exp(gainDB * nepersPerDB);
        // Samples whose gain is exactly 0 dB pass unchanged, as the sample form skips its
        // multiply.
        storeAt<w>(a[0] + i, gainDB != 0 ? gained : v);
    });
}

// Copies into out first, then takes ln there, so x is only read and the padded tail never touches
// it.
template <int w> [[gnu::always_inline]] inline void lnRun(const double* x, double* out, std::size_t n) {
    const Math<w> math;
    std::copy(x, x + n, out);
    double* const arrays[1] = {out};
    inBlocks<w>(n, arrays,
                [&](std::size_t i, double* const* a) { storeAt<w>(a[0] + i, math.ln(loadAt<w>(a[0] + i))); });
}

template <int w> [[gnu::always_inline]] inline void expRun(const double* x, double* out, std::size_t n) {
    const Math<w> math;
    std::copy(x, x + n, out);
    double* const arrays[1] = {out};
    inBlocks<w>(n, arrays, [&](std::size_t i, double* const* a) {
        storeAt<w>(a[0] + i, math.exp(loadAt<w>(a[0] + i)));
    });
}

// The AVX-512 target set shared by the width-8 elementwise kernels.
#define OSKEL_AVX512 __attribute__((target("avx512f,avx512vl,avx2,fma")))

OSKEL_AVX512 void deEss8(double* x, const double* band, const double* envelope, std::size_t n,
                         double threshold, double lnThreshold, double exponent) {
    deEssRun<8>(x, band, envelope, n, threshold, lnThreshold, exponent);
}

template <bool compress, bool partial>
OSKEL_AVX512 void gainTargets8(double* envelope, double* lift, std::size_t n, double kneeStart,
                               double thresholdDB, double slope, double liftStart, double liftFull,
                               double voiceDB, double floorDB, double weight) {
    gainTargetsRun<8, compress, partial>(envelope, lift, n, kneeStart, thresholdDB, slope, liftStart,
                                         liftFull, voiceDB, floorDB, weight);
}

OSKEL_AVX512 void applyGains8(double* x, const double* reduction, const double* share, std::size_t n,
                              double makeupDB) {
    applyGainsRun<8>(x, reduction, share, n, makeupDB);
}

OSKEL_AVX512 void ln8(const double* x, double* out, std::size_t n) {
    lnRun<8>(x, out, n);
}
OSKEL_AVX512 void exp8(const double* x, double* out, std::size_t n) {
    expRun<8>(x, out, n);
}

} // namespace

// The entry points below always take the width-8 AVX-512 forms.
void deEss(double* x, const double* band, const double* envelope, std::size_t n, double threshold,
           double lnThreshold, double exponent) {
    deEss8(x, band, envelope, n, threshold, lnThreshold, exponent);
}

// Picks the instantiation from a table indexed with compress as bit 0 and partial as bit 1:
// compress false, partial true gives index 2, gainTargets8<false, true>.
void gainTargets(bool compress, bool partial, double* envelope, double* lift, std::size_t n, double kneeStart,
                 double thresholdDB, double slope, double liftStart, double liftFull, double voiceDB,
                 double floorDB, double weight) {
    using Form = decltype(&gainTargets8<true, true>);
    constexpr Form forms[4] = {gainTargets8<false, false>, gainTargets8<true, false>,
                               gainTargets8<false, true>, gainTargets8<true, true>};
    forms[(compress ? 1 : 0) | (partial ? 2 : 0)](envelope, lift, n, kneeStart, thresholdDB, slope, liftStart,
                                                  liftFull, voiceDB, floorDB, weight);
}

void applyGains(double* x, const double* reduction, const double* share, std::size_t n, double makeupDB) {
    applyGains8(x, reduction, share, n, makeupDB);
}

void ln(const double* x, double* out, std::size_t n) {
    ln8(x, out, n);
}

void exp(const double* x, double* out, std::size_t n) {
    exp8(x, out, n);
}

#else

// Without the vector kernels: `available` is false and each entry point returns without touching
// its outputs.
const bool available = false;
void cascade8(double*, double*, std::size_t, const VoiceEnhancer::CascadeBlocks&, double*, Section*) {}
void run8(double*, double*, std::size_t, Section*, int, bool) {}
void run4(double*, double*, std::size_t, Section*, int, bool) {}
void deEss(double*, const double*, const double*, std::size_t, double, double, double) {}
void gainTargets(bool, bool, double*, double*, std::size_t, double, double, double, double, double, double,
                 double, double) {}
void applyGains(double*, const double*, const double*, std::size_t, double) {}
void ln(const double*, double*, std::size_t) {}
void exp(const double*, double*, std::size_t) {}

#endif

} // namespace oskel::enhancerblocks
