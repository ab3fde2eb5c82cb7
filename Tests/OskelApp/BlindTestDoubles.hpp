#pragma once

// Stand-ins for the blind test: an engine library whose versions are the recording at a gain of their own
// (so each can be told apart and its loudness is known), whose cleans can be held at a gate or fail, and a
// model with a recording open on the fake player.

#include "AppTestEnvironment.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"
#include "Values/EngineError.hpp"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

namespace oskel::test {

// A door the stand-in cleans wait at; a stop request ends the wait with Cancelled.
struct BlindGate {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    std::atomic<int> waiting{0};
    std::atomic<bool> sawStop{false};

    void close() {
        std::lock_guard lock(m);
        closed = true;
    }
    void open() {
        {
            std::lock_guard lock(m);
            closed = false;
        }
        cv.notify_all();
    }
    // The cleans held at the door while it is shut. Once it opens they count as running, whether or not
    // they woke yet: a busy machine may leave them asleep for a while after the open.
    int parked() {
        std::lock_guard lock(m);
        return closed ? waiting.load() : 0;
    }
    void pass(const std::stop_token& stop) {
        std::unique_lock lock(m);
        ++waiting;
        while (closed) {
            if (stop.stop_requested()) {
                --waiting;
                sawStop = true;
                throw Cancelled{};
            }
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        // A stop that came before the door opened counts even when the wait saw the door first: on a busy
        // machine the waiter may not run between the two.
        if (stop.stop_requested()) sawStop = true;
        --waiting;
    }
};

inline Samples blindTone(double seconds, float level = 0.5f, double hz = 220) {
    std::vector<float> s(static_cast<std::size_t>(seconds * OskelModel::sampleRate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = level *
               static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / OskelModel::sampleRate));
    return makeSamples(std::move(s));
}

struct BlindState {
    std::mutex m;
    std::vector<CleanupEngine> cleaned;  // in the order the cleans ran
    std::vector<SoundSettings> rendered; // the settings of each shaping
    std::map<CleanupEngine, float> gains{
        {CleanupEngine::clean, 0.5f}, {CleanupEngine::pro, 0.25f}, {CleanupEngine::apple, 0.125f}};
    std::map<CleanupEngine, std::exception_ptr> cleanFails;
    std::exception_ptr renderFails;
    std::atomic<bool> modelPresent{true};
    bool proInstalled = true;
    bool voiceIsolation = true;
    double seconds = 2;
    BlindGate cleanGate;
    // Cleans and shapings that ran on the GUI thread, and elsewhere.
    std::atomic<int> stepsOnGuiThread{0};
    std::atomic<int> stepsElsewhere{0};

    void countStep() {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++stepsOnGuiThread;
        else
            ++stepsElsewhere;
    }
    std::vector<CleanupEngine> cleanedEngines() {
        std::lock_guard lock(m);
        return cleaned;
    }
};

inline ModelServices blindServices(const std::shared_ptr<BlindState>& state) {
    ModelServices s = ModelServices::real();
    // The real insights would run speech recognition after every open and clean: minutes under the
    // sanitizers on a busy machine, for nothing a blind test looks at.
    quietInsights(s);
    s.proAvailable = [state] { return state->proInstalled; };
    s.voiceIsolationAvailable = [state] { return state->voiceIsolation; };
    s.modelURL = [state]() -> std::optional<std::filesystem::path> {
        if (state->modelPresent) return std::filesystem::path("/model.tar.gz");
        return std::nullopt;
    };
    s.load = [state](const std::filesystem::path&, std::stop_token) {
        return LoadedRecording{blindTone(state->seconds), 0, 0, 0};
    };
    s.savedSound = [](const LoadedRecording&, const std::filesystem::path&, CleanupEngine,
                      std::stop_token) -> std::optional<CleanedAudio> { return std::nullopt; };
    s.clean = [state](const LoadedRecording& r, const std::filesystem::path&, const std::filesystem::path&,
                      CleanupEngine engine, bool, const Progress&, std::stop_token stop) {
        state->countStep();
        {
            std::lock_guard lock(state->m);
            state->cleaned.push_back(engine);
        }
        state->cleanGate.pass(stop);
        if (auto f = state->cleanFails.find(engine); f != state->cleanFails.end())
            std::rethrow_exception(f->second);
        return CleanedAudio{r.samples, r.samples, r.startOffset, SpeechLevels::unknown()};
    };
    s.render = [state](const CleanedAudio& a, const SoundSettings& settings, const ModelServices::Speech&,
                       std::stop_token, std::vector<float>*) {
        state->countStep();
        {
            std::lock_guard lock(state->m);
            state->rendered.push_back(settings);
        }
        if (state->renderFails) std::rethrow_exception(state->renderFails);
        std::vector<float> out(a.wet->begin(), a.wet->end());
        const float gain = state->gains.at(settings.engine);
        for (float& x : out)
            x *= gain;
        return out;
    };
    s.analyze = [](const CleanedAudio&, std::stop_token) { return ModelServices::Analysis{}; };
    return s;
}

// A model on the fake player with a recording open (phase original), the blind stand-ins and the versions
// lettered in the order of the engines.
struct BlindRig {
    FakeModel fake;
    std::shared_ptr<BlindState> state = std::make_shared<BlindState>();

    explicit BlindRig(double seconds = 2, bool open = true) {
        state->seconds = seconds;
        fake->services = blindServices(state);
        fake->blindOrder = [](std::size_t n) {
            std::vector<std::size_t> order(n);
            std::iota(order.begin(), order.end(), std::size_t{0});
            return order;
        };
        if (open) openRecording("talk.wav");
    }
    OskelModel& model() const { return *fake.model; }
    OskelModel* operator->() const { return fake.model.get(); }

    void openRecording(const std::string& name) const {
        model().open(name);
        EXPECT_TRUE(waitFor([&] { return model().phase().kind == Phase::Kind::original; }));
    }
    void settle() const {
        EXPECT_TRUE(settleJobs([s = state] { return s->cleanGate.parked(); }));
    }
    // Starts a test and waits until it is no longer being prepared.
    void prepare(std::vector<CleanupEngine> engines) const {
        model().startBlindTest(std::move(engines));
        EXPECT_TRUE(waitFor(
            [&] {
                return model().blindTest() &&
                       model().blindTest()->status.kind != InsightStatus::Kind::working;
            },
            longWait));
    }
    ~BlindRig() {
        state->cleanGate.open();
        if (fake.model) fake->shutdown();
    }
};

} // namespace oskel::test
