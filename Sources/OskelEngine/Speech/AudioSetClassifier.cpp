// The shipped classifier on our network runtime, loaded from the classifier's folder, and the sound labeler's
// windows made with it.

#include "Insights/SoundLabels.hpp"
#include "Speech/SoundClassifier.hpp"
#include "Speech/SoundLabeler.hpp"
#include "Streaming/NetRuntime.hpp"

#include <fstream>
#include <sstream>

namespace oskel::soundclass {

namespace {

// Reads the class list whole and turns each name into its label identifier, in file order. The
// constructor checks only that their count matches the network's outputs.
std::vector<std::string> readLabels(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SoundClassifierError("Cannot open " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> ids;
    for (const auto& name : SoundLabels::parseClassList(text.str()))
        ids.push_back(SoundLabels::identifier(name));
    return ids;
}

} // namespace

// Kept behind a pointer so the header needs nothing of the network runtime.
struct AudioSetClassifier::Network {
    net::State state;
};

// Members are built in declaration order, so frontEnd_ exists before mel_ is sized from its frame
// count. For 63200 samples that is 1 + 63199 / 320 = 198 frames, so mel_ holds 128 × 198 values.
AudioSetClassifier::AudioSetClassifier(const std::filesystem::path& folder, std::size_t inputSamples)
    : labels_(readLabels(folder / classListFile)),
      frontEnd_(readFloats(folder / melMatrixFile, MelFrontEnd::bands * MelFrontEnd::bins), inputSamples),
      mel_(MelFrontEnd::bands * frontEnd_.frames()) {
    try {
        const auto frames = static_cast<std::int64_t>(frontEnd_.frames());
        // The frame count is given at load so that the network's input shape matches the front
        // end's output.
        auto network = net::Network::loadFile(folder / modelFile, net::LoadOptions{net::Mode::whole, frames});
        const auto& ins = network->inputs();
        const auto& outs = network->outputs();
        // These checks make sure the spans classifyMel passes fit the network exactly.
        if (ins.size() != 1 || ins[0].elementCount() != mel_.size())
            throw SoundClassifierError("The classifier's network takes an unexpected input");
        if (outs.size() != 1 || outs[0].elementCount() != labels_.size())
            throw SoundClassifierError("The classifier's network does not give one value per class");
        network_ = std::make_unique<Network>(Network{net::State(std::move(network))});
    } catch (const net::Error& error) {
        throw SoundClassifierError(std::string("The classifier's network cannot be loaded: ") + error.what());
    }
}

AudioSetClassifier::~AudioSetClassifier() = default;

// mel_ is shared scratch space, so one object must not classify on two threads at once.
void AudioSetClassifier::classify(std::span<const float> sound, std::span<float> probabilities) {
    frontEnd_.compute(sound, mel_);
    classifyMel(mel_, probabilities);
}

void AudioSetClassifier::classifyMel(std::span<const float> mel, std::span<float> probabilities) {
    if (mel.size() != mel_.size() || probabilities.size() != labels_.size())
        throw SoundClassifierError("Wrong buffer size for the classifier");
    const std::span<const float> ins[] = {mel};
    const std::span<float> outs[] = {probabilities};
    try {
        network_->state.run(ins, outs);
    } catch (const net::Error& error) {
        throw SoundClassifierError(std::string("The classifier's network failed: ") + error.what());
    }
}

} // namespace oskel::soundclass

namespace oskel::SoundLabeler {

// Empty sound returns before any file is loaded. Each call loads the classifier again, for
// 63200-sample inputs, so that every window gets 0.5 s of sound on each side.
std::vector<SoundWindow> windows(std::span<const float> samples, const std::stop_token& stop) {
    if (samples.empty()) return {};
    const auto folder = soundclass::folder(Bundle::main());
    if (!folder) throw SoundClassifierError("The sound classifier's files are missing");
    soundclass::AudioSetClassifier classifier(*folder, soundclass::AudioSetClassifier::labelingSamples);
    return windows(samples, classifier, stop);
}

} // namespace oskel::SoundLabeler
