#pragma once

// Live playback of Before and After through an SDL output device.

#include "Sound/SpeechLevels.hpp"
#include "Values/Samples.hpp"
#include "View/PlaybackCursor.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace oskel {

// No sound output device could be opened; what() names that and SDL's reason, for "Vantor couldn't start
// playback: " to follow.
class OutputDeviceError : public std::runtime_error {
public:
    explicit OutputDeviceError(const std::string& reason);
};

// Plays a recording's original (Before) and cleaned (After) sound live through one SDL output device
// (mono, 48 kHz, 32-bit float), with seamless switching, a strength control, a loop, seeking, an output
// peak for the meter and an end-of-playback signal.
//
// All state the audio callback reads lives behind one mutex, held only for short bounded sections. SDL
// holds its device lock while it calls the callback, and pausing or closing the device takes that lock, so
// SDL is never called while holding the state mutex. Control calls may come from any thread.
class LivePlayer {
public:
    static constexpr int sampleRate = 48'000;
    static constexpr double rampSeconds = 0.03;
    static constexpr double loopFadeSeconds = 0.005;
    // Frames per callback asked of the device (about 10.7 ms).
    static constexpr int blockFrames = 512;

    LivePlayer();
    ~LivePlayer();
    LivePlayer(const LivePlayer&) = delete;
    LivePlayer& operator=(const LivePlayer&) = delete;

    // New sound on both sides, from the start, paused; the mix jumps to its targets without a ramp. The
    // player shares the buffers (no copy); an empty handle plays as no sound. The dry side plays times
    // `dryGain`.
    void load(Samples dry, Samples wet, const SpeechLevels& levels, float dryGain = 1);
    // Opens the device on first use and starts it. Throws OutputDeviceError when no output device can be
    // opened; the play state is then unchanged.
    void play();
    void pause();
    // Pauses and empties the player.
    void stop();
    // The sound heard now becomes the dry side (with its gain) and `to` the wet side; ramps over to it when
    // playing.
    void crossfade(Samples to);
    void setLoop(std::optional<PlaybackCursor::Loop> loop);
    // While playing the change is ramped; while paused it happens at once.
    void setListeningAfter(bool after);
    void setStrength(float strength); // clamped to 0...1
    void setEnhancement(float clarity, float loudness);

    double positionSeconds() const;
    // Clamped to the shorter sound; clears the finished signal. NaN leaves the position where it is.
    void seek(double seconds);
    // The output peak since the previous call.
    float takeOutputPeak();
    // Whether playback reached the end since the previous call.
    bool takeFinished();
    // A copy of the render state, for inspection.
    PlaybackCursor cursor() const;

private:
    // Buffers are swapped under the lock and a dropped one is released after it, so the callback never waits
    // on freeing an hour of sound.
    struct Shared {
        Samples dry;
        Samples wet;
        float dryGain = 1;
        PlaybackCursor cursor{sampleRate, rampSeconds, loopFadeSeconds};
        SpeechLevels levels = SpeechLevels::unknown();
        float clarity = 0;
        float loudness = 0;
    };
    // Heap-held so the callback's pointer stays valid for the device's whole life.
    struct Box {
        mutable std::mutex lock;
        Shared shared;
    };

    static void renderCallback(void* box, std::uint8_t* stream, int length);
    // Opens the device when there is none yet (the audio subsystem included).
    void prepareDevice();
    // Pauses the device if it is running. Call without the state mutex.
    void pauseDevice();

    std::unique_ptr<Box> box_;
    // The device fields: guarded by their own mutex, never taken by the callback.
    std::mutex deviceLock_;
    std::uint32_t device_ = 0; // SDL_AudioDeviceID, 0 = none
    bool audioInitialized_ = false;
    bool running_ = false;
};

} // namespace oskel
