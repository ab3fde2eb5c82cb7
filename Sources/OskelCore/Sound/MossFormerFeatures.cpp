/*
 * Plans how a recording is padded into frames and cut into overlapping chunks of frames, with
 * weights that cross-fade the chunks, and turns frames into log mel band energies with their first
 * and second deltas. The constructor builds the triangular mel banks over transform bins, a
 * Hamming window and a fixed table of Gaussian noise used as dither. bandsInto turns one frame
 * into log band energies: copy with zero padding, optional dither, mean removal, pre-emphasis and
 * windowing, then a real transform done as a half-size complex one. features measures the
 * requested frames plus up to four context frames on each side, then writes each frame's log
 * energies, deltas and delta-deltas side by side.
 */
#include "Sound/MossFormerFeatures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>

namespace oskel {

namespace MossFormerPlan {

namespace {

constexpr std::size_t minimumSamples = (chunkFrames - 1) * hop + window; // 198,144: one whole chunk

// The share a chunk would take on its own, before the shares of a frame are normalised.
double rawWeight(std::size_t chunk, std::size_t frame, std::span<const std::size_t> starts) {
    const std::size_t start = starts[chunk];
    // Frames outside the chunk's span start...start + chunkFrames - 1 weigh 0.
    if (frame < start || frame >= start + chunkFrames) return 0;
    const double d = static_cast<double>(frame - start);
    double w = 1;
    if (chunk > 0) {
        const auto shared =
            static_cast<std::ptrdiff_t>(starts[chunk - 1] + chunkFrames) - static_cast<std::ptrdiff_t>(start);
        // Fade-in over the frames shared with the previous chunk: with shared = 4 the weights are
        // 0.125, 0.375, 0.625, 0.875.
        if (shared >= 1 && d < static_cast<double>(shared)) w = (d + 0.5) / static_cast<double>(shared);
    }
    if (chunk + 1 < starts.size()) {
        const auto shared =
            static_cast<std::ptrdiff_t>(start + chunkFrames) - static_cast<std::ptrdiff_t>(starts[chunk + 1]);
        const double o = static_cast<double>(shared);
        const double fadeFrom = static_cast<double>(chunkFrames) - o;
        // Fade-out mirrors the fade-in, so over a two-chunk overlap the weights pair up to 1
        // (0.875 + 0.125 and so on); the + 0.5 keeps every in-span weight above 0, and a frame in
        // both overlaps takes the smaller weight.
        if (shared >= 1 && d >= fadeFrom) w = std::min(w, 1 - ((d - fadeFrom) + 0.5) / o);
    }
    return w;
}

} // namespace

Padded padded(std::size_t n) {
    const std::size_t m = std::max(n, minimumSamples);
    // q counts the whole hops that fit after the first window; m is at least one chunk's worth of
    // samples.
    const std::size_t q = (m - window) / hop;
    std::size_t frames = q + 1;
    // One more frame when the last whole frame ends before the sound does, so the frames reach its
    // end; the returned length is that of the frames laid end to end by hops.
    if (q * hop + window < n) ++frames;
    return {(frames - 1) * hop + window, frames};
}

std::vector<std::size_t> chunkStarts(std::size_t frames) {
    // A recording that fits in one chunk is one chunk at frame 0.
    if (frames <= chunkFrames) return {0};
    std::vector<std::size_t> starts;
    const std::size_t last = frames - chunkFrames;
    for (std::size_t s = 0; s < last; s += strideFrames)
        starts.push_back(s);
    // The last chunk starts exactly chunkFrames before the end, so it ends on the final frame; its
    // gap from the one before can be shorter than a stride, and since the loop stops below last it
    // is never added twice.
    starts.push_back(last);
    return starts;
}

float weight(std::size_t chunk, std::size_t frame, std::span<const std::size_t> starts) {
    if (chunk >= starts.size()) return 0;
    const double raw = rawWeight(chunk, frame, starts);
    // A frame outside the chunk returns 0 here, so the sum below always includes raw > 0 and is
    // never 0.
    if (!(raw > 0)) return 0;
    double sum = 0;
    // Only chunks within three places on either side enter the normalising sum.
    const std::size_t from = chunk >= 3 ? chunk - 3 : 0;
    const std::size_t to = std::min(chunk + 3, starts.size() - 1);
    for (std::size_t c = from; c <= to; ++c)
        sum += rawWeight(c, frame, starts);
    return static_cast<float>(raw / sum);
}

} // namespace MossFormerPlan

namespace {

constexpr std::size_t frameLength = MossFormerPlan::window;
constexpr std::size_t noiseCount = 65536;
constexpr double melStep = 65.31625145988403;
constexpr double firstLeftEdge = 31.748578341466644; // mel(20 Hz)
constexpr double binHz = 23.4375;                    // 48,000 / 2,048
constexpr double powerFloor = 1.1920928955078125e-7; // 2^-23

// The natural-log mel scale, 1127 ln(1 + hz / 700).
double mel(double hz) {
    return 1127.0 * std::log(1.0 + hz / 700.0);
}

// Two xor-shift-multiply rounds; deterministic, so the noise table comes out the same on every
// run.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z;
}

// Strictly between 0 and 1, so the logarithm below is finite.
double unitInterval(std::uint64_t z) {
    return (static_cast<double>((z >> 11) ^ (z >> 42)) + 0.5) * 0x1p-53;
}

} // namespace

// Scratch for bandsInto, made once per bands or features call and reused for each of its frames.
struct MossFormerFeatures::Workspace {
    std::vector<double> frame = std::vector<double>(frameLength);
    std::vector<double> re, im, power;
    explicit Workspace(int size)
        : re(static_cast<std::size_t>(size) / 2), im(static_cast<std::size_t>(size) / 2),
          power(static_cast<std::size_t>(size) / 2) {}
};

MossFormerFeatures::MossFormerFeatures() : fft(2048), half_(1024) {
    const std::size_t usedBins = static_cast<std::size_t>(fftSize) / 2; // the Nyquist bin is never used
    banks.resize(bankCount);
    for (std::size_t i = 0; i < bankCount; ++i) {
        // Bank i spans three edges, each one melStep apart, so each triangle's peak lies on the
        // next bank's left edge.
        const double left = firstLeftEdge + static_cast<double>(i) * melStep;
        const double centre = left + melStep;
        const double right = centre + melStep;
        Bank& bank = banks[i];
        for (std::size_t j = 0; j < usedBins; ++j) {
            const double m = mel(static_cast<double>(j) * binHz);
            // Triangle weight: 1 at the centre, 0.5 halfway from left to centre, clipped to 0
            // outside.
            const double w =
                std::max(0.0, std::min((m - left) / (centre - left), (right - m) / (right - centre)));
            if (w > 0) {
                if (bank.weights.empty()) bank.first = static_cast<int>(j);
                bank.weights.push_back(w);
            } else if (!bank.weights.empty()) {
                // Mel rises with frequency, so once past the triangle no later bin can weigh
                // anything; only the contiguous run from bank.first is kept.
                break;
            }
        }
    }

    hamming.resize(frameLength);
    for (std::size_t n = 0; n < frameLength; ++n)
        hamming[n] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                            static_cast<double>(frameLength - 1));

    noise.resize(noiseCount);
    constexpr std::uint64_t increment = 0x3C6EF372FE94F82AULL;
    for (std::uint64_t k = 0; k < noiseCount / 2; ++k) {
        const double u1 = unitInterval(mix((k + 1) * increment));
        const double u2 = unitInterval(mix(0xDAA66D2C7DDF743FULL + k * increment));
        // Box-Muller transform: two uniform draws from different counter sequences give two
        // standard normal values, and u1 > 0 keeps the logarithm finite.
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double theta = 2.0 * std::numbers::pi * u2;
        noise[2 * k] = r * std::cos(theta);
        noise[2 * k + 1] = r * std::sin(theta);
    }
}

void MossFormerFeatures::bandsInto(std::span<const float> samples, std::size_t frame, bool dither,
                                   Workspace& work, double* out) const {
    double* x = work.frame.data();
    const std::size_t start = frame * MossFormerPlan::hop;
    // A frame starts frame * hop samples in; any part past the sound's end, or all of a frame
    // starting past it, is zero.
    const std::size_t available = start < samples.size() ? std::min(samples.size() - start, frameLength) : 0;
    for (std::size_t t = 0; t < available; ++t)
        x[t] = samples[start + t];
    std::fill(x + available, x + frameLength, 0.0);
    if (dither) {
        // Each frame reads the noise table from its own offset, wrapping: frame 1 starts at
        // 31,153, frame 2 at 62,306, frame 3 at 27,923, and the same frame always gets the same
        // noise.
        const std::size_t offset =
            static_cast<std::size_t>((std::uint64_t{frame} * 2654435761ULL) % noiseCount);
        for (std::size_t t = 0; t < frameLength; ++t)
            x[t] += noise[(offset + t) % noiseCount];
    }
    double sum = 0;
    for (std::size_t t = 0; t < frameLength; ++t)
        sum += x[t];
    // The mean is taken after dither, so the noise's own offset is removed too.
    const double mean = sum / static_cast<double>(frameLength);
    for (std::size_t t = 0; t < frameLength; ++t)
        x[t] -= mean;
    // Pre-emphasis from the last sample backwards, so each step still sees its mean-free predecessor.
    for (std::size_t t = frameLength - 1; t > 0; --t)
        x[t] = (x[t] - 0.97 * x[t - 1]) * hamming[t];
    // Sample 0 has no predecessor and is pre-emphasised against itself, leaving 0.03 x[0] before
    // windowing.
    x[0] = (x[0] - 0.97 * x[0]) * hamming[0];

    // The 2048-point transform of a real frame from a 1024-point one of its even and odd samples.
    const std::size_t n = static_cast<std::size_t>(fftSize) / 2;
    double* zr = work.re.data();
    double* zi = work.im.data();
    // Even samples go in as real parts and odd ones as imaginary parts, zero-padded to n points.
    for (std::size_t k = 0; k < frameLength / 2; ++k) {
        zr[k] = x[2 * k];
        zi[k] = x[2 * k + 1];
    }
    std::fill(zr + frameLength / 2, zr + n, 0.0);
    std::fill(zi + frameLength / 2, zi + n, 0.0);
    half_.transform(work.re, work.im);
    double* power = work.power.data();
    // At bin 0 the even and odd halves are both real, and the spectrum value is their sum.
    power[0] = (zr[0] + zi[0]) * (zr[0] + zi[0]);
    for (std::size_t k = 1; k < n; ++k) {
        const double ar = zr[k], ai = zi[k], br = zr[n - k], bi = zi[n - k];
        // The even and odd halves' spectra come from Z[k] and Z[n - k]; the odd half is turned by
        // the twiddle (c - i s) from fft's tables and added. Bin n is never worked out, matching
        // the banks' unused bin.
        const double evenRe = 0.5 * (ar + br), evenIm = 0.5 * (ai - bi);
        const double oddRe = 0.5 * (ai + bi), oddIm = -0.5 * (ar - br);
        const double c = fft.cosines[k], s = fft.sines[k];
        const double re = evenRe + c * oddRe + s * oddIm;
        const double im = evenIm + c * oddIm - s * oddRe;
        power[k] = re * re + im * im;
    }
    for (std::size_t i = 0; i < bankCount; ++i) {
        const Bank& bank = banks[i];
        double energy = 0;
        for (std::size_t k = 0; k < bank.weights.size(); ++k) {
            energy += bank.weights[k] * power[static_cast<std::size_t>(bank.first) + k];
        }
        // Energies below 2^-23 are floored, so an empty band gives ln(2^-23), about -15.9.
        out[i] = std::log(energy > powerFloor ? energy : powerFloor);
    }
}

MossFormerFeatures::Bands MossFormerFeatures::bands(std::span<const float> samples, std::size_t frame,
                                                    bool dither) const {
    // A workspace for this one frame.
    Workspace work(fftSize);
    Bands out{};
    bandsInto(samples, frame, dither, work, out.data());
    return out;
}

std::vector<float> MossFormerFeatures::features(std::span<const float> samples, std::size_t begin,
                                                std::size_t end, std::size_t totalFrames, bool dither) const {
    // An empty range gives an empty vector.
    std::vector<float> out(end > begin ? (end - begin) * MossFormerPlan::featureCount : 0);
    features(samples, begin, end, totalFrames, dither, out);
    return out;
}

void MossFormerFeatures::features(std::span<const float> samples, std::size_t begin, std::size_t end,
                                  std::size_t totalFrames, bool dither, std::span<float> out) const {
    if (end <= begin) return;
    if (end > totalFrames) throw std::invalid_argument("frame range past the end of the recording");
    if (out.size() < (end - begin) * MossFormerPlan::featureCount)
        throw std::invalid_argument("feature buffer too small");
    constexpr std::ptrdiff_t context = 4;
    const auto a = static_cast<std::ptrdiff_t>(begin);
    const auto b = static_cast<std::ptrdiff_t>(end);
    const auto total = static_cast<std::ptrdiff_t>(totalFrames);
    // Context reaches up to four frames either side, cut at the recording's ends: begin 2, end 10
    // and 12 frames in all give rows 0...11.
    const std::ptrdiff_t first = std::max<std::ptrdiff_t>(a - context, 0);
    const std::ptrdiff_t last = std::min(b + context, total); // exclusive
    const auto rows = static_cast<std::size_t>(last - first);

    Workspace work(fftSize);
    std::vector<double> logMel(rows * bankCount), delta(rows * bankCount), deltaDelta(rows * bankCount);
    for (std::size_t r = 0; r < rows; ++r)
        bandsInto(samples, static_cast<std::size_t>(first) + r, dither, work, &logMel[r * bankCount]);

    // The recording's edge frames repeat outside it; inside, the context rows stand in for the rest.
    auto row = [&](std::ptrdiff_t k) {
        const std::ptrdiff_t clamped =
            std::min(std::max(std::min(std::max(k, std::ptrdiff_t{0}), total - 1), first), last - 1);
        return static_cast<std::size_t>(clamped - first) * bankCount;
    };
    auto deltas = [&](const std::vector<double>& in, std::vector<double>& result) {
        for (std::ptrdiff_t i = first; i < last; ++i) {
            const std::size_t m2 = row(i - 2), m1 = row(i - 1), p1 = row(i + 1), p2 = row(i + 2);
            double* target = &result[static_cast<std::size_t>(i - first) * bankCount];
            for (std::size_t e = 0; e < bankCount; ++e)
                target[e] = (-2.0 * in[m2 + e] - in[m1 + e] + in[p1 + e] + 2.0 * in[p2 + e]) / 10.0;
        }
    };
    deltas(logMel, delta);
    // The delta-deltas reach four frames from each output frame, which the four context rows
    // cover, so frames begin...end come out as they would from the whole recording.
    deltas(delta, deltaDelta);

    for (std::ptrdiff_t f = a; f < b; ++f) {
        const std::size_t source = static_cast<std::size_t>(f - first) * bankCount;
        // Each frame's row starts with bankCount log energies, then the deltas, then the
        // delta-deltas.
        float* target = &out[static_cast<std::size_t>(f - a) * MossFormerPlan::featureCount];
        for (std::size_t e = 0; e < bankCount; ++e) {
            target[e] = static_cast<float>(logMel[source + e]);
            target[bankCount + e] = static_cast<float>(delta[source + e]);
            target[2 * bankCount + e] = static_cast<float>(deltaDelta[source + e]);
        }
    }
}

} // namespace oskel
