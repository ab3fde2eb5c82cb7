// Playback and the sound view's window onto the recording: play and pause, the Before/After switch, seeking,
// the loop, zooming and scrolling, and the ticker that moves the playhead and the meter and keeps a video's
// picture with its sound.

#include "Kit/Expected.hpp"
#include "Model/OskelModel.hpp"

#include <QPointer>
#include <algorithm>
#include <cmath>

namespace oskel {

namespace {

// Converts a clock duration into seconds as a double.
double seconds(ModelTiming::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A picture time at the movie timescale, never before the file's start.
double pictureTime(double soundTime, double audioStartOffset) {
    // Sound time plus the start offset: 2.0 s with a 0.5 s offset gives 2.5 s. A negative sum is
    // clamped to 0.
    const double t = std::max(soundTime + audioStartOffset, 0.0);
    return std::round(t * OskelModel::pictureTimescale) / OskelModel::pictureTimescale;
}

// The banner when the live player can't start: a missing output device says so, with the system's reason,
// rather than an engine's sentence.
std::string playbackFailure(const std::exception_ptr& failure) {
    const std::string lead = "Vantor couldn't start playback: ";
    try {
        // The exception is rethrown so it can be told apart by type.
        std::rethrow_exception(failure);
    } catch (const OutputDeviceError& error) {
        return lead + error.what();
    } catch (...) {
        return lead + failureMessage(failure);
    }
}

} // namespace

// ---------------------------------------------------------------- playback

void OskelModel::togglePlayback() {
    if (!phase_.isPlayable() || !player_) return;
    if (isPlaying_) {
        player_->pause();
        if (videoPlayer_) videoPlayer_->pause();
        setIsPlaying(false);
        return;
    }
    // Play at or near the end, within endRewindMargin, starts again from 0.
    if (duration_ > 0 && position_ >= duration_ - endRewindMargin) {
        player_->seek(0);
        setPosition(0);
    }
    // A position outside an active loop jumps to the loop's start before playing.
    if (isLooping_ && loop_ && !loop_->contains(position_)) {
        player_->seek(loop_->start);
        setPosition(loop_->start);
    }
    try {
        player_->play();
    } catch (...) {
        showError(playbackFailure(std::current_exception()));
        return;
    }
    // Resets the meter clock, so the first tick's elapsed time does not include the paused time.
    lastMeterUpdate_ = now();
    setIsPlaying(true);
    startVideo(position_);
}

void OskelModel::reloadListeningAudio() {
    if (blindTest_) return; // a blind test owns the player
    loadListeningAudio();
}

void OskelModel::loadListeningAudio() {
    if (!cleaned || !player_) return;
    const bool wasPlaying = isPlaying_;
    const double at = position_;
    // With matched listening, the original plays at matchedOriginalScale, or 1 when there is none.
    const float scale = matchedListening_ ? matchedOriginalScale.value_or(1.0f) : 1.0f;
    player_->load(cleaned->dry, cleaned->wet, cleaned->levels, scale);
    // The new buffers are loaded at the old position, so switching keeps the place.
    player_->seek(at);
    tellPlayerMode();
    if (!wasPlaying) return;
    try {
        player_->play();
    } catch (const OutputDeviceError&) {
        setIsPlaying(false);
        showError(playbackFailure(std::current_exception()));
    } catch (...) {
        setIsPlaying(false);
        showError(failureMessage(std::current_exception()));
    }
}

void OskelModel::setMode(ListenMode mode) {
    // After is refused before cleaning, and a blind test refuses any change.
    if (mode == ListenMode::after && !isCleaned_) return;
    if (blindTest_) return;
    setListenMode(mode);
    tellPlayerMode();
}

void OskelModel::toggleMode() {
    // The switch's spring animation belongs to the view.
    if (phase_.kind != Phase::Kind::ready) return;
    setMode(listenMode_ == ListenMode::after ? ListenMode::before : ListenMode::after);
}

void OskelModel::tellPlayerMode() {
    if (!player_) return;
    player_->setListeningAfter(listenMode_ == ListenMode::after);
    // Each mode change resets strength to 1 and enhancement to 0.
    player_->setStrength(1);
    player_->setEnhancement(0, 0);
}

void OskelModel::seekToFraction(double fraction) {
    if (!phase_.isPlayable() || !player_) return;
    // A NaN fraction counts as 0. For example, 0.25 of a 200 s recording seeks to 50 s.
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    const double at = f * duration_;
    player_->seek(at);
    setPosition(at);
    if (videoPlayer_) seekPicture(position_);
}

void OskelModel::seekToSeconds(double seconds) {
    // A zero or NaN duration returns before the division.
    if (!phase_.isPlayable() || !(duration_ > 0)) return;
    seekToFraction(seconds / duration_);
}

void OskelModel::jumpToSeconds(double seconds) {
    seekToSeconds(seconds);
    SoundTimeline t = timeline_;
    t.follow(position_);
    setTimeline(t);
}

// ---------------------------------------------------------------- loop

void OskelModel::setLoop(double from, double to) {
    if (!phase_.isPlayable()) return;
    // An invalid range gives nullopt and leaves the loop as it was.
    auto range = LoopRange::make(from, to, duration_);
    if (!range) return;
    setLoopRange(range);
    setIsLooping(true);
    applyLoop();
}

void OskelModel::setLooping(bool on) {
    if (!phase_.isPlayable()) return;
    if (on) {
        if (!loop_) {
            // The default loop starts at the playhead but no later than the end minus
            // defaultLoopSeconds, so it fits. If that were 4 s, a 30 s recording with the playhead
            // at 28 would loop 26–30.
            const double start = std::min(std::max(duration_ - defaultLoopSeconds, 0.0), position_);
            setLoopRange(LoopRange::make(start, start + defaultLoopSeconds, duration_));
        }
        // Looping turns on only if LoopRange::make produced a range.
        setIsLooping(loop_.has_value());
    } else {
        setIsLooping(false);
    }
    applyLoop();
}

void OskelModel::clearLoop() {
    setLoopRange(std::nullopt);
    setIsLooping(false);
    applyLoop();
}

void OskelModel::applyLoop() {
    if (!player_) return;
    // The player takes the loop in samples at sampleRate.
    if (isLooping_ && loop_)
        player_->setLoop(loop_->samples(sampleRate));
    else
        player_->setLoop(std::nullopt);
}

// ---------------------------------------------------------------- visible window

void OskelModel::zoomIn() {
    if (phase_.kind == Phase::Kind::empty) return;
    SoundTimeline t = timeline_;
    // 0.5 halves the visible span around the anchor, and zoomOut's 2 doubles it.
    t.zoom(0.5, zoomAnchor());
    setTimeline(t);
}

void OskelModel::zoomOut() {
    if (phase_.kind == Phase::Kind::empty) return;
    SoundTimeline t = timeline_;
    t.zoom(2, zoomAnchor());
    setTimeline(t);
}

void OskelModel::showWholeRecording() {
    SoundTimeline t = timeline_;
    t.start = 0;
    t.span = duration_;
    setTimeline(t);
}

void OskelModel::centerView(double time) {
    SoundTimeline t = timeline_;
    double start = time - t.span * 0.5;
    if (!std::isfinite(start)) start = 0;
    // The start is clamped so the window stays inside the recording. A span longer than the
    // recording pins the start at 0.
    t.start = std::clamp(start, 0.0, std::max(duration_ - t.span, 0.0));
    setTimeline(t);
}

void OskelModel::moveView(double start) {
    SoundTimeline t = timeline_;
    if (!std::isfinite(start)) start = 0;
    t.start = std::clamp(start, 0.0, std::max(duration_ - t.span, 0.0));
    setTimeline(t);
}

// ---------------------------------------------------------------- ticker

void OskelModel::startTicker() {
    // Stopping first makes a second start restart the timer.
    ticker_.stop();
    tickerRunning_ = true;
    ticker_.start();
}

void OskelModel::cancelTicker() {
    tickerRunning_ = false;
    ticker_.stop();
}

void OskelModel::tick() {
    if (!player_) return;
    const auto at = now();
    // The time since the last tick drives the meter's fall.
    const double elapsed = seconds(at - lastMeterUpdate_);
    lastMeterUpdate_ = at;

    if (isPlaying_) {
        setPosition(player_->positionSeconds());
        LevelMeter m = meter_;
        m.update(player_->takeOutputPeak(), elapsed);
        setMeter(m);
        SoundTimeline t = timeline_;
        t.follow(position_);
        setTimeline(t);
        if (player_->takeFinished()) {
            setIsPlaying(false);
            // The playhead is set to the end, so the next play rewinds through the end-margin
            // check.
            setPosition(duration_);
            if (videoPlayer_) videoPlayer_->pause();
        } else {
            keepVideoInSync();
        }
    } else if (!(meter_.levelDB <= LevelMeter::floorDB && meter_.holdDB <= LevelMeter::floorDB)) {
        LevelMeter m = meter_;
        m.update(0, elapsed);
        setMeter(m);
    }
}

void OskelModel::keepVideoInSync() {
    // Corrections happen only while the picture is playing.
    if (!videoPlayer_ || !(videoPlayer_->rate() > 0)) return;
    const double drift = std::abs(videoPlayer_->currentTime() - (position_ + audioStartOffset));
    // A NaN drift, or one within pictureDriftLimit, needs no correction.
    if (!std::isfinite(drift) || !(drift > pictureDriftLimit)) return;
    const auto at = now();
    // At most one correction per pictureCorrectionGap, so repeated seeks do not stall the picture.
    if (lastVideoCorrection_ && !(seconds(at - *lastVideoCorrection_) > pictureCorrectionGap)) return;
    lastVideoCorrection_ = at;
    seekPicture(position_);
}

void OskelModel::startVideo(double time) {
    if (videoPlayer_) seekPicture(time);
}

void OskelModel::seekPicture(double soundTime) {
    // A newer seek drops an older one's callback, so each carries the start: the picture plays once
    // whichever seek lands last is ready, if the sound still plays (a seek right after Play included).
    std::weak_ptr<VideoPicture> picture = videoPlayer_;
    QPointer<OskelModel> self(this);
    videoPlayer_->seek(pictureTime(soundTime, audioStartOffset), [self, picture] {
        auto p = picture.lock();
        if (self && p && self->isPlaying()) p->play();
    });
}

} // namespace oskel
