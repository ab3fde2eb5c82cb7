/*
 * Decodes the first picture stream of a file on a worker thread and hands out frames fitted and
 * turned upright. PictureSource wraps FFmpeg's reading, decoding, seeking and scaling for one
 * stream. PictureDecoder::run waits on wake_ for either a pending seek or room in the queue. A
 * seek decodes from the preceding key frame until a frame passes the target, stores the last frame
 * at or before the target as the answer and queues the next one. It then calls notify_, after
 * which the thread decodes ahead until queueLength frames wait. takeDue removes due frames on the
 * caller's side and wakes the thread again; every shared field is read and written under mutex_.
 */
#include "Media/PictureDecoder.hpp"

#include "Media/FreeMemory.hpp"
#include "Media/MediaInput.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace oskel {

namespace {

// Quarter turns clockwise that make the stored picture upright, from the stream's display matrix.
int quarterTurns(const AVStream& stream) {
    const auto* matrix =
        reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    // A stream without a display matrix is shown as stored.
    if (!matrix) return 0;
    // The matrix turns counterclockwise by this angle; showing it upright turns the other way.
    const double angle = -av_display_rotation_get(matrix);
    if (!std::isfinite(angle)) return 0;
    // Rounds to the nearest quarter turn and folds negatives into 0..3: a rotation of 90 gives
    // angle -90, turns -1 and ((-1 % 4) + 4) % 4 = 3; a rotation of 270 gives -3, which becomes 1.
    const long turns = std::lround(angle / 90.0);
    return static_cast<int>(((turns % 4) + 4) % 4);
}

// One open picture stream and everything needed to turn its frames into fitted pixels.
class PictureSource {
public:
    // Throws when the file has no picture that can be decoded.
    explicit PictureSource(const std::filesystem::path& file) : format_(openMediaInput(file)) {
        // Stream info must be read first so that keepFirstStream and the decoder see filled codec
        // parameters.
        if (avformat_find_stream_info(format_.get(), nullptr) < 0) throw std::runtime_error("no stream info");
        index_ = keepFirstStream(*format_, StreamKind::picture);
        if (index_ < 0) throw std::runtime_error("no picture");
        stream_ = format_->streams[index_];
        const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
        if (!codec) throw std::runtime_error("no decoder");
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream_->codecpar) < 0)
            throw std::runtime_error("no decoder");
        // Lets the decoder interpret packet timestamps in the stream's time base, which seconds()
        // later assumes.
        decoder_->pkt_timebase = stream_->time_base;
        // One thread: the sound, the analysis and the GUI share the processor with it.
        decoder_->thread_count = 1;
        if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) throw std::runtime_error("no decoder");
        packet_ = makePacket();
        turns_ = quarterTurns(*stream_);
    }

    void setStop(const std::function<bool()>& interrupted) { interrupted_ = interrupted; }

    // The next decoded frame; false at the end (or when interrupted).
    bool next(AVFrame* frame) {
        // Frames already inside the decoder are returned before more is read; the interruption is
        // only checked before a new packet is read, so a stop takes effect between packets.
        for (;;) {
            const int received = avcodec_receive_frame(decoder_.get(), frame);
            if (received == 0) return true;
            if (received == AVERROR_EOF || draining_) return false;
            // FFmpeg's ENOMEM is memory's fault only when memory is short; otherwise a damaged file claimed
            // something absurd, and the picture ends there.
            if (received == AVERROR(ENOMEM) && FreeMemory::isShort()) throw std::bad_alloc();
            if (interrupted_ && interrupted_()) return false;
            const int read = av_read_frame(format_.get(), packet_.get());
            if (read == AVERROR(ENOMEM) && FreeMemory::isShort()) throw std::bad_alloc();
            if (read < 0) {
                draining_ = true;
                // A null packet puts the decoder into draining, so it gives out its buffered
                // frames and then ends; from then on any non-frame result ends the picture.
                if (avcodec_send_packet(decoder_.get(), nullptr) < 0) return false;
                continue;
            }
            if (packet_->stream_index == index_) {
                // A damaged packet is skipped; the next key frame brings the picture back.
                if (avcodec_send_packet(decoder_.get(), packet_.get()) == AVERROR(ENOMEM) &&
                    FreeMemory::isShort())
                    throw std::bad_alloc();
            }
            // Every read packet is released, including other streams', so the packet is blank for
            // the next av_read_frame.
            av_packet_unref(packet_.get());
        }
    }

    // To the key frame at or before `seconds`, ready to decode forward from it.
    void seek(double seconds) {
        const double base = av_q2d(stream_->time_base);
        // Converts seconds to stream ticks: with a time base of 1/90000, 2.5 s gives 225000. The
        // clamp keeps the value far inside the int64 range, and a NaN, which passes the clamp
        // unchanged, falls back to 0.
        const double ticks = std::clamp(seconds / base, -9.0e15, 9.0e15);
        const auto target = static_cast<std::int64_t>(std::floor(std::isfinite(ticks) ? ticks : 0));
        if (av_seek_frame(format_.get(), index_, target, AVSEEK_FLAG_BACKWARD) < 0) {
            // Before the first key frame: from the beginning.
            if (avformat_seek_file(format_.get(), index_, std::numeric_limits<std::int64_t>::min(), target,
                                   std::numeric_limits<std::int64_t>::max(), 0) < 0)
                av_seek_frame(format_.get(), index_, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE);
        }
        // Drops frames decoded before the jump; draining_ is cleared because a seek back after the
        // end must read packets again.
        avcodec_flush_buffers(decoder_.get());
        draining_ = false;
    }

    double seconds(const AVFrame& frame) const {
        std::int64_t t = frame.best_effort_timestamp;
        if (t == AV_NOPTS_VALUE) t = frame.pts;
        // A frame with no timestamp at all counts as time 0.
        if (t == AV_NOPTS_VALUE) t = 0;
        return static_cast<double>(t) * av_q2d(stream_->time_base);
    }

    // The frame scaled once to fit the box (aspect kept, pixel shape and turn applied), upright.
    std::shared_ptr<PictureFrame> picture(const AVFrame& frame, int boxWidth, int boxHeight) {
        auto out = std::make_shared<PictureFrame>();
        out->time = seconds(frame);
        // A frame with no usable size keeps width 0 and no pixels; callers still get its time.
        if (frame.width <= 0 || frame.height <= 0 || frame.format < 0) return out;
        double shownWidth = frame.width;
        // A numerator of 0 means the frame states no pixel shape, so the stream's is used; if both
        // lack one, pixels count as square.
        const AVRational shape = frame.sample_aspect_ratio.num > 0 ? frame.sample_aspect_ratio
                                                                    : stream_->codecpar->sample_aspect_ratio;
        if (shape.num > 0 && shape.den > 0) shownWidth *= av_q2d(shape);
        double shownHeight = frame.height;
        const bool sideways = turns_ % 2 == 1;
        if (sideways) std::swap(shownWidth, shownHeight);
        // Before any box is set, the frame is fitted to its own shown size.
        if (boxWidth <= 0 || boxHeight <= 0) {
            boxWidth = static_cast<int>(std::lround(shownWidth));
            boxHeight = static_cast<int>(std::lround(shownHeight));
        }
        // Example: 720×576 with pixel shape 16/15 is shown as 768×576; in a 400×400 box, scale =
        // min(0.521, 0.694), so the fit is 400×300. With one quarter turn, the shown size is
        // 576×768, the fit is 300×400 and the stored picture is scaled to 400×300 before turning.
        const double scale = std::min(boxWidth / shownWidth, boxHeight / shownHeight);
        // At least one pixel each way, never more than the box.
        const int fitWidth = std::clamp(static_cast<int>(std::lround(shownWidth * scale)), 1, std::max(boxWidth, 1));
        const int fitHeight =
            std::clamp(static_cast<int>(std::lround(shownHeight * scale)), 1, std::max(boxHeight, 1));
        // Scaled before turning: the stored picture's own width and height.
        const int scaledWidth = sideways ? fitHeight : fitWidth;
        const int scaledHeight = sideways ? fitWidth : fitHeight;
        // The cached call reuses the scaler while size and format stay the same and otherwise
        // replaces it. Going through release() and reset() keeps ownership in scaler_ across the
        // call.
        scaler_.reset(sws_getCachedContext(scaler_.release(), frame.width, frame.height,
                                           static_cast<AVPixelFormat>(frame.format), scaledWidth, scaledHeight,
                                           AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler_) return out;
        // Without a turn, the scaler writes straight into the result; otherwise it writes into the
        // reused turnBuffer_, which is then copied turned.
        std::vector<std::uint32_t>& scaled = turns_ == 0 ? out->pixels : turnBuffer_;
        scaled.assign(static_cast<std::size_t>(scaledWidth) * static_cast<std::size_t>(scaledHeight), 0xff000000u);
        std::uint8_t* planes[4] = {reinterpret_cast<std::uint8_t*>(scaled.data()), nullptr, nullptr, nullptr};
        // RGB32 is one packed plane of 4 bytes per pixel, matching one uint32 per pixel in native
        // order.
        int strides[4] = {scaledWidth * 4, 0, 0, 0};
        // A failed scale leaves the result with no pixels and a size of 0×0.
        if (sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) <= 0) {
            out->pixels.clear();
            return out;
        }
        if (turns_ != 0) turn(scaled, scaledWidth, scaledHeight, out->pixels);
        // The scaler may leave alpha 0 for sources without alpha; every pixel is made opaque.
        for (std::uint32_t& p : out->pixels) p |= 0xff000000u;
        out->width = fitWidth;
        out->height = fitHeight;
        return out;
    }

private:
    // Writes the w×h input into an output that is h wide when turned sideways. For example, with
    // turns 1, w 4 and h 2, input (0,0) goes to (1,0), the top-right corner.
    void turn(const std::vector<std::uint32_t>& in, int w, int h, std::vector<std::uint32_t>& out) const {
        out.resize(in.size());
        const int outWidth = turns_ % 2 == 1 ? h : w;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int ox = x, oy = y;
                switch (turns_) {
                case 1: ox = h - 1 - y; oy = x; break;          // clockwise
                case 2: ox = w - 1 - x; oy = h - 1 - y; break;
                case 3: ox = y; oy = w - 1 - x; break;          // counterclockwise
                default: break;
                }
                out[static_cast<std::size_t>(oy) * outWidth + ox] = in[static_cast<std::size_t>(y) * w + x];
            }
    }

    // Declared first, so it is destroyed after the decoder and packet that read from it; stream_
    // points into it.
    MediaInputPtr format_;
    int index_ = -1;
    AVStream* stream_ = nullptr;
    CodecPtr decoder_;
    PacketPtr packet_;
    ScalerPtr scaler_;
    int turns_ = 0;
    // Set once the end of input has been sent to the decoder; only seek clears it.
    bool draining_ = false;
    std::vector<std::uint32_t> turnBuffer_;
    std::function<bool()> interrupted_;
};

} // namespace

// thread_ is the last member, so everything run() touches is built before the thread starts.
PictureDecoder::PictureDecoder(std::filesystem::path file, Notify seekReady, FrameWatch watch)
    : file_(std::move(file)), notify_(std::move(seekReady)), watch_(std::move(watch)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

PictureDecoder::~PictureDecoder() {
    // The wait in run also watches the stop token; notify_all makes sure a sleeping wait sees the
    // stop. jthread's destructor then joins.
    thread_.request_stop();
    wake_.notify_all();
}

void PictureDecoder::setBox(int width, int height) {
    std::lock_guard lock(mutex_);
    boxWidth_ = width;
    boxHeight_ = height;
}

void PictureDecoder::seek(double seconds, std::uint64_t seekNumber) {
    {
        std::lock_guard lock(mutex_);
        // A newer seek replaces any pending one. The queue is cleared so takeDue cannot show
        // frames of the old position.
        pendingSeek_ = {seconds, seekNumber};
        queue_.clear();
        ended_ = false;
    }
    wake_.notify_all();
}

std::optional<PictureDecoder::SeekAnswer> PictureDecoder::takeSeekAnswer() {
    std::lock_guard lock(mutex_);
    return std::exchange(answer_, std::nullopt);
}

PictureDecoder::Due PictureDecoder::takeDue(double clock) {
    Due due;
    {
        std::lock_guard lock(mutex_);
        // While a seek is pending, nothing is shown, and ended stays false.
        if (pendingSeek_) return due;
        // Only the newest due frame is kept. With frames at 1.00, 1.04 and 1.08 and the clock at
        // 1.05, 1.04 is returned, 1.00 is dropped and 1.08 waits.
        while (!queue_.empty() && queue_.front()->time <= clock) {
            due.frame = std::move(queue_.front());
            queue_.pop_front();
        }
        due.ended = ended_ && queue_.empty();
    }
    // Taking a frame frees room in the queue, which the decode-ahead wait is waiting for.
    if (due.frame) wake_.notify_all();
    return due;
}

std::size_t PictureDecoder::queuedBytes() const {
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const auto& f : queue_) bytes += f->pixels.size() * sizeof(std::uint32_t);
    return bytes;
}

void PictureDecoder::run(std::stop_token stop) {
    quietMediaLibraries();
    std::unique_ptr<PictureSource> source;
    try {
        source = std::make_unique<PictureSource>(file_);
    } catch (...) {
        // With no source, every seek is still answered, with no frame and ended set.
        source.reset(); // a black picture; seeks still answer
    }
    // Lets a newer seek interrupt next() only while a seek is decoding toward its target. During
    // decode-ahead, the current frame finishes first and the pending seek is taken on the next
    // round.
    std::atomic<bool> seekWaiting = false;
    if (source)
        source->setStop([&] {
            if (stop.stop_requested()) return true;
            std::lock_guard lock(mutex_);
            return pendingSeek_.has_value() && seekWaiting.load();
        });
    FramePtr frame = makeFrame();
    // held keeps the best frame at or before the target while frame receives the following one.
    FramePtr held = makeFrame();
    bool sought = false, atEnd = false;

    auto box = [&] {
        std::lock_guard lock(mutex_);
        return std::pair{boxWidth_, boxHeight_};
    };

    while (!stop.stop_requested()) {
        std::optional<std::pair<double, std::uint64_t>> seekTo;
        {
            std::unique_lock lock(mutex_);
            // Decoding ahead waits for a first seek, a queue below queueLength and an unfinished
            // stream.
            wake_.wait(lock, stop, [&] {
                return pendingSeek_.has_value() ||
                       (source && sought && !atEnd && queue_.size() < queueLength);
            });
            if (stop.stop_requested()) break;
            if (pendingSeek_) {
                seekTo = pendingSeek_;
                pendingSeek_.reset();
            }
        }
        try {
            if (seekTo) {
                const auto [target, number] = *seekTo;
                SeekAnswer answer{number, target, nullptr};
                PictureFrameRef following;
                bool superseded = false;
                if (source) {
                    source->seek(target);
                    atEnd = false;
                    av_frame_unref(held.get());
                    bool haveHeld = false, haveFollowing = false, more = false;
                    // A newer seek from here on interrupts this one.
                    seekWaiting = true;
                    while (source->next(frame.get())) {
                        if (watch_) watch_(source->seconds(*frame), stop);
                        // The 1e-9 absorbs rounding in the time conversion. With frames at 0.00,
                        // 0.04 and 0.08 and a target of 0.05, 0.04 is held and 0.08 follows. With
                        // a target of -1, the first frame is held and nothing follows; decoding
                        // ahead continues after it.
                        if (source->seconds(*frame) <= target + 1e-9 || !haveHeld) {
                            const bool after = source->seconds(*frame) > target + 1e-9;
                            av_frame_unref(held.get());
                            av_frame_move_ref(held.get(), frame.get());
                            haveHeld = true;
                            if (!after) continue;
                            more = true; // before the first frame: the first one
                            break;
                        }
                        haveFollowing = more = true;
                        break;
                    }
                    seekWaiting = false;
                    {
                        std::lock_guard lock(mutex_);
                        // A seek that arrived while decoding means these frames are not scaled,
                        // and the newer seek is taken next round.
                        superseded = pendingSeek_.has_value();
                    }
                    if (stop.stop_requested()) break;
                    if (!superseded) {
                        const auto [w, h] = box();
                        if (haveHeld) answer.frame = source->picture(*held, w, h);
                        if (haveFollowing) following = source->picture(*frame, w, h);
                        av_frame_unref(frame.get());
                        // Running out of frames before passing the target marks the end: the last
                        // frame is the answer.
                        atEnd = !more;
                    }
                }
                if (superseded) continue;
                {
                    std::lock_guard lock(mutex_);
                    // Checked again because scaling ran without the lock, so a seek may have
                    // arrived meanwhile.
                    if (pendingSeek_) continue;
                    currentSeek_ = number;
                    queue_.clear();
                    if (following) queue_.push_back(following);
                    ended_ = atEnd || !source;
                    answer_ = std::move(answer);
                }
                sought = true;
                // Called outside the lock, after the answer is stored, so takeSeekAnswer finds it.
                if (notify_) notify_(number);
                continue;
            }
            // Decoding ahead while the queue has room.
            if (!source->next(frame.get())) {
                if (stop.stop_requested()) break;
                std::lock_guard lock(mutex_);
                // A seek that came in meanwhile resets the position, so the end is not recorded.
                if (pendingSeek_) continue;
                atEnd = true;
                ended_ = true;
                continue;
            }
            const auto [w, h] = box();
            PictureFrameRef next = source->picture(*frame, w, h);
            av_frame_unref(frame.get());
            const double seconds = next->time;
            {
                std::lock_guard lock(mutex_);
                // When a seek is pending, the frame is dropped; the seek would clear the queue
                // anyway.
                if (!pendingSeek_) queue_.push_back(std::move(next));
            }
            if (watch_) watch_(seconds, stop);
        } catch (...) {
            // Out of memory or a library failure: the picture stops where it is; sound is not affected.
            source.reset();
            std::lock_guard lock(mutex_);
            ended_ = true;
            atEnd = true;
        }
    }
}

// The same decoding and fitting, with no thread, no seek and no interruption; a width or height of
// 0 gives each frame its own shown size. Opening failures return false, while a std::bad_alloc
// from decoding reaches the caller.
bool decodeWholePicture(const std::filesystem::path& file, int width, int height,
                        const std::function<void(const PictureFrame&)>& take) {
    quietMediaLibraries();
    std::unique_ptr<PictureSource> source;
    try {
        source = std::make_unique<PictureSource>(file);
    } catch (...) {
        return false;
    }
    FramePtr frame = makeFrame();
    while (source->next(frame.get())) {
        take(*source->picture(*frame, width, height));
        av_frame_unref(frame.get());
    }
    return true;
}

} // namespace oskel
