// Block processing against hop-by-hop processing, with stand-in networks whose results depend on each
// frame's features, on a scripted SNR sequence and on how often each decoder has run.

#include "DeepFilterTestSupport.hpp"

#include <gtest/gtest.h>

using namespace oskel;

namespace {

// Run counts shared by reference with CountingNets and compared whole between block runs and
// hop-by-hop runs.
struct NetCounters {
    int encoderRuns = 0, erbRuns = 0, dfRuns = 0;
    bool operator==(const NetCounters&) const = default;
};

// Nets whose LSNR comes from a scripted list indexed by encoder run count. Their gains and
// coefficients depend on the encoded features and on each decoder's run count, so any extra,
// missing or reordered run changes the output.
class CountingNets final : public df::DfNets {
public:
    // erbSize_ and specSize_ are one frame's features over all channels, and coefsSize_ is one
    // frame's DF coefficients (a pair per order and bin). The block buffers hold block_ frames of
    // features.
    CountingNets(std::size_t block, std::vector<float> lsnrs, const df::NetSizes& sizes, std::size_t gainRows,
                 NetCounters& counters)
        : block_(block), lsnrs_(std::move(lsnrs)), erbSize_(sizes.channels * sizes.nbErb),
          specSize_(sizes.channels * 2 * sizes.nbDf),
          coefsSize_(sizes.channels * sizes.nbDf * sizes.dfOrder * 2), gainRows_(gainRows),
          nbErb_(sizes.nbErb), counters_(counters), blockErb_(block * erbSize_),
          blockSpec_(block * specSize_), gains_(gainRows * sizes.nbErb), coefs_(coefsSize_) {}

    std::size_t blockFrames() const override { return block_; }

    // Single-frame path: the features go into frame 0 of the block buffers, and exactly one frame
    // counts as encoded.
    float encode(std::span<const float> erb, std::span<const float> spec) override {
        std::copy_n(erb.begin(), erbSize_, blockErb_.begin());
        std::copy_n(spec.begin(), specSize_, blockSpec_.begin());
        encoded_ = 1;
        return encodeFrame();
    }
    std::span<const float> decodeErb() override {
        decodeErbFrame(0, gains_.data());
        return gains_;
    }
    std::span<const float> decodeDf() override {
        decodeDfFrame(0, coefs_.data());
        return coefs_;
    }

    // Encoding must stay in order within a block: a call starts at frame 0 or continues exactly
    // where the last one ended, and never passes the block size. With a block of 5, calls (0,3)
    // then (3,2) pass, while (0,3) then (4,1) throws.
    void encodeBlock(std::size_t first, std::size_t n, std::span<const float> erb,
                     std::span<const float> spec, std::span<float> lsnr) override {
        if (n == 0 || first + n > block_ || (first != 0 && first != encoded_)) throw df::DfError("bad block");
        std::copy_n(erb.begin(), n * erbSize_,
                    blockErb_.begin() + static_cast<std::ptrdiff_t>(first * erbSize_));
        std::copy_n(spec.begin(), n * specSize_,
                    blockSpec_.begin() + static_cast<std::ptrdiff_t>(first * specSize_));
        encoded_ = first + n;
        for (std::size_t t = 0; t < n; ++t)
            lsnr[t] = encodeFrame();
    }
    // Decodes each listed frame into its slot of gains. Returns the gain values per frame, which
    // is gainRows times nbErb.
    std::size_t decodeErbBlock(std::span<const std::size_t> frames, std::span<float> gains) override {
        check(frames);
        for (std::size_t j = 0; j < frames.size(); ++j)
            decodeErbFrame(frames[j], gains.data() + j * erbSize_);
        return gains_.size();
    }
    void decodeDfBlock(std::span<const std::size_t> frames, std::span<float> coefs) override {
        check(frames);
        for (std::size_t j = 0; j < frames.size(); ++j)
            decodeDfFrame(frames[j], coefs.data() + j * coefsSize_);
    }

private:
    // Cycles through the scripted LSNRs; with 11 values, the 12th encoder run gets the first value
    // again.
    float encodeFrame() { return lsnrs_[static_cast<std::size_t>(counters_.encoderRuns++) % lsnrs_.size()]; }

    // Gains in (0.1, 0.9) from the frame's ERB features and the decoder's run count.
    void decodeErbFrame(std::size_t frame, float* out) {
        // Pre-increment means the first decode uses run 1. Each run shifts the phase by 0.37, so a
        // skipped or repeated decode changes later gains.
        const float run = static_cast<float>(++counters_.erbRuns);
        const float* erb = blockErb_.data() + frame * erbSize_;
        for (std::size_t k = 0; k < gainRows_ * nbErb_; ++k)
            out[k] = 0.5f + 0.4f * std::sin(3.0f * erb[k % erbSize_] + 0.37f * run + static_cast<float>(k));
    }
    void decodeDfFrame(std::size_t frame, float* out) {
        const float run = static_cast<float>(++counters_.dfRuns);
        const float* spec = blockSpec_.data() + frame * specSize_;
        // There are dfOrder times more coefficients than spectrum values per frame, so k %
        // specSize_ reuses the spectrum values.
        for (std::size_t k = 0; k < coefsSize_; ++k)
            out[k] = 0.3f * std::cos(spec[k % specSize_] + 0.11f * run + 0.01f * static_cast<float>(k));
    }
    // Decoders may see only frames already encoded, in strictly increasing order; gaps between
    // frames are allowed.
    void check(std::span<const std::size_t> frames) const {
        for (std::size_t j = 0; j < frames.size(); ++j)
            if (frames[j] >= encoded_ || (j > 0 && frames[j] <= frames[j - 1]))
                throw df::DfError("decoder given frames out of order or not encoded");
    }

    std::size_t block_;
    std::vector<float> lsnrs_;
    std::size_t erbSize_, specSize_, coefsSize_, gainRows_, nbErb_;
    NetCounters& counters_;
    std::vector<float> blockErb_, blockSpec_, gains_, coefs_;
    // Frames of the current block encoded so far; check() measures against it.
    std::size_t encoded_ = 0;
};

struct Outcome {
    std::vector<float> output;
    std::vector<float> lsnrs;
    NetCounters counters;
    std::vector<std::size_t> silentHops; // the count after each call (after each hop hop by hop)
};

struct Case {
    const char* name;
    std::vector<float> lsnrs;
    df::DfNetworkOptions options;
};

// Frames per block for the block nets. It is also used as hops per call, together with 15, so
// calls fit inside, match and span blocks.
constexpr std::size_t blockOfNets = 5;

// hopsPerCall 0: process() hop by hop on one-frame nets; otherwise processBlock() on block nets.
Outcome runCase(const Case& c, const std::vector<float>& input, std::size_t hopsPerCall) {
    Outcome run;
    df::DfParams params;
    params.config = df::parseIni(test::modelConfig());
    // Without mask reduction there is one gain row per channel; any reduction leaves a single row.
    const std::size_t rows = c.options.maskReduction == df::MaskReduction::none ? c.options.channels : 1;
    auto network =
        df::DfNetwork::create(std::move(params), c.options,
                              [&](df::DfParams&, const df::NetSizes& sizes, const df::DfNetworkOptions&) {
                                  // Hop-by-hop runs build one-frame nets, and block runs build
                                  // five-frame nets.
                                  return std::make_unique<CountingNets>(hopsPerCall ? blockOfNets : 1,
                                                                        c.lsnrs, sizes, rows, run.counters);
                              });
    // Samples per hop across all channels. Any tail shorter than a hop stays -1 in both runs.
    const std::size_t hop = network->hopSize() * network->channels();
    const std::size_t hops = input.size() / hop;
    run.output.assign(input.size(), -1.0f);
    run.lsnrs.assign(hops, -1.0f);
    // SIZE_MAX marks hops after which no silent count was read.
    run.silentHops.assign(hops, SIZE_MAX);
    if (hopsPerCall == 0) {
        for (std::size_t h = 0; h < hops; ++h) {
            run.lsnrs[h] = network->process(std::span(input).subspan(h * hop, hop),
                                            std::span(run.output).subspan(h * hop, hop));
            run.silentHops[h] = network->silentHops();
        }
    } else {
        for (std::size_t h = 0; h < hops; h += hopsPerCall) {
            // The last call may be short: the 107 hops of testSignal at 15 per call end with a
            // call of 2.
            const std::size_t n = std::min(hopsPerCall, hops - h);
            network->processBlock(std::span(input).subspan(h * hop, n * hop),
                                  std::span(run.output).subspan(h * hop, n * hop),
                                  std::span(run.lsnrs).subspan(h, n));
            // The silent count is read only after a call's last hop, where the reference also has
            // one.
            run.silentHops[h + n - 1] = network->silentHops();
        }
    }
    return run;
}

// Noise with digital silence (runs shorter and longer than five hops) and a stretch that is not zero but
// below the silence threshold; the same pattern on every channel.
std::vector<float> testSignal(std::size_t channels) {
    struct Stretch {
        std::size_t hops;
        float amplitude;
    };
    const Stretch stretches[] = {{17, 0.1f},  {3, 0.0f}, {6, 0.2f},   {12, 0.0f}, {1, 0.1f},
                                 {7, 0.0f},   {9, 0.1f}, {10, 2e-4f}, {2, 0.1f},  {4, 0.0f},
                                 {14, 0.05f}, {8, 0.0f}, {5, 0.1f},   {9, 0.0f}};
    std::vector<float> out;
    // Each channel of each hop gets its own seed, so channels share the amplitudes but not the
    // noise.
    std::uint32_t seed = 1;
    for (const auto& s : stretches)
        for (std::size_t h = 0; h < s.hops; ++h)
            for (std::size_t c = 0; c < channels; ++c) {
                // A hop holds each channel's 480 samples one after another.
                const auto noise = test::whiteNoise(480, s.amplitude, ++seed);
                out.insert(out.end(), noise.begin(), noise.end());
            }
    return out;
}

} // namespace

TEST(BlockProcessing, MatchesHopByHopBitForBit) {
    // A lower DF maximum, the post filter and an attenuation limit take the other processing
    // branches.
    df::DfNetworkOptions dfLimited;
    dfLimited.maxLsnrDfDb = 20.0f;
    dfLimited.postFilterEnabled = true;
    dfLimited.postFilterBeta = 0.02f;
    dfLimited.attenuationLimitDb = 12.0f;
    df::DfNetworkOptions stereo;
    stereo.channels = 2;
    stereo.maskReduction = df::MaskReduction::none;
    // 40 and 38 lie above the ERB maximum (no gains: silent hops count twice), -20 below the minimum
    // (zero gains), 25 between the DF and ERB maximums where that is lowered to 20.
    const std::vector<Case> cases = {
        {"mixed stages", {0.0f, 40.0f, -20.0f, 25.0f, 10.0f, 38.0f, 5.0f, 40.0f, 40.0f, 40.0f, 40.0f}, {}},
        {"DF stage limited, post filter, attenuation limit",
         {0.0f, 40.0f, -20.0f, 25.0f, 10.0f, 38.0f, 5.0f, 40.0f, 40.0f, 40.0f, 40.0f},
         dfLimited},
        {"mostly without gains",
         {40.0f, 40.0f, 0.0f, 40.0f, 38.0f, -20.0f, 40.0f, 40.0f, 40.0f, 25.0f, 40.0f},
         {}},
        {"rarely gains",
         {40.0f, 40.0f, 40.0f, 40.0f, 40.0f, 40.0f, 40.0f, 0.0f, 40.0f, 40.0f, 40.0f, 40.0f, 40.0f, 25.0f},
         {}},
        {"two channels, unreduced mask", {30.0f, 40.0f, 0.0f, -20.0f, 40.0f, 40.0f, 40.0f, 40.0f}, stereo},
    };
    for (const auto& c : cases) {
        const auto input = testSignal(c.options.channels);
        const Outcome reference = runCase(c, input, 0);
        // The signal must reach the cases that make blocks hard: skipped silent hops and all three stages.
        const auto skipped = std::count(reference.lsnrs.begin(), reference.lsnrs.end(), -15.0f);
        EXPECT_GT(skipped, 0) << c.name;
        EXPECT_GT(reference.counters.erbRuns, 0) << c.name;
        EXPECT_GT(reference.counters.dfRuns, 0) << c.name;
        // Calls of 1 hop, 3 (inside a block), 5 (exactly a block) and 15 (several blocks).
        for (std::size_t hopsPerCall : {std::size_t{1}, std::size_t{3}, blockOfNets, 2 * blockOfNets + 5}) {
            const Outcome block = runCase(c, input, hopsPerCall);
            EXPECT_EQ(block.output, reference.output) << c.name << ", " << hopsPerCall << " hops per call";
            EXPECT_EQ(block.lsnrs, reference.lsnrs) << c.name << ", " << hopsPerCall << " hops per call";
            // Equal counters show that block processing runs each encoder and decoder exactly as
            // often as hop-by-hop processing.
            EXPECT_EQ(block.counters, reference.counters)
                << c.name << ", " << hopsPerCall << " hops per call";
            for (std::size_t h = 0; h < block.silentHops.size(); ++h) {
                // Only hops that ended a call have a count to compare.
                if (block.silentHops[h] != SIZE_MAX) {
                    EXPECT_EQ(block.silentHops[h], reference.silentHops[h])
                        << c.name << ", " << hopsPerCall << " hops per call, hop " << h;
                }
            }
        }
    }
}

TEST(BlockProcessing, RefusesBuffersShorterThanTheHopsAsked) {
    auto script = std::make_shared<test::NetScript>();
    auto network = test::scriptedNetwork(script);
    // Buffers hold three hops, but four LSNR slots ask for four hops; this is refused before any
    // encoder run.
    std::vector<float> in(480 * 3), out(480 * 3), lsnr(4);
    EXPECT_THROW(network->processBlock(in, out, lsnr), df::DfError);
    EXPECT_EQ(script->encoderRuns, 0);
}
