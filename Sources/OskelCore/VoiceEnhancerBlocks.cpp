#include "VoiceEnhancerBlocks.hpp"

namespace oskel::enhancerblocks {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)

const bool available = true;

namespace {

// w doubles in a vector register, and the same at any address.
template <int w> struct Lanes;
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
    const auto& f = *s.form;
    // Summed pairwise, so the sums' own chain stays short.
    V terms[w];
#pragma GCC unroll 8
    for (int i = 0; i < w; ++i)
        terms[i] = *reinterpret_cast<const U*>(f.columns[i]) * in[i];
#pragma GCC unroll 8
    for (int width = w / 2; width > 0; width /= 2)
#pragma GCC unroll 8
        for (int i = 0; i < width; ++i)
            terms[i] += terms[i + width];
    const V y = terms[0] + (*reinterpret_cast<const U*>(f.fromState[0]) * z1 +
                            *reinterpret_cast<const U*>(f.fromState[1]) * z2);
    const double last = in[w - 1], beforeLast = in[w - 2]; // out may be in
    *reinterpret_cast<U*>(out) = y;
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
    constexpr int count = cascade + (band ? 1 : 0);
    if constexpr (count > 0) {
        const std::size_t blocks = n / w;
        double z1[count], z2[count];
        for (int k = 0; k < count; ++k) {
            z1[k] = sections[k].z1;
            z2[k] = sections[k].z2;
        }
        for (std::size_t b = 0; b < blocks + count - 1; ++b) {
#pragma GCC unroll 5
            for (int k = 0; k < count; ++k) {
                const std::size_t block = b - static_cast<std::size_t>(k); // wraps below 0
                if (block >= blocks) continue;
                double* const at = x + block * w;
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
    const auto row = [](const double* p) -> const U& { return *reinterpret_cast<const U*>(p); };
    V z = row(stateOut);
    double z1 = 0, z2 = 0;
    if constexpr (band) z1 = bandSection->z1, z2 = bandSection->z2;
    const std::size_t blocks = n / 8;
    for (std::size_t b = 0; b < blocks + (band ? 1 : 0); ++b) {
        if (b < blocks) {
            double* const at = x + b * 8;
            V y[8], next[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                y[i] = row(c.fromInput[i]) * at[i];
                next[i] = row(c.nextFromInput[i]) * at[i];
            }
#pragma GCC unroll 8
            for (int i = 0; i < 4; ++i) {
                y[i] += y[i + 4];
                next[i] += next[i + 4];
            }
            V fromState = row(c.fromState[0]) * z[0], nextState = row(c.nextFromState[0]) * z[0];
#pragma GCC unroll 8
            for (int k = 1; k < states; ++k) {
                fromState += row(c.fromState[k]) * z[k];
                nextState += row(c.nextFromState[k]) * z[k];
            }
            *reinterpret_cast<U*>(at) = ((y[0] + y[1]) + (y[2] + y[3])) + fromState;
            z = ((next[0] + next[1]) + (next[2] + next[3])) + nextState;
        }
        if constexpr (band) {
            if (b >= 1) blockStep<8>(*bandSection, z1, z2, x + (b - 1) * 8, bandOut + (b - 1) * 8);
        }
    }
    *reinterpret_cast<U*>(stateOut) = z;
    if constexpr (band) bandSection->z1 = z1, bandSection->z2 = z2;
}

} // namespace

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

__attribute__((target("avx512f,avx512vl,avx2,fma"))) void run8(double* x, double* bandOut, std::size_t n,
                                                               Section* sections, int cascade, bool band) {
    blockRuns<8>(x, bandOut, n, sections, cascade, band);
}

__attribute__((target("avx2,fma"))) void run4(double* x, double* bandOut, std::size_t n, Section* sections,
                                              int cascade, bool band) {
    blockRuns<4>(x, bandOut, n, sections, cascade, band);
}

#else

const bool available = false;
void cascade8(double*, double*, std::size_t, const VoiceEnhancer::CascadeBlocks&, double*, Section*) {}
void run8(double*, double*, std::size_t, Section*, int, bool) {}
void run4(double*, double*, std::size_t, Section*, int, bool) {}

#endif

} // namespace oskel::enhancerblocks
