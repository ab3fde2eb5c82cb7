#include "Media/MediaInput.hpp"

#include "Media/FileDescriptor.hpp"
#include "Values/EngineError.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace oskel {

namespace {

constexpr const char* allowedProtocols = "file";

using OpenFunction = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// While the input opens, FFmpeg's first open of the main name goes to the checked descriptor (through its
// /proc link, which names the open file itself, not the path); anything else takes FFmpeg's usual way, under
// the protocol allow-list. The name FFmpeg sees keeps its extension, which format probing weighs.
struct OpenRedirect {
    int fd = -1;
    const char* url = nullptr;
    OpenFunction usual = nullptr;
    bool used = false;
};

int openRedirected(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                   AVDictionary** options) {
    auto* redirect = static_cast<OpenRedirect*>(context->opaque);
    if (!redirect->used && (flags & AVIO_FLAG_WRITE) == 0 && std::strcmp(url, redirect->url) == 0) {
        redirect->used = true;
        const std::string own = "file:/proc/self/fd/" + std::to_string(redirect->fd);
        return avio_open2(pb, own.c_str(), flags, &context->interrupt_callback, options);
    }
    return redirect->usual(context, pb, url, flags, options);
}

} // namespace

const char* const allowedMediaFormats = "mov,mp4,m4a,wav,w64,mp3,aiff,caf,flac,aac,au,ac3,eac3,amr";

void MediaInputCloser::operator()(AVFormatContext* context) const {
    avformat_close_input(&context);
}

MediaInputPtr openMediaInput(const std::filesystem::path& path) {
    struct stat ignored {};
    return openMediaInput(path, ignored);
}

MediaInputPtr openMediaInput(const std::filesystem::path& path, struct stat& status) {
    // O_NONBLOCK: opening a FIFO does not wait for a writer; fstat on what was opened then decides.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) throw EngineError::unreadableFile(errno);
    if (S_ISDIR(status.st_mode)) throw EngineError::unreadableFile(EISDIR);
    if (!S_ISREG(status.st_mode)) throw EngineError::unreadableFile("it isn't a regular file");

    AVFormatContext* context = avformat_alloc_context();
    if (!context) throw std::bad_alloc();
    // "file:" keeps a name such as "concat:a|b" or "http:x" a plain file name.
    const std::string url = "file:" + path.string();
    OpenRedirect redirect{file.get(), url.c_str(), context->io_open, false};
    context->opaque = &redirect;
    context->io_open = openRedirected;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", allowedProtocols, 0);
    av_dict_set(&options, "format_whitelist", allowedMediaFormats, 0);
    // On failure FFmpeg frees the context itself.
    const int opened = avformat_open_input(&context, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    // No container of a recording found in it (FFmpeg's EINVAL is its own: a format it may not read, a header
    // it can't take), or the system's reason the bytes couldn't be read.
    if (opened == AVERROR_INVALIDDATA || opened == AVERROR_EOF || opened == AVERROR(EINVAL))
        throw EngineError::unreadableFile(EngineError::noSoundReason);
    if (opened < 0)
        throw opened > -4096 ? EngineError::unreadableFile(AVUNERROR(opened)) : EngineError::unreadableFile();
    context->io_open = redirect.usual;
    context->opaque = nullptr;
    if (!redirect.used) {
        avformat_close_input(&context);
        throw EngineError::unreadableFile();
    }
    return MediaInputPtr(context);
}

void MediaFreer::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}
void MediaFreer::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}
void MediaFreer::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}
void MediaFreer::operator()(SwsContext* scaler) const {
    sws_freeContext(scaler);
}

PacketPtr makePacket() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    return packet;
}

FramePtr makeFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    return frame;
}

int keepFirstStream(AVFormatContext& format, StreamKind kind) {
    int chosen = -1;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        AVStream* stream = format.streams[i];
        const bool fits = kind == StreamKind::sound
                              ? stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO
                              : stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                                    (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
        if (chosen < 0 && fits)
            chosen = static_cast<int>(i);
        else
            stream->discard = AVDISCARD_ALL;
    }
    return chosen;
}

void quietMediaLibraries() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

void silenceMediaLog() {
    av_log_set_callback([](void*, int, const char*, va_list) {});
}

} // namespace oskel
