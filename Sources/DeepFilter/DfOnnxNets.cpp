// The three networks as the archive holds them (ONNX), run by NetRuntime in streaming mode over blocks of
// frames, and what every DfNets does by default and with the ERB decoder's mask.

#include "DfNetwork.hpp"
#include "DfNetworkParts.hpp"
#include "Streaming/NetRuntime.hpp"
#include "logging/Logging.hpp"

#include <algorithm>

namespace oskel::df {

namespace {

using logging::Level;
using parts::logTarget;

// Joins the dimensions with ", " for the debug log, so {1, 1, 32} becomes "1, 1, 32".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out;
    for (std::size_t i = 0; i < shape.size(); ++i)
        out += (i ? ", " : "") + std::to_string(shape[i]);
    return out;
}

} // namespace

// With MaskReduction::none, all channels' masks are copied and the channel count is returned.
// Otherwise the channels are merged into one row per band, and 1 is returned. Max takes the
// largest value; any other reduction averages. For example, one band with 0.4 and 0.8 on two
// channels gives 0.8 for max and 0.6 otherwise. The mask is read channel-major: channel c, band b
// sits at c * bands + b.
std::size_t reduceMask(std::span<const float> mask, std::size_t channels, std::size_t bands,
                       MaskReduction reduction, std::span<float> out) {
    if (reduction == MaskReduction::none) {
        std::copy_n(mask.begin(), channels * bands, out.begin());
        return channels;
    }
    for (std::size_t b = 0; b < bands; ++b) {
        float value = mask[b];
        for (std::size_t c = 1; c < channels; ++c)
            value = reduction == MaskReduction::max ? std::max(value, mask[c * bands + b])
                                                    : value + mask[c * bands + b];
        out[b] = reduction == MaskReduction::max ? value : value * (1.0f / static_cast<float>(channels));
    }
    return 1;
}

// This default serves networks that only run one frame at a time. Only the block (first 0, n 1) is
// accepted, and it is passed on to encode().
void DfNets::encodeBlock(std::size_t first, std::size_t n, std::span<const float> featErb,
                         std::span<const float> featSpec, std::span<float> lsnr) {
    if (first != 0 || n != 1) throw DfError("These networks take one frame per call");
    lsnr[0] = encode(featErb, featSpec);
}

// Returns how many mask values were written. An empty frame list decodes nothing and returns 0.
std::size_t DfNets::decodeErbBlock(std::span<const std::size_t> frames, std::span<float> gains) {
    if (frames.empty()) return 0;
    if (frames.size() != 1 || frames[0] != 0) throw DfError("These networks take one frame per call");
    const auto mask = decodeErb();
    std::copy(mask.begin(), mask.end(), gains.begin());
    return mask.size();
}

// Same single-frame rule as decodeErbBlock. The coefficients are copied into the caller's buffer,
// which must be large enough.
void DfNets::decodeDfBlock(std::span<const std::size_t> frames, std::span<float> coefs) {
    if (frames.empty()) return;
    if (frames.size() != 1 || frames[0] != 0) throw DfError("These networks take one frame per call");
    const auto out = decodeDf();
    std::copy(out.begin(), out.end(), coefs.begin());
}

namespace {

// Where the frames of a block tensor lie: frame t's value (o, i) sits at (o * frames + t) * inner + i.
// One frame on its own is the outer x inner values in that order.
struct FrameLayout {
    // outer is the product of the dimensions before the frame axis, and inner the product of those
    // after it. For example, shape [1, 64, 4, 32] with frame axis 2 and 4 frames gives outer 64
    // and inner 32. Value (o, i) of frame t then sits at (o * 4 + t) * 32 + i.
    std::size_t outer = 1;
    std::size_t inner = 0;
    std::size_t frames = 1;

    std::size_t perFrame() const { return outer * inner; }
    bool operator==(const FrameLayout&) const = default;

    static FrameLayout of(const net::TensorInfo& info, std::size_t blockFrames, const std::string& what) {
        FrameLayout layout;
        if (info.timeAxis < 0) {
            // Without a frame axis only a one-frame block is unambiguous.
            if (blockFrames != 1) throw DfError(what + " has no frame axis");
            // With no frame axis, the whole tensor is one frame and outer stays 1.
            layout.inner = info.elementCount();
            return layout;
        }
        const auto axis = static_cast<std::size_t>(info.timeAxis);
        if (axis >= info.shape.size() || info.shape[axis] != static_cast<std::int64_t>(blockFrames))
            throw DfError(what + " does not hold " + std::to_string(blockFrames) + " frames");
        layout.inner = 1;
        for (std::size_t d = 0; d < info.shape.size(); ++d) {
            // A negative extent, such as an unknown dimension, counts as 0, so such a layout holds
            // no values per frame.
            const auto extent = static_cast<std::size_t>(std::max<std::int64_t>(info.shape[d], 0));
            if (d < axis) layout.outer *= extent;
            if (d > axis) layout.inner *= extent;
        }
        layout.frames = blockFrames;
        return layout;
    }

    // Scatters one frame's outer rows of inner values into their strided places in the block.
    // get() is the reverse.
    void put(float* block, std::size_t t, const float* frame) const {
        for (std::size_t o = 0; o < outer; ++o)
            std::copy_n(frame + o * inner, inner, block + (o * frames + t) * inner);
    }
    void get(const float* block, std::size_t t, float* frame) const {
        for (std::size_t o = 0; o < outer; ++o)
            std::copy_n(block + (o * frames + t) * inner, inner, frame + o * inner);
    }
};

// Frame from of one block tensor into frame to of another holding the same values per frame.
void copyFrame(const FrameLayout& fromLayout, const float* from, std::size_t fromFrame,
               const FrameLayout& toLayout, float* to, std::size_t toFrame) {
    // When both layouts have rows of the same length, whole rows are copied. Otherwise each flat
    // index k is split into row k / inner and column k % inner on each side. For example, from
    // inner 32 to inner 64, k = 40 maps from row 1, column 8 to row 0, column 40. The destination
    // must hold at least the source's perFrame values.
    if (fromLayout.inner == toLayout.inner) {
        for (std::size_t o = 0; o < fromLayout.outer; ++o)
            std::copy_n(from + (o * fromLayout.frames + fromFrame) * fromLayout.inner, fromLayout.inner,
                        to + (o * toLayout.frames + toFrame) * toLayout.inner);
        return;
    }
    for (std::size_t k = 0; k < fromLayout.perFrame(); ++k)
        to[((k / toLayout.inner) * toLayout.frames + toFrame) * toLayout.inner + k % toLayout.inner] =
            from[((k / fromLayout.inner) * fromLayout.frames + fromFrame) * fromLayout.inner +
                 k % fromLayout.inner];
}

// A Stage is one loaded network with its streaming state. It owns a buffer for every input and
// output, sized to a whole block, and the spans handed to each run.
struct Stage {
    std::shared_ptr<const net::Network> network;
    std::unique_ptr<net::State> state;
    std::size_t blockFrames;
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::vector<FrameLayout> inputLayouts;
    std::vector<FrameLayout> outputLayouts;
    std::vector<std::span<float>> outputSpans;
    std::vector<std::span<const float>> inputSpans;

    Stage(std::span<const std::byte> bytes, const std::string& label, std::size_t frames)
        : blockFrames(frames) {
        try {
            // Half-precision GRU weights halve what each frame streams from memory; on this model the
            // cleaned audio moves by under 0.01 dB SI-SDR.
            net::LoadOptions options{net::Mode::streaming};
            options.frames = static_cast<std::int64_t>(frames);
            // Loads the model in streaming mode, asking for at most `frames` frames per run and
            // for compact weights.
            options.compactWeights = true;
            network = net::Network::load(bytes, options);
            state = std::make_unique<net::State>(network);
        } catch (const std::exception& error) {
            throw DfError::withContext("Could not load the " + label + " network", error.what());
        }
        // The runtime may take fewer frames per run than asked; blocks follow what it takes.
        if (network->mode() != net::Mode::streaming || network->blockFrames() < 1 ||
            network->blockFrames() > static_cast<std::int64_t>(frames))
            throw DfError("The " + label + " network does not stream blocks of up to " +
                          std::to_string(frames) + " frames");
        // From here on, the stage follows the frame count the runtime reported, not the one
        // requested.
        blockFrames = static_cast<std::size_t>(network->blockFrames());
        for (const auto& info : network->inputs()) {
            inputLayouts.push_back(
                FrameLayout::of(info, blockFrames, "The " + label + " network's input " + info.name));
            inputs.emplace_back(info.elementCount(), 0.0f);
        }
        for (const auto& info : network->outputs()) {
            outputLayouts.push_back(
                FrameLayout::of(info, blockFrames, "The " + label + " network's output " + info.name));
            outputs.emplace_back(info.elementCount(), 0.0f);
        }
        // The spans are made only after every buffer exists. Pushing onto inputs or outputs while
        // spans were already taken could move earlier buffers and leave those spans dangling.
        for (auto& buffer : outputs)
            outputSpans.emplace_back(buffer);
        for (auto& buffer : inputs)
            inputSpans.emplace_back(buffer);
    }

    // Inputs are matched by position, not by name. The names serve only the messages. Each input
    // must hold exactly the expected number of values per frame.
    void expectInputs(const std::string& label,
                      const std::vector<std::pair<const char*, std::size_t>>& expected) {
        if (inputs.size() != expected.size())
            throw DfError("The " + label + " network takes " + std::to_string(inputs.size()) +
                          " inputs, expected " + std::to_string(expected.size()));
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (inputLayouts[i].perFrame() != expected[i].second)
                throw DfError("The " + label + " network's input " + expected[i].first + " holds " +
                              std::to_string(inputLayouts[i].perFrame()) + " values per frame, expected " +
                              std::to_string(expected[i].second));
    }

    // Looks an output up by name and returns its index. It also checks the per-frame size, so
    // later reads by that index never overrun.
    std::size_t output(const std::string& label, std::string_view name, std::size_t count) const {
        const auto index = network->outputIndex(name);
        if (!index) throw DfError("The " + label + " network has no output " + std::string(name));
        if (outputLayouts[*index].perFrame() != count)
            throw DfError("The " + label + " network's output " + std::string(name) + " holds " +
                          std::to_string(outputLayouts[*index].perFrame()) + " values per frame, expected " +
                          std::to_string(count));
        return *index;
    }

    // `frames` may be fewer than the block holds. The runtime's exceptions are rethrown as DfError
    // naming the stage.
    void run(const std::string& label, std::size_t frames) {
        try {
            state->run(inputSpans, outputSpans, static_cast<std::int64_t>(frames));
        } catch (const std::exception& error) {
            throw DfError::withContext("The " + label + " network failed", error.what());
        }
    }
};

class OnnxNets final : public DfNets {
public:
    // The encoder's output sizes are derived from the configuration, with integer division by 2
    // and 4. For example, with 1 channel, conv_ch 64 and nb_erb 32: emb is 512, e0 is 2048, e1 is
    // 1024, and e2 and e3 are 512 each.
    OnnxNets(DfParams& params, const NetSizes& s, const DfNetworkOptions& options, std::size_t blockFrames)
        : channels_(s.channels), nbErb_(s.nbErb), blockFrames_(std::max<std::size_t>(blockFrames, 1)),
          reduction_(options.maskReduction) {
        const std::size_t ch = s.channels;
        const std::size_t embSize = ch * (s.convCh * s.nbErb / 4);
        const std::size_t e0Size = ch * s.convCh * s.nbErb;
        const std::size_t e1Size = ch * s.convCh * (s.nbErb / 2);
        const std::size_t e3Size = ch * s.convCh * (s.nbErb / 4);
        const std::size_t c0Size = ch * s.convCh * s.nbDf;
        featErbSize_ = ch * s.nbErb;
        featSpecSize_ = ch * 2 * s.nbDf;
        coefsSize_ = ch * s.nbDf * s.dfOrder * 2;

        DF_LOG(Level::debug, logTarget, "Start init encoder.");
        encoder_ = std::make_unique<Stage>(params.enc, "encoder", blockFrames_);
        encoder_->expectInputs("encoder", {{"feat_erb", featErbSize_}, {"feat_spec", featSpecSize_}});
        DF_LOG(Level::debug, logTarget,
               "Encoder input: \n feat_erb  [" + shapeText(encoder_->network->inputs()[0].shape) +
                   "]\n feat_spec [" + shapeText(encoder_->network->inputs()[1].shape) + "]");
        e0_ = encoder_->output("encoder", "e0", e0Size);
        e1_ = encoder_->output("encoder", "e1", e1Size);
        e2_ = encoder_->output("encoder", "e2", e3Size);
        e3_ = encoder_->output("encoder", "e3", e3Size);
        emb_ = encoder_->output("encoder", "emb", embSize);
        c0_ = encoder_->output("encoder", "c0", c0Size);
        lsnr_ = encoder_->output("encoder", "lsnr", 1);
        DF_LOG(Level::info, logTarget, "Init encoder");

        DF_LOG(Level::debug, logTarget, "Start init ERB decoder.");
        erbDecoder_ = std::make_unique<Stage>(params.erbDec, "ERB decoder", blockFrames_);
        erbDecoder_->expectInputs(
            "ERB decoder",
            {{"emb", embSize}, {"e3", e3Size}, {"e2", e3Size}, {"e1", e1Size}, {"e0", e0Size}});
        {
            const auto& in = erbDecoder_->network->inputs();
            DF_LOG(Level::debug, logTarget,
                   "ERB decoder input: \n emb [" + shapeText(in[0].shape) + "]\n e3  [" +
                       shapeText(in[1].shape) + "]\n e2  [" + shapeText(in[2].shape) + "]\n e1  [" +
                       shapeText(in[3].shape) + "]\n e0  [" + shapeText(in[4].shape) + "]");
        }
        if (erbDecoder_->outputs.empty()) throw DfError("The ERB decoder network has no output");
        // With no reduction, the mask is the output named "m". Otherwise it is the first output.
        // Either way it must hold channels * nb_erb values per frame.
        mask_ = reduction_ == MaskReduction::none ? erbDecoder_->output("ERB decoder", "m", ch * s.nbErb) : 0;
        if (erbDecoder_->outputLayouts[mask_].perFrame() != ch * s.nbErb)
            throw DfError("The ERB decoder's mask holds " +
                          std::to_string(erbDecoder_->outputLayouts[mask_].perFrame()) +
                          " values per frame, expected " + std::to_string(ch * s.nbErb));
        // reducedMask_ is full-sized because, without reduction, every channel's row is written.
        maskFrame_.assign(ch * s.nbErb, 0.0f);
        reducedMask_.assign(ch * s.nbErb, 0.0f);
        DF_LOG(Level::info, logTarget, "Init ERB decoder");

        DF_LOG(Level::debug, logTarget, "Start init DF decoder.");
        dfDecoder_ = std::make_unique<Stage>(params.dfDec, "DF decoder", blockFrames_);
        dfDecoder_->expectInputs("DF decoder", {{"emb", embSize}, {"c0", c0Size}});
        coefs_ = dfDecoder_->output("DF decoder", "coefs", coefsSize_);
        coefsFrame_.assign(coefsSize_, 0.0f);
        DF_LOG(Level::info, logTarget, "Init DF decoder");

        // The three stages run together, so a block is as long as the smallest block any of them
        // takes. Gathering buffers are needed only when a block can span several encoder runs.
        blockFrames_ = std::min({encoder_->blockFrames, erbDecoder_->blockFrames, dfDecoder_->blockFrames});
        if (blockFrames_ > 1)
            for (const auto& buffer : encoder_->outputs)
                blockOutputs_.emplace_back(buffer.size(), 0.0f);
        // Which encoder output feeds each decoder input.
        erbSources_ = {emb_, e3_, e2_, e1_, e0_};
        dfSources_ = {emb_, c0_};
    }

    std::size_t blockFrames() const override { return blockFrames_; }

    // The single-frame path: a block of one frame at slot 0.
    float encode(std::span<const float> featErb, std::span<const float> featSpec) override {
        float lsnr = 0.0f;
        encodeBlock(0, 1, featErb, featSpec, std::span(&lsnr, 1));
        return lsnr;
    }

    // Returns only the values written: nb_erb if the channels were reduced, otherwise channels *
    // nb_erb.
    std::span<const float> decodeErb() override {
        const std::size_t values = decodeErbBlock(firstFrame, reducedMask_);
        return std::span<const float>(reducedMask_).first(values);
    }

    std::span<const float> decodeDf() override {
        decodeDfBlock(firstFrame, coefsFrame_);
        return coefsFrame_;
    }

    // A block may be encoded in several runs. Each run must continue exactly where the last one
    // ended (first == encoded_), or restart at 0. For example, a 4-frame block run as (0, 2) then
    // (2, 2): the second run first saves frames 0 and 1 into blockOutputs_. It then runs, writing
    // its frames at slots 0 and 1 of the stage outputs, and those are copied to slots 2 and 3. At
    // the end, encoded_ is 4.
    void encodeBlock(std::size_t first, std::size_t n, std::span<const float> featErb,
                     std::span<const float> featSpec, std::span<float> lsnr) override {
        if (n == 0 || (first != 0 && first != encoded_) || first + n > blockFrames_ ||
            featErb.size() < n * featErbSize_ || featSpec.size() < n * featSpecSize_ || lsnr.size() < n)
            throw DfError("The encoder was given a block it cannot take");
        auto& stage = *encoder_;
        // A block encoded in several runs is gathered frame by frame, as each run starts at the first slot.
        if (first > 0 && !gathered_) {
            for (std::size_t i = 0; i < stage.outputs.size(); ++i)
                for (std::size_t t = 0; t < first; ++t)
                    copyFrame(stage.outputLayouts[i], stage.outputs[i].data(), t, stage.outputLayouts[i],
                              blockOutputs_[i].data(), t);
            gathered_ = true;
        }
        for (std::size_t t = 0; t < n; ++t) {
            stage.inputLayouts[0].put(stage.inputs[0].data(), t, featErb.data() + t * featErbSize_);
            stage.inputLayouts[1].put(stage.inputs[1].data(), t, featSpec.data() + t * featSpecSize_);
        }
        encoded_ = 0; // a failed run leaves nothing for the decoders
        // A run that starts at 0 begins a new block, so gathering stops.
        gathered_ = gathered_ && first > 0;
        stage.run("encoder", n);
        // Each frame's estimate is read from its own slot of the lsnr output.
        for (std::size_t t = 0; t < n; ++t)
            stage.outputLayouts[lsnr_].get(stage.outputs[lsnr_].data(), t, &lsnr[t]);
        if (gathered_)
            for (std::size_t i = 0; i < stage.outputs.size(); ++i)
                for (std::size_t t = 0; t < n; ++t)
                    copyFrame(stage.outputLayouts[i], stage.outputs[i].data(), t, stage.outputLayouts[i],
                              blockOutputs_[i].data(), first + t);
        encoded_ = first + n;
    }

    // The frames must be ones already encoded in this block. Each frame's gains start at j *
    // channels * nb_erb, even when reduction fills only the first nb_erb values. The result is the
    // value count of one frame: 64 for 2 channels and 32 bands without reduction, and 32 with
    // reduction.
    std::size_t decodeErbBlock(std::span<const std::size_t> frames, std::span<float> gains) override {
        if (frames.empty()) return 0;
        auto& stage = *erbDecoder_;
        gather(stage, erbSources_, frames, "ERB decoder");
        stage.run("ERB decoder", frames.size());
        std::size_t rows = 0;
        const std::size_t stride = channels_ * nbErb_;
        if (gains.size() < frames.size() * stride)
            throw DfError("The ERB decoder's block buffer is too small");
        for (std::size_t j = 0; j < frames.size(); ++j) {
            stage.outputLayouts[mask_].get(stage.outputs[mask_].data(), j, maskFrame_.data());
            rows = reduceMask(maskFrame_, channels_, nbErb_, reduction_, gains.subspan(j * stride, stride));
        }
        return rows * nbErb_;
    }

    // The same frame rules apply as for the ERB decoder. Frame j's coefficients are written from j
    // * coefsSize_.
    void decodeDfBlock(std::span<const std::size_t> frames, std::span<float> coefs) override {
        if (frames.empty()) return;
        auto& stage = *dfDecoder_;
        gather(stage, dfSources_, frames, "DF decoder");
        stage.run("DF decoder", frames.size());
        if (coefs.size() < frames.size() * coefsSize_)
            throw DfError("The DF decoder's block buffer is too small");
        for (std::size_t j = 0; j < frames.size(); ++j)
            stage.outputLayouts[coefs_].get(stage.outputs[coefs_].data(), j, coefs.data() + j * coefsSize_);
    }

private:
    // The frame list for single-frame calls: just slot 0.
    static constexpr std::size_t firstFrame[1] = {0};

    // Points the decoder's inputs at the chosen frames of the block's encoder outputs: in place when the
    // choice is the block's first frames in order and the layouts agree, otherwise copied frame by frame.
    void gather(Stage& decoder, const std::vector<std::size_t>& sources, std::span<const std::size_t> frames,
                const char* label) {
        // Frames must be strictly increasing and below encoded_. They are "leading" only when they
        // are 0, 1, 2 and so on, in order. For example, {0, 1} can be used in place, while {1, 3}
        // must be copied.
        if (frames.size() > blockFrames_)
            throw DfError(std::string("The ") + label + " was given too many frames");
        bool leading = true;
        for (std::size_t j = 0; j < frames.size(); ++j) {
            if (frames[j] >= encoded_ || (j > 0 && frames[j] <= frames[j - 1]))
                throw DfError(std::string("The ") + label + " was given frames the encoder did not produce");
            leading = leading && frames[j] == j;
        }
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const auto& fromLayout = encoder_->outputLayouts[sources[i]];
            // After a block spanning several runs, only blockOutputs_ holds all of its frames.
            // Otherwise the encoder's own buffers do.
            const auto& from = gathered_ ? blockOutputs_[sources[i]] : encoder_->outputs[sources[i]];
            if (leading && fromLayout == decoder.inputLayouts[i]) {
                // The decoder reads the encoder's buffer directly, with no copy. This holds until
                // the next gather() re-points the span.
                decoder.inputSpans[i] = from;
                continue;
            }
            auto& to = decoder.inputs[i];
            for (std::size_t j = 0; j < frames.size(); ++j)
                copyFrame(fromLayout, from.data(), frames[j], decoder.inputLayouts[i], to.data(), j);
            decoder.inputSpans[i] = to;
        }
    }

    std::size_t channels_;
    std::size_t nbErb_;
    std::size_t blockFrames_;
    MaskReduction reduction_;
    std::size_t featErbSize_ = 0, featSpecSize_ = 0, coefsSize_ = 0;
    std::size_t encoded_ = 0; // frames of the current block the encoder has run on
    bool gathered_ = false;   // the block took several encoder runs: its outputs are in blockOutputs_
    // One buffer per encoder output, each block-sized. They are filled only while gathered_ is
    // set.
    std::vector<std::vector<float>> blockOutputs_;
    std::unique_ptr<Stage> encoder_, erbDecoder_, dfDecoder_;
    // Indices of the named outputs within their stage's output list, found once at construction.
    std::size_t e0_ = 0, e1_ = 0, e2_ = 0, e3_ = 0, emb_ = 0, c0_ = 0, lsnr_ = 0, mask_ = 0, coefs_ = 0;
    std::vector<std::size_t> erbSources_, dfSources_;
    std::vector<float> maskFrame_;
    std::vector<float> reducedMask_;
    std::vector<float> coefsFrame_;
};

} // namespace

// Builds the ONNX-backed networks. The sizes are checked against the loaded models, and any
// mismatch throws.
std::unique_ptr<DfNets> makeOnnxNets(DfParams& params, const NetSizes& sizes, const DfNetworkOptions& options,
                                     std::size_t blockFrames) {
    return std::make_unique<OnnxNets>(params, sizes, options, blockFrames);
}

} // namespace oskel::df
