#include "Media/AudioFileLoader.hpp"

#include "Files/Files.hpp"
#include "Media/FreeMemory.hpp"
#include "Media/MediaInput.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace oskel::AudioFileLoader {

namespace {

// Room for one converter pass beyond the expected length, so an exact estimate never regrows.
constexpr std::int64_t reserveSlack = 32768;
constexpr std::int64_t maxSamplesPerByte = 128;

struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;

struct Layout {
    AVChannelLayout layout{};
    Layout() = default;
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout() { av_channel_layout_uninit(&layout); }
};

// All exponent bits set: an infinity or a NaN.
bool isFinite(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

// One pass of integer ORs (vectorised even on plain x86-64): an all-ones exponent carries into the top bit.
bool allFinite(const float* values, std::size_t count) {
    std::uint32_t carried = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        carried |= (bits & 0x7f800000u) + 0x00800000u;
    }
    return (carried & 0x80000000u) == 0;
}

// The sum in channel order, from 0, times the float reciprocal of the channel count.
void average(std::span<const float* const> channels, std::size_t frames, float* out) {
    if (channels.size() == 1) {
        std::copy(channels[0], channels[0] + frames, out);
        return;
    }
    const float scale = 1.0f / static_cast<float>(channels.size());
    if (channels.size() == 2) {
        const float* left = channels[0];
        const float* right = channels[1];
        for (std::size_t i = 0; i < frames; ++i)
            out[i] = ((0.0f + left[i]) + right[i]) * scale;
        return;
    }
    std::fill(out, out + frames, 0.0f);
    for (const float* channel : channels)
        for (std::size_t i = 0; i < frames; ++i)
            out[i] += channel[i];
    for (std::size_t i = 0; i < frames; ++i)
        out[i] *= scale;
}

// The rare slow path: frames whose average is not finite are made again with each non-finite channel value
// read as 0; a sum that still overflows becomes 0. Returns the values replaced.
std::size_t repairAverage(std::span<const float* const> channels, std::size_t frames, float* out) {
    std::size_t replaced = 0;
    const float scale = 1.0f / static_cast<float>(channels.size());
    for (std::size_t i = 0; i < frames; ++i) {
        if (isFinite(out[i])) continue;
        float sum = 0.0f;
        for (const float* channel : channels) {
            if (isFinite(channel[i]))
                sum += channel[i];
            else
                ++replaced;
        }
        const float value = channels.size() == 1 ? sum : sum * scale;
        if (isFinite(value)) {
            out[i] = value;
        } else {
            out[i] = 0.0f;
            ++replaced;
        }
    }
    return replaced;
}

std::size_t zeroNonFinite(float* values, std::size_t count) {
    if (allFinite(values, count)) return 0;
    std::size_t replaced = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!isFinite(values[i])) {
            values[i] = 0.0f;
            ++replaced;
        }
    }
    return replaced;
}

// The result array: reserved once for the length the container states (so an hour, 691 MB, is never copied
// while growing) and grown by whole converter passes. std::vector value-initialises what it grows by; here
// that is one pass at a time, zeroed in cache just before it is written, about 0.3 % of a load. No 2 MB
// pages are asked for, unlike the renderer's buffers: where the machine is a VM that hands freed memory back
// to its host (free page reporting), 2 MB pages come back untouched and their first write costs the host's
// faults too; measured on an hour's load, 1.4 to 2.1 s of system time with the hint, 0.3 to 0.4 s without.
// The pages ahead of the writing are instead faulted in 16 MB at a time by the kernel in one call
// (MADV_POPULATE_WRITE): one fault per 4 kB page taken while writing cost more than the decoding itself on
// such a VM (an hour: 5 s of faults against 2 s populated), and 16 MB ahead is all the memory it adds.
class ResultArray {
public:
    ResultArray(std::vector<float>& out, const LengthLimit& limit) : out_(out), limit_(limit) {}

    void reserve(std::size_t count) {
        try {
            std::vector<float> fresh;
            fresh.reserve(count);
            fresh.insert(fresh.end(), out_.begin(), out_.end());
            out_.swap(fresh);
            populated_ = out_.size();
        } catch (const std::bad_alloc&) {
            // Grow as we go instead.
        }
    }

    // Room for `count` more samples at the end; the caller writes them, then gives back what it did not use.
    float* extend(std::size_t count) {
        const std::size_t size = out_.size();
        if (size + count > out_.capacity()) {
            // Never grown far past the caller's limit: the sound is refused there anyway.
            const std::size_t wanted = size + size / 2 + reserveSlack;
            const auto ceiling = static_cast<std::uint64_t>(limit_.samples) + reserveSlack;
            reserve(std::max<std::size_t>(size + count, std::min<std::uint64_t>(wanted, ceiling)));
        }
        if (size + count > populated_) populateAhead(size + count);
        out_.resize(size + count);
        return out_.data() + size;
    }

    // Past the caller's limit the read stops with the caller's refusal (checked on what was kept).
    void giveBack(std::size_t count) {
        out_.resize(out_.size() - count);
        if (static_cast<std::uint64_t>(out_.size()) > static_cast<std::uint64_t>(limit_.samples)) refuse();
    }

    void refuse() const {
        if (limit_.refuse) limit_.refuse();
        throw EngineError::unreadableFile();
    }

    std::size_t size() const { return out_.size(); }

private:
    static constexpr std::size_t populateBytes = std::size_t(16) << 20;

    // Faults in the pages from what is populated up to `needed` samples and 16 MB beyond, within the
    // reserved capacity; a kernel without the call (before 5.14) leaves the faults to the writes.
    void populateAhead(std::size_t needed) {
        const std::size_t until = std::min(out_.capacity(), needed + populateBytes / sizeof(float));
        if (canPopulate_) {
            const std::uintptr_t page = 4096, base = reinterpret_cast<std::uintptr_t>(out_.data());
            const std::uintptr_t from = (base + populated_ * sizeof(float) + page - 1) & ~(page - 1);
            const std::uintptr_t to = (base + until * sizeof(float)) & ~(page - 1);
            if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 &&
                errno == EINVAL)
                canPopulate_ = false;
        }
        populated_ = until;
    }

    std::vector<float>& out_;
    const LengthLimit& limit_;
    std::size_t populated_ = 0; // samples whose pages are in
    bool canPopulate_ = true;
};

// Decoded frames in any sample format → planar float at the file's rate (a pure format conversion, skipped
// for the planar float most decoders give) → averaged to mono with non-finite values read as 0 → resampled to
// 48 kHz (skipped when the file is at 48 kHz). Averaging before resampling leaves one channel to resample;
// resampling is linear, so the result is the same within float rounding. Rebuilt when the decoded format
// changes mid-stream.
class Converter {
public:
    explicit Converter(ResultArray& out) : out_(out) {}

    // Converts the first `frames` frames of `frame`. False when its format cannot be converted.
    bool push(const AVFrame& frame, int frames) {
        if (!matches(frame)) {
            drain();
            if (!configure(frame)) return false;
        }
        if (frames <= 0) return true;
        const auto count = static_cast<std::size_t>(frames);

        const float* const* planes = nullptr;
        if (toPlanar_) {
            if (planes_.front().size() < count) {
                for (auto& plane : planes_)
                    plane.resize(count);
                for (std::size_t c = 0; c < planes_.size(); ++c)
                    planePointers_[c] = planes_[c].data();
            }
            auto** outputs = reinterpret_cast<std::uint8_t**>(planePointers_.data());
            const int produced = swr_convert(toPlanar_.get(), outputs, frames,
                                             const_cast<const std::uint8_t**>(frame.extended_data), frames);
            if (produced != frames) return false;
            planes = planePointers_.data();
        } else {
            planes = reinterpret_cast<const float* const*>(frame.extended_data);
        }
        const std::span<const float* const> channels(planes, static_cast<std::size_t>(channelCount_));

        const float* mono = channels[0];
        if (channels.size() > 1 || !allFinite(mono, count)) {
            if (mono_.size() < count) mono_.resize(count);
            average(channels, count, mono_.data());
            if (!allFinite(mono_.data(), count)) replaced_ += repairAverage(channels, count, mono_.data());
            mono = mono_.data();
        }
        return resample(mono, frames);
    }

    // Whatever the resampler still holds at the end of the input.
    void drain() {
        if (resampler_)
            while (resample(nullptr, 0) && lastOutput_ > 0) {
            }
        resampler_.reset();
        toPlanar_.reset();
        format_ = -1;
    }

    std::size_t replaced() const { return replaced_; }

private:
    bool matches(const AVFrame& frame) const {
        return format_ >= 0 && frame.format == format_ && frame.sample_rate == rate_ &&
               frame.ch_layout.nb_channels == channelCount_;
    }

    bool configure(const AVFrame& frame) {
        const int channels = frame.ch_layout.nb_channels;
        if (channels < 1 || frame.sample_rate < lowestRate || frame.sample_rate > highestRate ||
            frame.format < 0)
            return false;
        if (frame.format != AV_SAMPLE_FMT_FLTP) {
            Layout layout;
            if (frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
                if (av_channel_layout_copy(&layout.layout, &frame.ch_layout) < 0) return false;
            } else {
                av_channel_layout_default(&layout.layout, channels);
            }
            // The same layout and rate on both sides: only the sample format changes, no channel is mixed.
            SwrContext* raw = nullptr;
            if (swr_alloc_set_opts2(&raw, &layout.layout, AV_SAMPLE_FMT_FLTP, frame.sample_rate,
                                    &layout.layout, static_cast<AVSampleFormat>(frame.format),
                                    frame.sample_rate, 0, nullptr) < 0)
                return false;
            ResamplerPtr converter(raw);
            if (swr_init(converter.get()) < 0) return false;
            toPlanar_ = std::move(converter);
            planes_.assign(static_cast<std::size_t>(channels), {});
            planePointers_.assign(static_cast<std::size_t>(channels), nullptr);
        }
        if (frame.sample_rate != sampleRate) {
            AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
            SwrContext* raw = nullptr;
            if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, sampleRate, &mono, AV_SAMPLE_FMT_FLT,
                                    frame.sample_rate, 0, nullptr) < 0)
                return false;
            ResamplerPtr resampler(raw);
            if (swr_init(resampler.get()) < 0) return false;
            resampler_ = std::move(resampler);
        }
        format_ = frame.format;
        rate_ = frame.sample_rate;
        channelCount_ = channels;
        return true;
    }

    // Appends mono samples at the decoded rate, resampled when need be; nullptr drains the resampler.
    bool resample(const float* mono, int frames) {
        lastOutput_ = 0;
        if (!resampler_) {
            if (!mono) return true;
            float* out = out_.extend(static_cast<std::size_t>(frames));
            std::copy(mono, mono + frames, out);
            out_.giveBack(0);
            lastOutput_ = frames;
            return true;
        }
        int capacity = swr_get_out_samples(resampler_.get(), frames);
        if (capacity < 0) return false;
        capacity += 16;
        float* out = out_.extend(static_cast<std::size_t>(capacity));
        auto* output = reinterpret_cast<std::uint8_t*>(out);
        const auto* input = reinterpret_cast<const std::uint8_t*>(mono);
        const int produced =
            swr_convert(resampler_.get(), &output, capacity, mono ? &input : nullptr, frames);
        out_.giveBack(static_cast<std::size_t>(capacity - std::max(produced, 0)));
        if (produced < 0) return false;
        lastOutput_ = produced;
        // Finite input can still overflow to infinity in the resampling filter.
        replaced_ += zeroNonFinite(out, static_cast<std::size_t>(produced));
        return true;
    }

    ResultArray& out_;
    ResamplerPtr toPlanar_;  // sample format only, when the decoder's is not planar float
    ResamplerPtr resampler_; // mono, to 48 kHz, when the file is not at 48 kHz
    int format_ = -1;
    int rate_ = 0;
    int channelCount_ = 0;
    int lastOutput_ = 0;
    std::size_t replaced_ = 0;
    std::vector<std::vector<float>> planes_;
    std::vector<float*> planePointers_;
    std::vector<float> mono_;
};

// The length the file states, in seconds; 0 when it states none.
double statedSeconds(const AVFormatContext& format, const AVStream& stream) {
    double seconds = 0;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    else if (format.duration != AV_NOPTS_VALUE && format.duration > 0)
        seconds = static_cast<double>(format.duration) / AV_TIME_BASE;
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

std::int64_t expectedSamples(const AVFormatContext& format, const AVStream& stream) {
    double seconds = statedSeconds(format, stream);
    // A damaged header may claim anything: plan for no more than the file's bytes can hold (even very low
    // bit rates stay below maxSamplesPerByte) and never more than a day.
    seconds = std::min(seconds, 24.0 * 3600.0);
    auto samples = static_cast<std::int64_t>(seconds * sampleRate);
    if (const std::int64_t bytes = format.pb ? avio_size(format.pb) : -1; bytes > 0)
        samples = std::min(samples, bytes * maxSamplesPerByte);
    return samples + reserveSlack;
}

constexpr std::int64_t noLimit = std::numeric_limits<std::int64_t>::max();

// Where the sound stops, in the stream's time base. Only MP4 and QuickTime cut the sound short of what their
// packets hold: their stated length (their edit lists) trims the codec's end padding within the last packet.
// A stated end before the last packet even starts is a header that states less than the file holds (FFmpeg
// reads it all), as is any stated length of other containers: the sound is read to its end, and the length
// limit refuses it as it grows when it is too long.
std::int64_t soundEnd(const AVFormatContext& format, AVStream& stream) {
    if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0 ||
        format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE ||
        !std::string_view(format.iformat->name).starts_with("mov,"))
        return noLimit;
    const std::int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    const std::int64_t end = start + stream.duration;
    if (end <= start) return noLimit; // an overflow means nothing sensible was stated
    for (int i = avformat_index_get_entries_count(&stream) - 1; i >= 0; --i) {
        const AVIndexEntry* last = avformat_index_get_entry(&stream, i);
        if (!last || (last->flags & AVINDEX_DISCARD_FRAME)) continue;
        return last->timestamp < end ? end : noLimit;
    }
    return end;
}

} // namespace

std::size_t appendAveraged(std::span<const float* const> channels, std::size_t frames,
                           std::vector<float>& out) {
    if (channels.empty() || frames == 0) return 0;
    const std::size_t start = out.size();
    out.resize(start + frames);
    float* destination = out.data() + start;
    average(channels, frames, destination);
    return allFinite(destination, frames) ? 0 : repairAverage(channels, frames, destination);
}

LoadedRecording load(const std::filesystem::path& url, std::stop_token stop, const LengthLimit& limit) {
    quietMediaLibraries();
    const bool isVideo = SupportedFiles::kind(url.filename().string()) == FileKind::video;

    struct stat opened {};
    MediaInputPtr format = openMediaInput(url, opened);
    const SourceStamp source{
        static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino),
        static_cast<std::int64_t>(opened.st_size),
        static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1'000'000'000 + opened.st_mtim.tv_nsec,
        static_cast<std::int64_t>(opened.st_ctim.tv_sec) * 1'000'000'000 + opened.st_ctim.tv_nsec};
    if (avformat_find_stream_info(format.get(), nullptr) < 0) throw EngineError::unreadableFile();

    const int streamIndex = keepFirstStream(*format, StreamKind::sound);
    if (streamIndex < 0)
        throw isVideo ? EngineError::noAudioTrack() : EngineError::unreadableFile(EngineError::noSoundReason);
    AVStream& stream = *format->streams[streamIndex];
    if (stream.codecpar->sample_rate < lowestRate || stream.codecpar->sample_rate > highestRate)
        throw EngineError::unreadableFile();

    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!codec) throw EngineError::unreadableFile();
    CodecPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0)
        throw EngineError::unreadableFile();
    decoder->pkt_timebase = stream.time_base;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) throw EngineError::unreadableFile();

    PacketPtr packet = makePacket();
    FramePtr frame = makeFrame();

    struct {
        std::vector<float> samples;
        double startOffset = 0;
        std::size_t skippedPackets = 0;
        std::size_t replacedSamples = 0;
    } result; // gathered here, then handed over as one shared buffer
    ResultArray samples(result.samples, limit);
    // Refused before anything is decoded when the stated length is already too long.
    if (statedSeconds(*format, stream) * sampleRate > static_cast<double>(limit.samples)) samples.refuse();
    samples.reserve(static_cast<std::size_t>(expectedSamples(*format, stream)));
    Converter converter(samples);
    const std::int64_t end = soundEnd(*format, stream);
    bool haveFirstTime = false;
    bool reachedEnd = false;
    bool readFailed = false;
    std::int64_t nextTime = AV_NOPTS_VALUE;

    // Takes one decoded frame, cut where the sound ends.
    auto take = [&] {
        std::int64_t time = frame->best_effort_timestamp;
        if (time == AV_NOPTS_VALUE) time = nextTime;
        if (!haveFirstTime) {
            haveFirstTime = true;
            if (isVideo && time != AV_NOPTS_VALUE) {
                const double seconds = static_cast<double>(time) * av_q2d(stream.time_base);
                result.startOffset = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
            }
        }
        int frames = frame->nb_samples;
        if (time != AV_NOPTS_VALUE && frame->sample_rate > 0) {
            const AVRational perSample{1, frame->sample_rate};
            if (end != noLimit) {
                const std::int64_t room =
                    time >= end ? 0 : av_rescale_q(end - time, stream.time_base, perSample);
                if (room < frames) {
                    frames = static_cast<int>(std::max<std::int64_t>(room, 0));
                    reachedEnd = true;
                }
            }
            nextTime = time + av_rescale_q(frame->nb_samples, perSample, stream.time_base);
        }
        // A frame in a format that cannot be converted is lost like a damaged packet.
        if (!converter.push(*frame, frames)) ++result.skippedPackets;
    };

    // Takes every frame the decoder has ready. A decoding error here belongs to a packet already sent: it is
    // skipped like one refused on sending.
    auto receiveFrames = [&] {
        while (!reachedEnd) {
            const int status = avcodec_receive_frame(decoder.get(), frame.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status == AVERROR(ENOMEM) && FreeMemory::isShort()) throw std::bad_alloc();
            if (status < 0) {
                // The packet is dropped with its error; what the decoder still holds comes on the next call.
                ++result.skippedPackets;
                return;
            }
            take();
            av_frame_unref(frame.get());
        }
    };

    checkCancelled(stop);
    while (!reachedEnd) {
        checkCancelled(stop);
        const int read = av_read_frame(format.get(), packet.get());
        // FFmpeg says ENOMEM when memory runs out, and when a damaged file claims a packet of gigabytes: only
        // the first is memory's fault; the second is a file that cannot be read to its end.
        if (read == AVERROR(ENOMEM)) {
            if (FreeMemory::isShort()) throw std::bad_alloc();
            throw EngineError::unreadableFile();
        }
        if (read < 0) {
            // The end of the file, or a read failure: either way the input ends here.
            readFailed = read != AVERROR_EOF;
            break;
        }
        if (packet->stream_index != streamIndex) {
            av_packet_unref(packet.get());
            continue;
        }
        int sent = avcodec_send_packet(decoder.get(), packet.get());
        // A decoder that wants its output taken first gets it taken, then the same packet again.
        if (sent == AVERROR(EAGAIN)) {
            receiveFrames();
            sent = reachedEnd ? 0 : avcodec_send_packet(decoder.get(), packet.get());
        }
        av_packet_unref(packet.get());
        if (sent == AVERROR(ENOMEM) && FreeMemory::isShort()) throw std::bad_alloc();
        // Refused as damaged (or unsupported): skipped, and the next packet goes on.
        if (sent < 0) ++result.skippedPackets;
        receiveFrames();
    }
    if (!reachedEnd && avcodec_send_packet(decoder.get(), nullptr) >= 0) receiveFrames();
    converter.drain();
    result.replacedSamples = converter.replaced();

    if (result.samples.empty()) {
        // Packets came but none decoded, the data could not be read, or the header promised sound that never
        // came: damaged, not empty.
        const bool promised = (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) ||
                              (format->duration != AV_NOPTS_VALUE && format->duration > 0);
        if (result.skippedPackets > 0 || readFailed || promised) throw EngineError::unreadableFile();
        throw EngineError::emptyRecording();
    }
    if (!isVideo) result.startOffset = 0;
    return LoadedRecording{makeSamples(std::move(result.samples)), result.startOffset, result.skippedPackets,
                           result.replacedSamples, source};
}

} // namespace oskel::AudioFileLoader
