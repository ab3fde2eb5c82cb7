#pragma once

// The picture of a video, decoded on its own thread: the first video stream only (the picture is always
// muted), each frame scaled once to fit the place it is shown in, upright, as 0xffRRGGBB pixels. Times are
// the stream's own, in seconds, on the same clock as the loader's start offset of the sound.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace oskel {

struct PictureFrame {
    double time = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels; // rows of `width`, top first
};
using PictureFrameRef = std::shared_ptr<const PictureFrame>;

class PictureDecoder {
public:
    // Called on the decoder thread when the answer to a seek is ready; it must only hand over (post).
    using Notify = std::function<void(std::uint64_t seekNumber)>;
    // For tests that watch the decoder at work: called on its thread with the time of each frame it decodes,
    // once the frame is queued to be shown or, on the way to a seek's time, as soon as it is decoded; with
    // the thread's stop token. It runs between frames, so it may hold the thread.
    using FrameWatch = std::function<void(double seconds, const std::stop_token& stop)>;

    // Starts the thread; opening happens there. A file that cannot be opened or decoded gives no frames
    // (seeks still answer, with nothing to show).
    PictureDecoder(std::filesystem::path file, Notify seekReady, FrameWatch watch = {});
    ~PictureDecoder(); // stops and joins the thread

    PictureDecoder(const PictureDecoder&) = delete;
    PictureDecoder& operator=(const PictureDecoder&) = delete;

    // The box frames are fitted into, in device pixels; later frames come at the new size.
    void setBox(int width, int height);
    // Shows the last frame whose time is at or before `seconds` (the first frame before the start, the
    // last past the end). Supersedes every earlier seek; `seekNumber` names it in the answer.
    void seek(double seconds, std::uint64_t seekNumber);

    struct SeekAnswer {
        std::uint64_t seekNumber = 0;
        double time = 0;        // what was asked
        PictureFrameRef frame; // nothing when the picture cannot be decoded
    };
    // The newest seek's answer, once (nothing before it is ready or after it was taken).
    std::optional<SeekAnswer> takeSeekAnswer();

    struct Due {
        PictureFrameRef frame; // the newest frame at or before the clock, or nothing new
        bool ended = false;    // no frame follows the last one taken
    };
    // Takes the newest queued frame due at `clock` (older ones are dropped), for the newest seek only.
    Due takeDue(double clock);

    // Frames decoded ahead and waiting; for measurements.
    std::size_t queuedBytes() const;

    static constexpr std::size_t queueLength = 4;

private:
    void run(std::stop_token stop);

    std::filesystem::path file_;
    Notify notify_;
    FrameWatch watch_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    // Guarded by mutex_.
    int boxWidth_ = 0, boxHeight_ = 0;
    std::optional<std::pair<double, std::uint64_t>> pendingSeek_;
    std::uint64_t currentSeek_ = 0;
    std::optional<SeekAnswer> answer_;
    std::deque<PictureFrameRef> queue_;
    bool ended_ = false;
    std::jthread thread_; // last: stopped and joined before the rest goes
};

// The picture decoded and fitted in the calling thread, for tests and measurements of the same path.
// Decodes every frame of the first video stream into a box of `width` × `height`, calling `take` with each;
// returns false when the picture cannot be opened.
bool decodeWholePicture(const std::filesystem::path& file, int width, int height,
                        const std::function<void(const PictureFrame&)>& take);

} // namespace oskel
