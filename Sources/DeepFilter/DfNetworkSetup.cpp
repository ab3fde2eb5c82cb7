// DfNetwork's set-up: the configuration read and checked, the networks built, the signal state sized.

#include "DfNetwork.hpp"
#include "DfNetworkParts.hpp"
#include "logging/Logging.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace oskel::df {

namespace {

using logging::Level;
using parts::logTarget;

} // namespace

// Takes the magnitude, so -12 and 12 give the same result. A limit of 100 dB or more means no
// limit (nullopt). Below 0.01 dB the factor is 1.0, which the log reports as no noise reduction.
// Otherwise the factor is 10^(-limit/20): 6 dB gives about 0.501 and 20 dB gives 0.1.
std::optional<float> attenuationFactor(float attenuationLimitDb) {
    const float limit = std::fabs(attenuationLimitDb);
    if (limit >= 100.0f) return std::nullopt;
    if (limit < 0.01f) {
        DF_LOG(Level::warn, logTarget, "Attenuation limit too strong. No noise reduction will be performed");
        return 1.0f;
    }
    char text[64];
    // "%.0f" rounds the limit to whole decibels for the message only, so 12.6 is logged as "13".
    // The factor below still uses the unrounded value.
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(limit));
    DF_LOG(Level::info, logTarget, std::string("Running with an attenuation limit of ") + text + " dB");
    return std::pow(10.0f, -limit / 20.0f);
}

// The factor is exp(-(hop/sr)/tau), rounded to 3 decimals first. For example, hop 480, sr 48000
// and tau 1 give exp(-0.01) ≈ 0.99005, which rounds to 0.990. A larger tau gives a value closer to
// 1: exp(-0.0001) ≈ 0.9999 rounds to 1.000 at 3 decimals, so the loop retries at 4 and returns
// 0.9999. The caller must ensure sr is not 0.
float calcNormAlpha(std::size_t sr, std::size_t hopSize, float normTau) {
    const float a = std::exp(-(static_cast<float>(hopSize) / static_cast<float>(sr)) / normTau);
    int precision = 3;
    float rounded = 0.0f;
    // A factor that rounds to 1 would freeze the normalisation: keep adding decimals (a bounded number).
    do {
        const float scale = std::pow(10.0f, static_cast<float>(precision));
        rounded = std::round(a * scale) / scale;
        ++precision;
    } while (rounded >= 1.0f && precision <= 12);
    return rounded;
}

namespace {

// The returned view refers to the section's stored text, so it is valid only while the section
// lives. A missing key throws with both the key and the section named.
std::string_view requiredKey(const IniDocument::Section& section, const char* sectionName, const char* key) {
    auto it = section.find(key);
    if (it == section.end())
        throw DfError(std::string("Missing key \"") + key + "\" in section \"" + sectionName +
                      "\" of config.ini");
    return it->second;
}

// A missing key also lands in this catch, because requiredKey throws inside the try. Either
// failure is rethrown as "Bad value of ..." with the inner message as context.
std::size_t unsignedKey(const IniDocument::Section& section, const char* sectionName, const char* key) {
    try {
        return parseUnsigned(requiredKey(section, sectionName, key));
    } catch (const DfError& error) {
        throw DfError::withContext(std::string("Bad value of \"") + key + "\" in config.ini", error.what());
    }
}

// The key is looked up in "df" first and in "deepfilternet" otherwise. If it is in neither, the
// error names "deepfilternet".
std::size_t unsignedKeyWithFallback(const IniDocument::Section& first, const IniDocument::Section& second,
                                    const char* key) {
    if (first.contains(key)) return unsignedKey(first, "df", key);
    return unsignedKey(second, "deepfilternet", key);
}

} // namespace

namespace {

// The configuration values the library can run, checked before anything is built: a model made for
// other sizes would otherwise run and give wrong sound (hop_size = 1 only "drops the noise by 2 dB").
void checkSupported(std::size_t sr, std::size_t hop, std::size_t fft, std::size_t nbErb, std::size_t nbDf,
                    std::size_t minNbErbFreqs, std::size_t dfOrder, std::size_t convCh) {
    // Always throws. Each check below therefore ends set-up at the first value that is refused.
    const auto refuse = [](const std::string& key, std::size_t value, const std::string& supported) {
        throw DfError("Unsupported configuration in config.ini: " + key + " = " + std::to_string(value) +
                      " (" + supported + ")");
    };
    if (sr != supportedSampleRate) refuse("sr", sr, "the library runs at 48000 Hz");
    if (fft != supportedFftSize) refuse("fft_size", fft, "the library runs 960-point transforms");
    if (hop != supportedHopSize) refuse("hop_size", hop, "the library runs 480-sample hops");
    // For the supported 960-point transform this is 481 bins.
    const std::size_t bins = fft / 2 + 1;
    if (nbErb < 2 || nbErb > bins) refuse("nb_erb", nbErb, "between 2 and fft_size / 2 + 1");
    if (nbDf < 2 || nbDf > bins) refuse("nb_df", nbDf, "between 2 and fft_size / 2 + 1");
    // nb_erb bands, each of at least min_nb_erb_freqs bins, must fit into the bins. With 481 bins
    // and nb_erb 32, the limit is 481 / 32 = 15.
    if (minNbErbFreqs == 0 || minNbErbFreqs > bins / nbErb)
        refuse("min_nb_erb_freqs", minNbErbFreqs, "at least 1, and nb_erb bands of it within the spectrum");
    if (dfOrder > largestDfOrder) refuse("df_order", dfOrder, "at most " + std::to_string(largestDfOrder));
    if (convCh == 0 || convCh > largestConvChannels)
        refuse("conv_ch", convCh, "between 1 and " + std::to_string(largestConvChannels));
}

} // namespace

// Uses the ONNX networks as the factory. The overload below accepts any other factory, so set-up
// can be run with other DfNets.
std::unique_ptr<DfNetwork> DfNetwork::create(DfParams params, const DfNetworkOptions& options) {
    return create(std::move(params), options,
                  [](DfParams& p, const NetSizes& sizes, const DfNetworkOptions& o) {
                      return makeOnnxNets(p, sizes, o);
                  });
}

// The order matters. All keys are read and checked before makeNets runs, so an unsupported
// configuration throws before any network is loaded. Nothing is returned unless every check
// passes.
std::unique_ptr<DfNetwork> DfNetwork::create(DfParams params, const DfNetworkOptions& options,
                                             const NetsFactory& makeNets) {
    const auto* dnn = params.config.section("deepfilternet");
    const auto* df = params.config.section("df");
    if (!dnn) throw DfError("Missing section \"deepfilternet\" in config.ini");
    if (!df) throw DfError("Missing section \"df\" in config.ini");
    if (options.channels == 0) throw DfError("At least one channel is needed");

    std::unique_ptr<DfNetwork> network(new DfNetwork());
    auto& n = *network;
    n.nbErb_ = unsignedKey(*df, "df", "nb_erb");
    n.nbDf_ = unsignedKey(*df, "df", "nb_df");
    n.dfOrder_ = unsignedKeyWithFallback(*df, *dnn, "df_order");
    const std::size_t convCh = unsignedKey(*dnn, "deepfilternet", "conv_ch");
    n.sr_ = unsignedKey(*df, "df", "sr");
    n.hopSize_ = unsignedKey(*df, "df", "hop_size");
    n.fftSize_ = unsignedKey(*df, "df", "fft_size");
    n.minNbErbFreqs_ = unsignedKey(*df, "df", "min_nb_erb_freqs");
    n.convLookahead_ = unsignedKey(*dnn, "deepfilternet", "conv_lookahead");
    n.dfLookahead_ = unsignedKeyWithFallback(*df, *dnn, "df_lookahead");
    checkSupported(n.sr_, n.hopSize_, n.fftSize_, n.nbErb_, n.nbDf_, n.minNbErbFreqs_, n.dfOrder_, convCh);

    n.channels_ = options.channels;
    n.nets_ = makeNets(params, NetSizes{options.channels, n.nbErb_, n.nbDf_, convCh, n.dfOrder_}, options);
    // A factory that reports 0 frames per block is still treated as 1, so the block buffers in
    // init() are never empty.
    n.blockFrames_ = std::max<std::size_t>(n.nets_->blockFrames(), 1);
    // An explicit norm_alpha takes precedence. norm_tau is read only when norm_alpha is absent.
    if (auto alpha = df->find("norm_alpha"); alpha != df->end()) {
        try {
            n.normAlpha_ = parseFloat(alpha->second);
        } catch (const DfError& error) {
            throw DfError::withContext("Bad value of \"norm_alpha\" in config.ini", error.what());
        }
    } else {
        float tau = 0.0f;
        try {
            tau = parseFloat(requiredKey(*df, "df", "norm_tau"));
        } catch (const DfError& error) {
            throw DfError::withContext("Bad value of \"norm_tau\" in config.ini", error.what());
        }
        // Written as !(tau > 0) so that NaN fails too. Infinity is refused separately.
        if (!(tau > 0.0f) || !std::isfinite(tau))
            throw DfError("norm_tau must be a positive number of seconds");
        if (n.sr_ == 0) throw DfError("sr must not be 0");
        n.normAlpha_ = calcNormAlpha(n.sr_, n.hopSize_, tau);
    }
    // The negated range test also refuses NaN, which a calculated or parsed value could otherwise
    // carry through.
    if (!(n.normAlpha_ >= 0.0f && n.normAlpha_ <= 1.0f)) throw DfError("norm_alpha must lie between 0 and 1");

    n.attenuationFactor_ = attenuationFactor(options.attenuationLimitDb);

    const auto* train = params.config.section("train");
    if (!train) throw DfError("Missing section \"train\" in config.ini");
    const std::string model(requiredKey(*train, "train", "model"));
    if (model == "deepfilternet2")
        throw DfError("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
    if (model != "deepfilternet3") throw DfError("Unsupported model type " + model);

    // The overall lookahead is the larger of the convolution and deep-filter lookaheads.
    n.lookahead_ = std::max(n.convLookahead_, n.dfLookahead_);
    DF_LOG(Level::info, logTarget,
           "Running with model type " + model + " lookahead " + std::to_string(n.lookahead_));

    // Limits the per-frame step relies on, refused here rather than failing on every frame.
    constexpr std::size_t largestFft = 1 << 20;
    if (n.sr_ == 0) throw DfError("sr must not be 0");
    if (n.fftSize_ > largestFft) throw DfError("fft_size is too large");
    n.bins_ = n.fftSize_ / 2 + 1;
    if (n.nbErb_ < 2 || n.nbErb_ > n.bins_) throw DfError("nb_erb must lie between 2 and fft_size / 2 + 1");
    if (n.nbDf_ < 2 || n.nbDf_ > n.bins_) throw DfError("nb_df must lie between 2 and fft_size / 2 + 1");
    // df_order must exceed the overall lookahead. For example, a lookahead of 2 needs df_order of
    // 3 or more.
    if (n.dfOrder_ == 0 || n.dfOrder_ <= n.lookahead_)
        throw DfError("df_order must be at least 1 and greater than the lookahead");
    if (n.convLookahead_ > 64) throw DfError("conv_lookahead is too large");

    // Only the first channel's state is made here. init() adds the rest up to channels_.
    n.states_.emplace_back(n.sr_, n.fftSize_, n.hopSize_, n.nbErb_, n.minNbErbFreqs_);
    n.states_.back().initNormStates(n.nbDf_);

    n.postFilterBeta_ = options.postFilterBeta;
    n.minLsnrDb_ = options.minLsnrDb;
    n.maxLsnrErbDb_ = options.maxLsnrErbDb;
    n.maxLsnrDfDb_ = options.maxLsnrDfDb;
    n.postFilterEnabled_ = options.postFilterEnabled;
    n.maskReduction_ = options.maskReduction;
    n.silentHops_ = 0;
    // init() must run after every size above is set, because it sizes all buffers from them.
    n.init();
    return network;
}

DfNetwork::~DfNetwork() = default;

// Sizes all per-frame and per-block buffers from the current settings and resets the block
// progress. States are only ever added here, never removed. Per frame there are channels_ * bins_
// values; for example, 2 channels at 481 bins give 962.
void DfNetwork::init() {
    const std::size_t frameSize = channels_ * bins_;
    // Keeps df_order + conv_lookahead frames of enhanced spectra. The noisy history keeps
    // whichever is larger: the lookahead or df_order.
    enhancedHistory_.reset(dfOrder_ + convLookahead_, frameSize);
    noisyHistory_.reset(std::max(lookahead_, dfOrder_), frameSize);
    while (states_.size() < channels_) {
        states_.emplace_back(sr_, fftSize_, hopSize_, nbErb_, minNbErbFreqs_);
        states_.back().initNormStates(nbDf_);
    }
    spectrum_.assign(frameSize, Complex{});
    erbFeatures_.assign(channels_ * nbErb_, 0.0f);
    specFeatures_.assign(channels_ * nbDf_, Complex{});
    specFeaturesPlanar_.assign(channels_ * 2 * nbDf_, 0.0f);
    zeroGains_.assign(channels_ * nbErb_, 0.0f);

    const std::size_t b = blockFrames_;
    // Clears frames that were waiting for a block, so a re-run of init() starts a fresh block.
    pending_.clear();
    encodedPending_ = 0;
    pending_.reserve(b);
    blockSpectra_.assign(b * frameSize, Complex{});
    blockErb_.assign(b * channels_ * nbErb_, 0.0f);
    blockSpec_.assign(b * channels_ * 2 * nbDf_, 0.0f);
    blockLsnr_.assign(b, 0.0f);
    blockGains_.assign(b * channels_ * nbErb_, 0.0f);
    // For each frame of the block and each channel, holds nb_df bins times df_order taps, with two
    // values per tap.
    blockCoefs_.assign(b * channels_ * nbDf_ * dfOrder_ * 2, 0.0f);
    erbFrames_.clear();
    erbFrames_.reserve(b);
    dfFrames_.clear();
    dfFrames_.reserve(b);
}

} // namespace oskel::df
