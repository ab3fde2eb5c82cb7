#pragma once

// What the model uses of the live player and of a video's picture: narrow interfaces, so tests can stand
// in for either (count calls, make play() throw, drive a picture's clock by hand).

#include "Media/LivePlayer.hpp"
#include "Sound/SpeechLevels.hpp"
#include "Values/Samples.hpp"
#include "View/PlaybackCursor.hpp"

#include <QImage>
#include <QObject>
#include <QSize>
#include <functional>
#include <optional>

namespace oskel {

// The live player's calls the model makes, with LivePlayer's own names.
class PlayerPort {
public:
    virtual ~PlayerPort() = default;

    // The dry side plays times dryGain.
    virtual void load(Samples dry, Samples wet, const SpeechLevels& levels, float dryGain) = 0;
    // Throws EngineError when no output device can be started.
    virtual void play() = 0;
    virtual void pause() = 0;
    // Stops and lets go of the sound; what is not overridden pauses and loads nothing.
    virtual void stop() {
        pause();
        load(nullptr, nullptr, SpeechLevels::unknown(), 1);
    }
    // What is heard now becomes the dry side and `to` the wet side, at the same position; ramped while
    // playing.
    virtual void crossfade(Samples to) = 0;
    virtual void setLoop(std::optional<PlaybackCursor::Loop> loop) = 0;
    virtual void setListeningAfter(bool after) = 0;
    virtual void setStrength(float strength) = 0;
    virtual void setEnhancement(float clarity, float loudness) = 0;
    virtual double positionSeconds() const = 0;
    virtual void seek(double seconds) = 0;
    virtual float takeOutputPeak() = 0;
    virtual bool takeFinished() = 0;
};

// The real one: forwards to a LivePlayer it owns.
class LivePlayerPort final : public PlayerPort {
public:
    // Shares the buffers with the player.
    void load(Samples dry, Samples wet, const SpeechLevels& levels, float dryGain) override;
    void play() override { player_.play(); }
    void pause() override { player_.pause(); }
    void stop() override { player_.stop(); }
    void crossfade(Samples to) override { player_.crossfade(std::move(to)); }
    void setLoop(std::optional<PlaybackCursor::Loop> loop) override { player_.setLoop(loop); }
    void setListeningAfter(bool after) override { player_.setListeningAfter(after); }
    void setStrength(float strength) override { player_.setStrength(strength); }
    void setEnhancement(float clarity, float loudness) override { player_.setEnhancement(clarity, loudness); }
    double positionSeconds() const override { return player_.positionSeconds(); }
    void seek(double seconds) override { player_.seek(seconds); }
    float takeOutputPeak() override { return player_.takeOutputPeak(); }
    bool takeFinished() override { return player_.takeFinished(); }

    LivePlayer& player() { return player_; }

private:
    LivePlayer player_;
};

// The muted picture of an open video. Lives on the GUI thread.
class VideoPicture : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void play() = 0;
    // At the end of the file the picture pauses by itself.
    virtual void pause() = 0;
    // Exact (no tolerance); `onDone` runs on the GUI thread once the frame at that time is ready. A newer
    // seek supersedes it: only the newest seek's `onDone` ever runs.
    virtual void seek(double seconds, std::function<void()> onDone = {}) = 0;
    // Above 0 while playing.
    virtual double rate() const = 0;
    virtual double currentTime() const = 0;

    // The frame on screen, fitted to the box last asked for; null before the first one (a black pane).
    virtual QImage frame() const { return {}; }
    // The pane's picture box in device pixels: later frames are fitted to it.
    virtual void setFrameBox(QSize) {}

signals:
    void frameChanged();
};

} // namespace oskel
