#pragma once

// The model archive reader (DfParams), the three streaming networks and their set-up
// (DfNetwork::create), and the per-frame enhancement (DfNetwork::process).

#include "lib/DFState.hpp"
#include "lib/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::df {

// An INI document: [section] headers and name = value lines. Values may be quoted and carry
// backslash escapes; lines starting with ';' or '#' are comments.
class IniDocument {
public:
    using Section = std::map<std::string, std::string, std::less<>>;

    const Section* section(std::string_view name) const;
    Section& addSection(const std::string& name) { return sections_[name]; }
    bool empty() const { return sections_.empty(); }

private:
    std::map<std::string, Section, std::less<>> sections_;
};

// Throws DfError naming the line of the first malformed line.
IniDocument parseIni(std::string_view text);

// Description of the first invalid UTF-8 sequence, or nothing when the text is valid.
std::optional<std::string> utf8Error(std::string_view text);

// Strict unsigned decimal ("+" allowed, no other sign) and decimal float; throw DfError.
std::size_t parseUnsigned(std::string_view text);
float parseFloat(std::string_view text);

// The largest archive entry read. The shipped networks are under 10 MB each; a model a few times larger
// still fits, while a small archive that inflates to gigabytes is refused before it takes the memory.
inline constexpr std::size_t maxModelEntryBytes = std::size_t{64} << 20;

// What the library runs: 48 kHz sound in hops of 10 ms over 20 ms transforms. The engine's latency and
// the window's exact reconstruction (half-overlapping Vorbis windows) rest on these values.
inline constexpr std::size_t supportedSampleRate = 48000;
inline constexpr std::size_t supportedHopSize = 480;
inline constexpr std::size_t supportedFftSize = 960;
// Bounds on the sizes that shape the networks' buffers; the shipped model uses 64 channels, order 5.
inline constexpr std::size_t largestConvChannels = 1024;
inline constexpr std::size_t largestDfOrder = 64;

// What the archive holds: the configuration and the raw bytes of the three networks.
struct DfParams {
    IniDocument config;
    std::vector<std::byte> enc;
    std::vector<std::byte> erbDec;
    std::vector<std::byte> dfDec;

    // Streams a gzip-compressed tar archive entry by entry, each read once. Throws DfError, also for an
    // entry over maxModelEntryBytes and for a second entry of a name already taken.
    static DfParams load(const std::filesystem::path& archive);
};

// How the ERB decoder's mask is combined over channels; any other raw value acts as mean.
enum class MaskReduction : std::uint8_t { none = 0, max = 1, mean = 2 };

struct DfNetworkOptions {
    std::size_t channels = 1;
    float postFilterBeta = 0.0f;
    float attenuationLimitDb = 100.0f;
    float minLsnrDb = -15.0f;
    float maxLsnrErbDb = 35.0f;
    float maxLsnrDfDb = 35.0f;
    MaskReduction maskReduction = MaskReduction::max;
    bool postFilterEnabled = false;
};

// Combines a mask [channels, bands] over its channels; returns the rows written (1, or channels for none).
std::size_t reduceMask(std::span<const float> mask, std::size_t channels, std::size_t bands,
                       MaskReduction reduction, std::span<float> out);

// Linear share of the noisy signal kept in the output; absent means no limit.
std::optional<float> attenuationFactor(float attenuationLimitDb);
float calcNormAlpha(std::size_t sr, std::size_t hopSize, float normTau);

struct NetSizes {
    std::size_t channels;
    std::size_t nbErb;
    std::size_t nbDf;
    std::size_t convCh;
    std::size_t dfOrder;
};

// The three networks. The per-frame methods advance each network by one frame; networks that take
// blocks (blockFrames() > 1) also run several frames per call, as that many per-frame calls would.
class DfNets {
public:
    virtual ~DfNets() = default;
    // Encoder step. featErb: [channels, nb_erb]; featSpec: [channels, 2, nb_df] (real parts, then imaginary).
    // Returns the local SNR estimate in dB.
    virtual float encode(std::span<const float> featErb, std::span<const float> featSpec) = 0;
    // ERB decoder step on the encoder's last outputs: the reduced mask, rows of nb_erb gains.
    virtual std::span<const float> decodeErb() = 0;
    // DF decoder step: coefficients [channels, nb_df, df_order, 2].
    virtual std::span<const float> decodeDf() = 0;

    // Most frames one block call takes; 1: only the per-frame methods are worth calling.
    virtual std::size_t blockFrames() const { return 1; }
    // Encoder over n more frames of the current block, frame after frame; they become its frames first ...
    // first + n - 1 (first 0 starts a new block; otherwise it is the frames already encoded in this block,
    // and first + n <= blockFrames()). featErb holds n per-frame featErb inputs, featSpec n per-frame
    // featSpec inputs; lsnr receives n estimates.
    virtual void encodeBlock(std::size_t first, std::size_t n, std::span<const float> featErb,
                             std::span<const float> featSpec, std::span<float> lsnr);
    // ERB decoder on the given frames of the current block (increasing indices), in order. The j-th
    // listed frame's mask goes to gains[j * channels * nb_erb ...]; returns the gains per frame (rows x
    // nb_erb, as decodeErb's).
    virtual std::size_t decodeErbBlock(std::span<const std::size_t> frames, std::span<float> gains);
    // DF decoder on the given frames of the current block; the j-th listed frame's coefficients go to
    // coefs[j * channels * nb_df * df_order * 2 ...].
    virtual void decodeDfBlock(std::span<const std::size_t> frames, std::span<float> coefs);
};

using NetsFactory = std::function<std::unique_ptr<DfNets>(DfParams& params, const NetSizes& sizes,
                                                          const DfNetworkOptions& options)>;

// Frames per network run in the library's own networks: each block reads the weights once.
inline constexpr std::size_t onnxBlockFrames = 16;

// The ONNX networks of the archive, run by NetRuntime in streaming mode, blockFrames frames per run.
std::unique_ptr<DfNets> makeOnnxNets(DfParams& params, const NetSizes& sizes, const DfNetworkOptions& options,
                                     std::size_t blockFrames = onnxBlockFrames);

class DfNetwork {
public:
    // Reads the configuration, builds the networks and the signal state. Throws DfError.
    static std::unique_ptr<DfNetwork> create(DfParams params, const DfNetworkOptions& options);
    static std::unique_ptr<DfNetwork> create(DfParams params, const DfNetworkOptions& options,
                                             const NetsFactory& makeNets);

    // Histories full of zero frames, feature buffers zeroed, one signal state per channel.
    void init();

    // One hop for every channel: noisy and enhanced are [channels, hop_size]. Returns the local SNR in dB.
    // Throws DfError when a network step fails.
    float process(std::span<const float> noisy, std::span<float> enhanced);
    // lsnr.size() successive hops: noisy and enhanced hold that many [channels, hop_size] hops one after
    // the other; lsnr receives each hop's result. Same results as as many process() calls, with the
    // networks run on blocks of hops. Throws DfError when a network step fails.
    void processBlock(std::span<const float> noisy, std::span<float> enhanced, std::span<float> lsnr);
    // Hops the networks take per block (1: processBlock steps hop by hop).
    std::size_t blockFrames() const { return blockFrames_; }

    std::size_t hopSize() const { return hopSize_; }
    std::size_t fftSize() const { return fftSize_; }
    std::size_t sampleRate() const { return sr_; }
    std::size_t channels() const { return channels_; }
    std::size_t lookahead() const { return lookahead_; }
    std::size_t dfOrder() const { return dfOrder_; }
    std::size_t nbDf() const { return nbDf_; }
    std::size_t nbErb() const { return nbErb_; }
    std::size_t silentHops() const { return silentHops_; }
    float normAlpha() const { return normAlpha_; }
    std::optional<float> attenuation() const { return attenuationFactor_; }
    std::size_t enhancedHistoryLength() const { return enhancedHistory_.size(); }
    std::size_t noisyHistoryLength() const { return noisyHistory_.size(); }
    const std::vector<DFState>& states() const { return states_; }

    ~DfNetwork();

private:
    // Fixed-capacity queue of spectra: the oldest is dropped before each new one is appended.
    class SpectrumQueue {
    public:
        void reset(std::size_t length, std::size_t frameSize);
        std::size_t size() const { return frames_.size(); }
        std::span<Complex> at(std::size_t index) { return frames_[(head_ + index) % frames_.size()]; }
        // Drops the oldest frame and appends a copy of frame.
        void rotateIn(std::span<const Complex> frame);

    private:
        std::vector<std::vector<Complex>> frames_;
        std::size_t head_ = 0;
    };

    struct RawResult {
        float lsnr;
        std::optional<std::span<const float>> gains;
        std::optional<std::span<const float>> coefs;
    };

    // A hop staged for the next block: where it lies in the caller's buffers, whether it was digitally
    // silent, its peak (for the clipping warning), and how many skipped silent hops follow it.
    struct PendingHop {
        std::size_t index;
        bool silent;
        float peak;
        std::size_t skippedAfter = 0;
    };

    DfNetwork() = default;
    RawResult processRaw();
    void warnIfClipping(float peak) const;
    void traceStages(float lsnr) const;
    // Encoder features of one analysed spectrum (updates the normalisation states).
    void computeFeatures(std::span<const Complex> spectrum, std::span<float> erb,
                         std::span<float> specPlanar);
    // Rotates the hop's spectrum into the histories, applies the networks' results, synthesises.
    void finishHop(std::span<const Complex> analysed, float lsnr, std::optional<std::span<const float>> gains,
                   std::optional<std::span<const float>> coefs, std::span<float> enhanced);
    // Runs the encoder on the staged hops it has not seen yet.
    void encodePending();
    // The silent-hop count once the staged hops are finished; all of them must be encoded.
    std::size_t silentHopsAfterPending() const;
    // Runs the networks on the staged hops and finishes them in order.
    void flushBlock(std::span<float> enhanced, std::span<float> lsnr);
    void applyErbGains(std::span<Complex> spectrum, std::span<const float> gains) const;
    void applyDeepFilter(std::span<Complex> spectrum, std::span<const float> coefs);

    std::vector<Complex> spectrum_;
    std::vector<float> erbFeatures_;
    std::vector<Complex> specFeatures_;
    std::vector<float> specFeaturesPlanar_;
    std::vector<float> zeroGains_;
    std::unique_ptr<DfNets> nets_;
    std::size_t blockFrames_ = 1;
    // Block buffers, sized at creation for blockFrames_ hops.
    std::vector<PendingHop> pending_;
    std::size_t encodedPending_ = 0; // staged hops the encoder has run on
    std::vector<Complex> blockSpectra_;
    std::vector<float> blockErb_;
    std::vector<float> blockSpec_;
    std::vector<float> blockLsnr_;
    std::vector<float> blockGains_;
    std::vector<float> blockCoefs_;
    std::vector<std::size_t> erbFrames_;
    std::vector<std::size_t> dfFrames_;
    std::vector<DFState> states_;
    SpectrumQueue enhancedHistory_;
    SpectrumQueue noisyHistory_;
    std::optional<float> attenuationFactor_;
    std::size_t lookahead_ = 0;
    std::size_t dfLookahead_ = 0;
    std::size_t convLookahead_ = 0;
    std::size_t sr_ = 0;
    std::size_t channels_ = 1;
    std::size_t fftSize_ = 0;
    std::size_t hopSize_ = 0;
    std::size_t nbErb_ = 0;
    std::size_t minNbErbFreqs_ = 0;
    std::size_t nbDf_ = 0;
    std::size_t bins_ = 0;
    std::size_t dfOrder_ = 0;
    std::size_t silentHops_ = 0;
    float postFilterBeta_ = 0.0f;
    float normAlpha_ = 0.0f;
    float minLsnrDb_ = -15.0f;
    float maxLsnrErbDb_ = 35.0f;
    float maxLsnrDfDb_ = 35.0f;
    bool postFilterEnabled_ = false;
    MaskReduction maskReduction_ = MaskReduction::max;
};

} // namespace oskel::df
