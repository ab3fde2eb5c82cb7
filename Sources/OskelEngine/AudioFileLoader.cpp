#include "AudioFileLoader.hpp"

#include "EngineError.hpp"
#include "Files.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace oskel::AudioFileLoader {

namespace {

// Room for one converter pass beyond the expected length, so an exact estimate never regrows.
constexpr std::int64_t reserveSlack = 32768;
constexpr std::int64_t maxSamplesPerByte = 128;

// Only local files, and only containers of recordings: a text file that happens to be a playlist or a
// concatenation script must not make FFmpeg open other files or the network.
constexpr const char* allowedProtocols = "file";
constexpr const char* allowedFormats = "mov,mp4,m4a,wav,w64,mp3,aiff,caf,flac,aac,au,ac3,eac3,amr";

void quietLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;

struct Layout {
    AVChannelLayout layout{};
    Layout() = default;
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout() { av_channel_layout_uninit(&layout); }
};

// Converts decoded frames to planar 48 kHz float with their own channel count and averages them into `out`.
// Rebuilt whenever the decoded format changes mid-stream.
class Converter {
public:
    explicit Converter(std::vector<float>& out) : out_(out) {}

    // False when the frame's format cannot be converted.
    bool push(const AVFrame& frame) {
        if (!matches(frame)) {
            drain();
            if (!configure(frame)) return false;
        }
        return convert(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    }

    // Whatever the resampler still holds at the end of the input.
    void drain() {
        if (!resampler_) return;
        while (convert(nullptr, 0) && lastOutput_ > 0) {
        }
        resampler_.reset();
    }

private:
    bool matches(const AVFrame& frame) const {
        return resampler_ && frame.format == format_ && frame.sample_rate == rate_ &&
               frame.ch_layout.nb_channels == layout_.layout.nb_channels;
    }

    bool configure(const AVFrame& frame) {
        const int channels = frame.ch_layout.nb_channels;
        if (channels < 1 || frame.sample_rate < 1) return false;
        av_channel_layout_uninit(&layout_.layout);
        // The same layout on both sides: the resampler must not mix channels, they are averaged afterwards.
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
            if (av_channel_layout_copy(&layout_.layout, &frame.ch_layout) < 0) return false;
        } else {
            av_channel_layout_default(&layout_.layout, channels);
        }
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &layout_.layout, AV_SAMPLE_FMT_FLTP, sampleRate, &layout_.layout,
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr) < 0)
            return false;
        ResamplerPtr resampler(raw);
        if (swr_init(resampler.get()) < 0) return false;
        resampler_ = std::move(resampler);
        format_ = frame.format;
        rate_ = frame.sample_rate;
        planes_.assign(static_cast<std::size_t>(channels), {});
        pointers_.assign(static_cast<std::size_t>(channels), nullptr);
        channels_.assign(static_cast<std::size_t>(channels), nullptr);
        return true;
    }

    bool convert(const std::uint8_t** input, int frames) {
        lastOutput_ = 0;
        int capacity = swr_get_out_samples(resampler_.get(), frames);
        if (capacity < 0) return false;
        capacity += 16;
        if (planes_.front().size() < static_cast<std::size_t>(capacity)) {
            for (auto& plane : planes_)
                plane.resize(static_cast<std::size_t>(capacity));
        }
        for (std::size_t c = 0; c < planes_.size(); ++c)
            pointers_[c] = reinterpret_cast<std::uint8_t*>(planes_[c].data());
        const int produced = swr_convert(resampler_.get(), pointers_.data(), capacity, input, frames);
        if (produced < 0) return false;
        lastOutput_ = produced;
        for (std::size_t c = 0; c < planes_.size(); ++c)
            channels_[c] = planes_[c].data();
        appendAveraged(channels_, static_cast<std::size_t>(produced), out_);
        return true;
    }

    std::vector<float>& out_;
    ResamplerPtr resampler_;
    Layout layout_;
    int format_ = -1;
    int rate_ = 0;
    int lastOutput_ = 0;
    std::vector<std::vector<float>> planes_;
    std::vector<std::uint8_t*> pointers_;
    std::vector<const float*> channels_;
};

std::int64_t expectedSamples(const AVFormatContext& format, const AVStream& stream) {
    double seconds = 0;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    else if (format.duration != AV_NOPTS_VALUE && format.duration > 0)
        seconds = static_cast<double>(format.duration) / AV_TIME_BASE;
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // A damaged header may claim anything: plan for no more than the file's bytes can hold (even very low
    // bit rates stay below maxSamplesPerByte) and never more than a day.
    seconds = std::min(seconds, 24.0 * 3600.0);
    auto samples = static_cast<std::int64_t>(seconds * sampleRate);
    if (const std::int64_t bytes = format.pb ? avio_size(format.pb) : -1; bytes > 0)
        samples = std::min(samples, bytes * maxSamplesPerByte);
    return samples + reserveSlack;
}

} // namespace

void appendAveraged(std::span<const float* const> channels, std::size_t frames, std::vector<float>& out) {
    if (channels.empty() || frames == 0) return;
    const std::size_t start = out.size();
    out.resize(start + frames);
    float* destination = out.data() + start;
    if (channels.size() == 1) {
        std::copy(channels[0], channels[0] + frames, destination);
        return;
    }
    const float scale = 1.0f / static_cast<float>(channels.size());
    if (channels.size() == 2) {
        const float* left = channels[0];
        const float* right = channels[1];
        for (std::size_t i = 0; i < frames; ++i)
            destination[i] = ((0.0f + left[i]) + right[i]) * scale;
        return;
    }
    std::fill(destination, destination + frames, 0.0f);
    for (const float* channel : channels)
        for (std::size_t i = 0; i < frames; ++i)
            destination[i] += channel[i];
    for (std::size_t i = 0; i < frames; ++i)
        destination[i] *= scale;
}

LoadedRecording load(const std::filesystem::path& url, std::stop_token stop) {
    quietLibraryOnce();
    const bool isVideo = SupportedFiles::kind(url.filename().string()) == FileKind::video;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", allowedProtocols, 0);
    av_dict_set(&options, "format_whitelist", allowedFormats, 0);
    // "file:" keeps a name such as "concat:a|b" or "http:x" a plain file name.
    const std::string location = "file:" + url.string();
    AVFormatContext* rawFormat = nullptr;
    const int opened = avformat_open_input(&rawFormat, location.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) throw EngineError::unreadableFile();
    FormatPtr format(rawFormat);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) throw EngineError::unreadableFile();

    int streamIndex = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (streamIndex < 0 && format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            streamIndex = static_cast<int>(i);
        else
            format->streams[i]->discard = AVDISCARD_ALL;
    }
    if (streamIndex < 0) throw isVideo ? EngineError::noAudioTrack() : EngineError::unreadableFile();
    AVStream& stream = *format->streams[streamIndex];

    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!codec) throw EngineError::unreadableFile();
    CodecPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0)
        throw EngineError::unreadableFile();
    decoder->pkt_timebase = stream.time_base;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) throw EngineError::unreadableFile();

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();

    struct {
        std::vector<float> samples;
        double startOffset = 0;
    } result; // gathered here, then handed over as one shared buffer
    try {
        result.samples.reserve(static_cast<std::size_t>(expectedSamples(*format, stream)));
    } catch (const std::bad_alloc&) {
        // Grow as we go instead.
    }
    Converter converter(result.samples);
    bool haveFirstTime = false;

    // False once the decoder has nothing more to give or fails; a failure ends the input like its end does.
    auto receiveFrames = [&]() -> bool {
        for (;;) {
            const int status = avcodec_receive_frame(decoder.get(), frame.get());
            if (status == AVERROR(EAGAIN)) return true;
            if (status < 0) return false;
            if (!haveFirstTime) {
                haveFirstTime = true;
                const std::int64_t pts = frame->best_effort_timestamp;
                if (isVideo && pts != AV_NOPTS_VALUE) {
                    const double seconds = static_cast<double>(pts) * av_q2d(stream.time_base);
                    result.startOffset = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
                }
            }
            const bool converted = converter.push(*frame);
            av_frame_unref(frame.get());
            if (!converted) return false;
        }
    };

    checkCancelled(stop);
    bool decoding = true;
    while (decoding) {
        checkCancelled(stop);
        if (av_read_frame(format.get(), packet.get()) < 0) {
            // End of file or a read error: either way the input ends here.
            avcodec_send_packet(decoder.get(), nullptr);
            receiveFrames();
            break;
        }
        if (packet->stream_index != streamIndex) {
            av_packet_unref(packet.get());
            continue;
        }
        int sent = avcodec_send_packet(decoder.get(), packet.get());
        // A decoder that wants its output taken first gets it taken, then the same packet again.
        if (sent == AVERROR(EAGAIN) && receiveFrames())
            sent = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0) {
            avcodec_send_packet(decoder.get(), nullptr);
            receiveFrames();
            break;
        }
        decoding = receiveFrames();
    }
    converter.drain();

    if (result.samples.empty()) throw EngineError::emptyRecording();
    if (!isVideo) result.startOffset = 0;
    return LoadedRecording{makeSamples(std::move(result.samples)), result.startOffset};
}

} // namespace oskel::AudioFileLoader
