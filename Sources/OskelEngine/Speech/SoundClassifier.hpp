#pragma once

// The background-sound classifier: its files, its log-mel front end, and the network that scores each window.

#include "Engines/Bundle.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// The background-sound classifier: EfficientAT "mn04_as", a MobileNetV3 trained on AudioSet (527
// classes, each an independent probability), run on our own network runtime, with its log-mel front end.
namespace soundclass {

inline constexpr int sampleRate = 32000;

// The folder holding the classifier's files, and their names in it.
inline constexpr std::string_view folderName = "soundclass";
inline constexpr std::string_view modelFile = "efficientat_mn04_as.onnx";
inline constexpr std::string_view classListFile = "class_labels_indices.csv";
inline constexpr std::string_view melMatrixFile = "mel_filterbank_128x513.f32";

// In order: the bundle's resources, the development resources (Paths). The first that holds the model.
std::optional<std::filesystem::path> folder(const Bundle& bundle);

// Reads a raw little-endian float32 file of exactly `count` values. Throws SoundClassifierError.
std::vector<float> readFloats(const std::filesystem::path& file, std::size_t count);

// The model's input: pre-emphasis, a 1,024-point power spectrum every 320 samples under an 800-sample
// Hann window, 128 mel bands, then a scaled logarithm. Allocates only when made.
class MelFrontEnd {
public:
    static constexpr std::size_t fftSize = 1024;
    static constexpr std::size_t windowLength = 800;
    static constexpr std::size_t hop = 320;
    static constexpr std::size_t bands = 128;
    static constexpr std::size_t bins = fftSize / 2 + 1;
    static constexpr float preEmphasis = 0.97f;

    // The model's frames for `samples` samples of 32 kHz sound: 98 for 31,200.
    static constexpr std::size_t frames(std::size_t samples) {
        return samples < 2 ? 0 : 1 + (samples - 1) / hop;
    }

    // melMatrix: bands × bins weights, row by row. Throws SoundClassifierError when the matrix has the
    // wrong size or the sound is too short to be reflected at its ends (under 514 samples).
    MelFrontEnd(std::span<const float> melMatrix, std::size_t samples);
    ~MelFrontEnd();
    MelFrontEnd(const MelFrontEnd&) = delete;
    MelFrontEnd& operator=(const MelFrontEnd&) = delete;

    std::size_t samples() const { return samples_; }
    std::size_t frames() const { return frames(samples_); }

    // sound: samples() values; out: bands × frames(), band by band (the model's [1, 1, 128, frames]).
    void compute(std::span<const float> sound, std::span<float> out);

private:
    struct Impl;
    std::size_t samples_;
    std::unique_ptr<Impl> impl_;
};

// What the labeler needs of a classifier, so the labelling can be tried without the network.
class Classifier {
public:
    virtual ~Classifier() = default;
    // The label identifier of each output, in output order.
    virtual const std::vector<std::string>& labels() const = 0;
    // How many 32 kHz samples one call takes.
    virtual std::size_t inputSamples() const = 0;
    // sound: inputSamples() values; probabilities: labels().size() values.
    virtual void classify(std::span<const float> sound, std::span<float> probabilities) = 0;
};

// The shipped classifier: the front end and the network, loaded from the classifier's folder.
class AudioSetClassifier final : public Classifier {
public:
    // 0.975 s at 32 kHz: one window and nothing around it.
    static constexpr std::size_t windowSamples = 31200;
    // The sound the labeler gives with each window, on each side: 0.5 s. The network was trained on 10 s
    // clips; on a window alone it is unsure and unsteady (hum goes unheard, speech is taken for music
    // in a third of the windows), with a second around it it is steady, at twice the cost.
    static constexpr std::size_t contextSamples = 16000;
    static constexpr std::size_t labelingSamples = windowSamples + 2 * contextSamples;

    // Loads the classifier's files from `folder` for inputs of `inputSamples` samples. Throws
    // SoundClassifierError when a file is missing or unusable.
    AudioSetClassifier(const std::filesystem::path& folder, std::size_t inputSamples = windowSamples);
    ~AudioSetClassifier() override;

    const std::vector<std::string>& labels() const override { return labels_; }
    std::size_t inputSamples() const override { return frontEnd_.samples(); }
    void classify(std::span<const float> sound, std::span<float> probabilities) override;

    // The network alone, on a ready log-mel input of 128 × frames values (frames as for inputSamples()).
    void classifyMel(std::span<const float> mel, std::span<float> probabilities);

private:
    struct Network;
    std::vector<std::string> labels_;
    MelFrontEnd frontEnd_;
    std::vector<float> mel_;
    std::unique_ptr<Network> network_;
};

} // namespace soundclass
} // namespace oskel
