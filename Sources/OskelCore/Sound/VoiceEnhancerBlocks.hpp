#pragma once

#include "Sound/VoiceEnhancer.hpp"

#include <cstddef>

// The voice enhancer's filters in block form, on AVX2 or AVX-512 (the callers check the processor).
namespace oskel::enhancerblocks {

// A section as the block form needs it: its block form, the coefficients for its state after a block, and
// its running state.
struct Section {
    const VoiceEnhancer::Biquad::Blocks* form;
    double b1, b2, a1, a2;
    double z1, z2;
};

// Whether this build has the block forms at all.
extern const bool available;

// The first `cascade` sections (0...4) in turn over x in place, then with `band` the next section from the
// cascade's output into bandOut; n a multiple of 8 (run8, AVX-512) or 4 (run4, AVX2). The states advance.
void run8(double* x, double* bandOut, std::size_t n, Section* sections, int cascade, bool band);
void run4(double* x, double* bandOut, std::size_t n, Section* sections, int cascade, bool band);
// The cascade as one system (AVX-512) over x in place, n a multiple of 8, its states (in the cascade's
// order) advanced; then, if given, the band section from its output into bandOut.
void cascade8(double* x, double* bandOut, std::size_t n, const VoiceEnhancer::CascadeBlocks& cascade,
              double* states, Section* band);

// The voice enhancer's detector-to-gain passes (as in VoiceEnhancer.cpp) on AVX-512, 8 samples at a time
// with the vector logarithms and exponentials; any n.
// The sibilant band turned down by (threshold / envelope)^exponent where the envelope passes the threshold.
void deEss(double* x, const double* band, const double* envelope, std::size_t n, double threshold,
           double lnThreshold, double exponent);
// Compressor reduction in dB from the envelope, and the lift's target share times weight from its
// envelope, in place; `compress` and `partial` as there.
void gainTargets(bool compress, bool partial, double* envelope, double* lift, std::size_t n, double kneeStart,
                 double thresholdDB, double slope, double liftStart, double liftFull, double voiceDB,
                 double floorDB, double weight);
// The compressor's gain with the lift's share of the makeup gain, applied.
void applyGains(double* x, const double* reduction, const double* share, std::size_t n, double makeupDB);
// The vector ln and exp over arrays (for tests).
void ln(const double* x, double* out, std::size_t n);
void exp(const double* x, double* out, std::size_t n);

} // namespace oskel::enhancerblocks
