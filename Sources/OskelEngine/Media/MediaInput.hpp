#pragma once

#include <filesystem>
#include <memory>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct stat;

// What the loader, the exporter and the video picture share of FFmpeg: opening a user's file, choosing its
// stream, owning FFmpeg's objects and quieting its log.
namespace oskel {

// The containers the sound side reads, as FFmpeg's format_whitelist names them.
extern const char* const allowedMediaFormats;

struct MediaInputCloser {
    void operator()(AVFormatContext* context) const;
};

// Closed with avformat_close_input, like any input FFmpeg opened itself: release() into another owner that
// does the same is fine.
using MediaInputPtr = std::unique_ptr<AVFormatContext, MediaInputCloser>;

// The one way the sound side opens a user's file with FFmpeg. Only a regular file is read: the file is opened
// without waiting (a FIFO or device put in its place cannot block) and checked on the open descriptor, which
// FFmpeg then reads, so swapping the name between check and read changes nothing. Only the file protocol and
// only containers of recordings and videos are allowed: a playlist or concatenation script must not make
// FFmpeg open other files or the network. Names such as "concat:a|b" stay plain file names.
// Throws EngineError::unreadableFile when the file cannot be opened (with the system's reason) or is not such a
// container (EngineError::noSoundReason).
MediaInputPtr openMediaInput(const std::filesystem::path& path);
// The same, telling what was opened: the status of the descriptor FFmpeg reads.
MediaInputPtr openMediaInput(const std::filesystem::path& path, struct stat& opened);

struct MediaFreer {
    void operator()(AVCodecContext* context) const;
    void operator()(AVPacket* packet) const;
    void operator()(AVFrame* frame) const;
    void operator()(SwsContext* scaler) const;
};
using CodecPtr = std::unique_ptr<AVCodecContext, MediaFreer>;
using PacketPtr = std::unique_ptr<AVPacket, MediaFreer>;
using FramePtr = std::unique_ptr<AVFrame, MediaFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, MediaFreer>;

// Empty packets and frames; throw std::bad_alloc when FFmpeg has no memory for one.
PacketPtr makePacket();
FramePtr makeFrame();

enum class StreamKind { sound, picture };
// The index of the file's first stream of that kind (a cover image is no picture), or -1; every other stream
// is discarded, so reading skips it.
int keepFirstStream(AVFormatContext& format, StreamKind kind);

// Only FFmpeg's errors are logged (once for the process; later calls change nothing).
void quietMediaLibraries();

// Drops every message of FFmpeg's own for the rest of the process (a command whose standard error is one
// line of ours). The level the readers set later does not bring them back.
void silenceMediaLog();

} // namespace oskel
