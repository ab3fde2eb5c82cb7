/*
 * Plays two sample buffers through one SDL device, with all render state kept in a heap Box whose
 * mutex the audio callback takes for each block. Device fields sit under deviceLock_, which the
 * callback never takes; methods that reach the device take it first and hold the box lock only in
 * short sections, never across SDL's pause or close calls. The device is opened on the first play,
 * paused on load, pause and stop, and closed before the audio subsystem is quit. Replaced buffers
 * are moved into locals, so they are freed after the box lock is released.
 */
#include "Media/LivePlayer.hpp"

#include <SDL.h>
#include <algorithm>
#include <cmath>

namespace oskel {

namespace {

// SDL's subsystem start and stop are process-wide and not safe to run from two threads at once.
std::mutex& sdlInitLock() {
    static std::mutex lock;
    return lock;
}

std::string deviceFailure(const std::string& reason) {
    std::string text = "no sound output device could be opened";
    if (!reason.empty()) text += " (" + reason + ")";
    return text;
}

} // namespace

// what() reads "no sound output device could be opened (reason)"; an empty reason leaves out the
// parentheses.
OutputDeviceError::OutputDeviceError(const std::string& reason) : std::runtime_error(deviceFailure(reason)) {}

LivePlayer::LivePlayer() : box_(std::make_unique<Box>()) {}

LivePlayer::~LivePlayer() {
    std::lock_guard device(deviceLock_);
    // Closing waits for a running callback to return; the box outlives the device.
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    if (audioInitialized_) {
        std::lock_guard init(sdlInitLock());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

void LivePlayer::renderCallback(void* userData, std::uint8_t* stream, int length) {
    if (stream == nullptr || length <= 0) return;
    auto* box = static_cast<Box*>(userData);
    // length is in bytes of mono float, so 2048 bytes give 512 frames.
    const auto frames = static_cast<std::size_t>(length) / sizeof(float);
    std::lock_guard guard(box->lock);
    Shared& s = box->shared;
    s.cursor.render(frames, sampleSpan(s.dry), sampleSpan(s.wet), reinterpret_cast<float*>(stream),
                    s.dryGain);
}

void LivePlayer::prepareDevice() {
    // Only the first call opens anything; later calls keep the device.
    if (device_ != 0) return;
    if (!audioInitialized_) {
        std::lock_guard init(sdlInitLock());
        // SDL would otherwise take over SIGINT and SIGTERM for the whole application.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) throw OutputDeviceError(SDL_GetError());
        // Set only after SDL_InitSubSystem succeeds, so the destructor quits only a subsystem that
        // started, and a failed start is tried again on the next play.
        audioInitialized_ = true;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = sampleRate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 1;
    wanted.samples = blockFrames;
    wanted.callback = &LivePlayer::renderCallback;
    wanted.userdata = box_.get();
    SDL_AudioSpec obtained{};
    // No changes allowed: SDL converts to whatever the hardware wants, so the callback always gets this
    // format.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device == 0) throw OutputDeviceError(SDL_GetError());
    // device_ is set only after a successful open, so a throw leaves the player as it was.
    device_ = device;
    running_ = false; // devices open paused
}

void LivePlayer::pauseDevice() {
    // running_ mirrors the device's pause state and spares an SDL call when nothing runs.
    if (device_ != 0 && running_) {
        SDL_PauseAudioDevice(device_, 1);
        running_ = false;
    }
}

void LivePlayer::load(Samples dry, Samples wet, const SpeechLevels& levels, float dryGain) {
    std::lock_guard device(deviceLock_);
    {
        std::lock_guard guard(box_->lock);
        // Playback stops under the box lock first, then the device is paused with that lock
        // released, because pausing waits on SDL's device lock, which is held around the callback.
        box_->shared.cursor.isPlaying = false;
    }
    pauseDevice();
    {
        std::lock_guard guard(box_->lock);
        Shared& s = box_->shared;
        // The old sounds end up in the arguments and are freed after the lock is released.
        s.dry.swap(dry);
        s.wet.swap(wet);
        s.dryGain = dryGain;
        s.levels = levels;
        PlaybackCursor& c = s.cursor;
        c.seek(0);
        c.isPlaying = false;
        c.didFinish = false;
        // The mix and strength jump to their targets, so the new sound starts without a ramp.
        c.currentAfter = c.targetAfter;
        c.currentStrength = c.targetStrength;
        c.configureEnhancer(s.clarity, s.loudness, s.levels);
    }
}

void LivePlayer::play() {
    std::lock_guard device(deviceLock_);
    prepareDevice();
    if (!running_) {
        SDL_PauseAudioDevice(device_, 0);
        running_ = true;
    }
    std::lock_guard guard(box_->lock);
    box_->shared.cursor.isPlaying = true;
    box_->shared.cursor.didFinish = false;
}

void LivePlayer::pause() {
    std::lock_guard device(deviceLock_);
    {
        std::lock_guard guard(box_->lock);
        box_->shared.cursor.isPlaying = false;
    }
    pauseDevice();
}

void LivePlayer::stop() {
    // Declared before the guards, so these are destroyed after both locks are released.
    Samples oldDry, oldWet; // released outside the lock
    std::lock_guard device(deviceLock_);
    {
        std::lock_guard guard(box_->lock);
        box_->shared.cursor.isPlaying = false;
    }
    pauseDevice();
    std::lock_guard guard(box_->lock);
    Shared& s = box_->shared;
    oldDry.swap(s.dry);
    oldWet.swap(s.wet);
    s.cursor.loop.reset();
    s.cursor.seek(0);
}

void LivePlayer::crossfade(Samples to) {
    Samples discarded; // released outside the lock
    std::lock_guard guard(box_->lock);
    Shared& s = box_->shared;
    PlaybackCursor& c = s.cursor;
    // The side mostly heard is kept: from 0.5 up that is wet, which moves to dry at gain 1;
    // otherwise dry stays and the old wet is dropped. currentAfter then ramps from 0 while playing
    // and jumps to 1 while paused.
    if (c.currentAfter >= 0.5f) {
        discarded.swap(s.dry);
        s.dry.swap(s.wet);
        s.dryGain = 1;
    } else {
        discarded.swap(s.wet);
    }
    s.wet.swap(to);
    c.currentAfter = c.isPlaying ? 0.0f : 1.0f;
    c.targetAfter = 1;
}

void LivePlayer::setLoop(std::optional<PlaybackCursor::Loop> loop) {
    std::lock_guard guard(box_->lock);
    box_->shared.cursor.loop = loop;
}

void LivePlayer::setListeningAfter(bool after) {
    std::lock_guard guard(box_->lock);
    PlaybackCursor& c = box_->shared.cursor;
    c.targetAfter = after ? 1.0f : 0.0f;
    if (!c.isPlaying) c.currentAfter = c.targetAfter;
}

void LivePlayer::setStrength(float strength) {
    // NaN counts as full strength, the neutral setting.
    const float clamped = std::isnan(strength) ? 1.0f : std::clamp(strength, 0.0f, 1.0f);
    std::lock_guard guard(box_->lock);
    PlaybackCursor& c = box_->shared.cursor;
    c.targetStrength = clamped;
    if (!c.isPlaying) c.currentStrength = clamped;
}

void LivePlayer::setEnhancement(float clarity, float loudness) {
    std::lock_guard guard(box_->lock);
    Shared& s = box_->shared;
    s.clarity = clarity;
    s.loudness = loudness;
    s.cursor.configureEnhancer(clarity, loudness, s.levels);
}

double LivePlayer::positionSeconds() const {
    std::lock_guard guard(box_->lock);
    // Position is a sample index: 96000 gives 2.0 seconds.
    return static_cast<double>(box_->shared.cursor.position) / sampleRate;
}

void LivePlayer::seek(double seconds) {
    if (std::isnan(seconds)) return;
    std::lock_guard guard(box_->lock);
    Shared& s = box_->shared;
    // The end is the shorter of the two sounds; 1.5 seconds becomes index 72000, and negative
    // times clamp to 0.
    const auto end = static_cast<double>(std::min(sampleSpan(s.dry).size(), sampleSpan(s.wet).size()));
    // Clamped before the conversion, so huge or infinite times cannot overflow it.
    const double index = std::clamp(std::round(seconds * sampleRate), 0.0, end);
    s.cursor.seek(static_cast<std::int64_t>(index));
    s.cursor.didFinish = false;
}

float LivePlayer::takeOutputPeak() {
    std::lock_guard guard(box_->lock);
    return box_->shared.cursor.takePeak();
}

bool LivePlayer::takeFinished() {
    std::lock_guard guard(box_->lock);
    // Read and cleared under one lock, so a finish the callback sets between the two steps is not
    // lost.
    const bool finished = box_->shared.cursor.didFinish;
    box_->shared.cursor.didFinish = false;
    return finished;
}

PlaybackCursor LivePlayer::cursor() const {
    std::lock_guard guard(box_->lock);
    return box_->shared.cursor;
}

} // namespace oskel
