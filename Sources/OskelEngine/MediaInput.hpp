#pragma once

#include <filesystem>
#include <memory>

struct AVFormatContext;

namespace oskel {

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
// Throws EngineError::unreadableFile when the file cannot be opened or is not such a container.
MediaInputPtr openMediaInput(const std::filesystem::path& path);

// Drops every message of FFmpeg's own for the rest of the process (a command whose standard error is one
// line of ours). The level the readers set later does not bring them back.
void silenceMediaLog();

} // namespace oskel
