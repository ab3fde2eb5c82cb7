#pragma once

// Stand-ins for the model's live player and video picture, and a clock moved by hand.

#include "Model/OskelModel.hpp"
#include "Model/PlaybackPorts.hpp"
#include "Speech/SpeechWords.hpp"
#include "Values/EngineError.hpp"

#include <QSignalSpy>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oskel::test {

// How many of a model's change signals (spied on `changed`) named `prop`.
inline int signalsFor(const QSignalSpy& spy, OskelModel::Prop prop) {
    int n = 0;
    for (const auto& args : spy)
        n += args.at(0).toInt() == static_cast<int>(prop);
    return n;
}

// What the fake player was told, and what it answers; shared so a test still sees it after the model
// took the player.
struct FakePlayerState {
    std::vector<std::string> calls;
    Samples dry, wet;
    float dryGain = 1;
    std::vector<double> seeks;
    std::vector<Samples> crossfades;
    std::optional<PlaybackCursor::Loop> loop;
    bool loopSet = false;
    bool after = false;
    bool playing = false;
    double position = 0;
    float peak = 0;
    bool finished = false;
    std::optional<EngineError> playFails;
    bool destroyed = false;

    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls)
            n += c == call;
        return n;
    }
};

class FakePlayer final : public PlayerPort {
public:
    explicit FakePlayer(std::shared_ptr<FakePlayerState> state) : s_(std::move(state)) {}
    ~FakePlayer() override { s_->destroyed = true; }

    void load(Samples dry, Samples wet, const SpeechLevels&, float dryGain) override {
        s_->calls.push_back("load");
        s_->dry = std::move(dry);
        s_->dryGain = dryGain;
        s_->wet = std::move(wet);
        s_->playing = false;
        s_->position = 0;
    }
    void play() override {
        s_->calls.push_back("play");
        if (s_->playFails) throw *s_->playFails;
        s_->playing = true;
    }
    void pause() override {
        s_->calls.push_back("pause");
        s_->playing = false;
    }
    void stop() override {
        s_->calls.push_back("stop");
        s_->playing = false;
        s_->dry = s_->wet = nullptr;
    }
    // As the real player: the sound heard now becomes dry, the new one wet; the position stays.
    void crossfade(Samples to) override {
        s_->calls.push_back("crossfade");
        s_->crossfades.push_back(to);
        if (s_->after) s_->dryGain = 1;
        s_->dry = s_->after ? s_->wet : s_->dry;
        s_->wet = std::move(to);
    }
    void setLoop(std::optional<PlaybackCursor::Loop> loop) override {
        s_->calls.push_back("setLoop");
        s_->loop = loop;
        s_->loopSet = true;
    }
    void setListeningAfter(bool after) override {
        s_->calls.push_back("setListeningAfter");
        s_->after = after;
    }
    void setStrength(float) override { s_->calls.push_back("setStrength"); }
    void setEnhancement(float, float) override { s_->calls.push_back("setEnhancement"); }
    double positionSeconds() const override { return s_->position; }
    void seek(double seconds) override {
        s_->calls.push_back("seek");
        s_->seeks.push_back(seconds);
        s_->position = seconds;
    }
    float takeOutputPeak() override { return std::exchange(s_->peak, 0.0f); }
    bool takeFinished() override { return std::exchange(s_->finished, false); }

private:
    std::shared_ptr<FakePlayerState> s_;
};

// A picture whose clock and seeks the test drives.
class FakeVideoPicture final : public VideoPicture {
public:
    double time = 0;
    bool playing = false;
    std::vector<double> seeks;
    // The newest seek's callback only: a newer seek drops an older one's, as the real picture does.
    std::function<void()> pendingDone;

    void play() override { playing = true; }
    void pause() override { playing = false; }
    void seek(double seconds, std::function<void()> onDone) override {
        seeks.push_back(seconds);
        time = seconds;
        pendingDone = std::move(onDone);
    }
    double rate() const override { return playing ? 1.0 : 0.0; }
    double currentTime() const override { return time; }

    // The frame of the newest seek is ready.
    void completeSeeks() {
        if (auto done = std::exchange(pendingDone, {})) done();
    }
    // The picture's own clock moves on, while it plays.
    void advance(double seconds) {
        if (playing) time += seconds;
    }
};

// A monotonic clock the test moves.
struct ManualClock {
    std::shared_ptr<ModelTiming::Clock::time_point> at =
        std::make_shared<ModelTiming::Clock::time_point>(ModelTiming::Clock::now());

    void advance(double seconds) const {
        *at +=
            std::chrono::duration_cast<ModelTiming::Clock::duration>(std::chrono::duration<double>(seconds));
    }
    std::function<ModelTiming::Clock::time_point()> function() const {
        return [at = at] { return *at; };
    }
};

// Insight steps that answer at once: a plain profile, no background sounds, no speech heard. For tests of
// other behaviour, which would otherwise run speech recognition after every open.
inline void quietInsights(ModelServices& s) {
    s.measureProfile = [](std::span<const float>) { return RecordingProfile{}; };
    s.labelSounds = [](std::span<const float>, std::stop_token) { return std::vector<SoundWindow>{}; };
    s.transcribe = [](std::span<const float>, const std::string&, std::stop_token) -> Transcript {
        throw SpeechWords::Failure(SpeechWords::Failure::Case::nothingHeard);
    };
}

// A model on a fake player and a hand-moved clock.
struct FakeModel {
    std::shared_ptr<FakePlayerState> player = std::make_shared<FakePlayerState>();
    ManualClock clock;
    std::unique_ptr<OskelModel> model;

    explicit FakeModel(ModelTiming timing = {}) {
        timing.now = clock.function();
        model = std::make_unique<OskelModel>(std::make_unique<FakePlayer>(player), timing);
        quietInsights(model->services);
    }
    OskelModel* operator->() const { return model.get(); }

    // A shown recording of `seconds`: phase, duration and the whole-recording window.
    void show(double seconds, Phase phase = Phase::original()) const {
        model->setPhase(phase);
        model->setDuration(seconds);
        model->setTimeline(SoundTimeline(seconds));
    }
};

} // namespace oskel::test
