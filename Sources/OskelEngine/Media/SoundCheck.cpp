#include "Media/SoundCheck.hpp"

#include "Files/Files.hpp"
#include "Media/AtomicFile.hpp"
#include "Media/MediaInput.hpp"
#include "Values/Cancellation.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace oskel::SoundCheck {

namespace fs = std::filesystem;

namespace {

// Packets a file check reads at most for its first decoded sound.
constexpr int checkPackets = 256;
// Sound packets a stream's head is judged on (with headBytes copied).
constexpr int headPackets = 64;
// Bytes after the header by which the head's sound must have been judged.
constexpr std::int64_t judgedWithin = 4 * headBytes;

bool isVideoName(const std::string& name) {
    return SupportedFiles::kind(name) == FileKind::video;
}

// The first sound stream, as the loader chooses it, with a rate the loader takes.
int soundStream(AVFormatContext& format, bool video) {
    const int index = keepFirstStream(format, StreamKind::sound);
    if (index < 0)
        throw video ? EngineError::noAudioTrack() : EngineError::unreadableFile(EngineError::noSoundReason);
    const int rate = format.streams[index]->codecpar->sample_rate;
    if (rate < AudioFileLoader::lowestRate || rate > AudioFileLoader::highestRate)
        throw EngineError::unreadableFile();
    return index;
}

// Decodes the sound stream's packets, counting what decodes and what the decoder refuses.
class Trial {
public:
    Trial(const AVFormatContext& format, int stream) {
        const AVCodecParameters& parameters = *format.streams[stream]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
        if (!codec) throw EngineError::unreadableFile();
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), &parameters) < 0 ||
            avcodec_open2(decoder_.get(), codec, nullptr) < 0)
            throw EngineError::unreadableFile();
        frame_ = makeFrame();
    }

    // nullptr drains the decoder.
    void send(const AVPacket* packet) {
        if (avcodec_send_packet(decoder_.get(), packet) < 0 && packet) ++refused_;
        for (;;) {
            const int status = avcodec_receive_frame(decoder_.get(), frame_.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status < 0) {
                ++refused_;
                return;
            }
            if (frame_->nb_samples > 0) ++decoded_;
            av_frame_unref(frame_.get());
        }
    }

    int decoded() const { return decoded_; }
    int refused() const { return refused_; }

private:
    CodecPtr decoder_;
    FramePtr frame_;
    int decoded_ = 0, refused_ = 0;
};

// Whether the container states a length for its sound.
bool promisesSound(const AVFormatContext& format, const AVStream& stream) {
    return (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) ||
           (format.duration != AV_NOPTS_VALUE && format.duration > 0);
}

// What a stream that ran out is: damaged when something came or was promised, else empty, as the loader
// tells it.
[[noreturn]] void ranOut(const AVFormatContext& format, const AVStream& stream, const Trial& trial) {
    if (trial.refused() > 0 || promisesSound(format, stream)) throw EngineError::unreadableFile();
    throw EngineError::emptyRecording();
}

} // namespace

void check(const fs::path& file) {
    quietMediaLibraries();
    const bool video = isVideoName(file.filename().string());
    MediaInputPtr format = openMediaInput(file);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) throw EngineError::unreadableFile();
    const int index = soundStream(*format, video);
    Trial trial(*format, index);
    PacketPtr packet = makePacket();
    for (int read = 0; read < checkPackets && trial.decoded() == 0;) {
        const int status = av_read_frame(format.get(), packet.get());
        if (status < 0) {
            trial.send(nullptr);
            if (trial.decoded() > 0) return;
            ranOut(*format, *format->streams[index], trial);
        }
        if (packet->stream_index == index) {
            ++read;
            trial.send(packet.get());
        }
        av_packet_unref(packet.get());
    }
    if (trial.decoded() == 0) throw EngineError::unreadableFile();
}

namespace {

constexpr int ioBufferBytes = 64 * 1024;

// Whether a stream begins as one whose header may be long: a box an MP4 or QuickTime file begins with (its
// index may follow the sound), an ID3 tag or FLAC's metadata (either may hold a large picture).
bool mayHaveLongHeader(std::string_view start) {
    if (start.starts_with("ID3") || start.starts_with("fLaC")) return true;
    if (start.size() < 8) return false;
    const std::string_view type = start.substr(4, 4);
    for (const std::string_view box :
         {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "styp", "moof"})
        if (type == box) return true;
    return false;
}

// Standard input on its way into the copy: every byte FFmpeg reads is first written to the copy, so the copy
// is the stream exactly, whatever FFmpeg makes of it.
struct Feed {
    int input = 0, output = 1;
    std::stop_token stop;
    const CopyBounds* bounds = nullptr;
    std::int64_t copied = 0;
    std::int64_t roomAsked = 0;
    std::optional<std::int64_t>
        soundMoved;      // bytes copied when the sound's time last moved on; unset: unwatched
    bool opening = true; // FFmpeg is still reading the container's header
    std::optional<std::int64_t>
        judging;       // bytes copied when the header was in, until the head's sound is judged
    std::string start; // the first bytes, to tell an MP4 or QuickTime stream by
    bool ended = false;
    std::exception_ptr failure; // what stopped the copy inside FFmpeg's read, thrown again outside it

    // The next bytes of the input, written to the copy; 0 at its end.
    int pull(std::uint8_t* buffer, int size) {
        for (;;) {
            checkCancelled(stop);
            // A pipe may stay silent for as long as its writer likes; a stop must not wait for it.
            pollfd ready{input, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 50);
            if (polled < 0 && errno != EINTR) throw SaveError(bounds->shown, errno);
            if (polled <= 0) continue;
            const ssize_t n = ::read(input, buffer, static_cast<std::size_t>(size));
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                throw SaveError(bounds->shown, errno);
            }
            if (n == 0) {
                ended = true;
                return 0;
            }
            for (ssize_t at = 0; at < n;) {
                const ssize_t written = ::write(output, buffer + at, static_cast<std::size_t>(n - at));
                if (written < 0) {
                    if (errno == EINTR) continue;
                    throw SaveError(bounds->shown, errno);
                }
                at += written;
            }
            if (start.size() < 8)
                start.append(reinterpret_cast<const char*>(buffer),
                             std::min(8 - start.size(), static_cast<std::size_t>(n)));
            copied += n;
            // A header that runs past the head is no recording's, but for those that may hold that much.
            if (opening && copied > headBytes && !mayHaveLongHeader(start))
                throw EngineError::unreadableFile(EngineError::noSoundReason);
            // Nor does a demuxer that reads on and on without handing out sound to judge.
            if (judging && copied - *judging > judgedWithin)
                throw EngineError::unreadableFile(EngineError::noSoundReason);
            if (copied - roomAsked >= roomStep) {
                roomAsked = copied;
                if (bounds->room) bounds->room(copied);
            }
            if (soundMoved && copied - *soundMoved > strayBytes) throw EngineError::unreadableFile();
            return static_cast<int>(n);
        }
    }
};

int readFeed(void* opaque, std::uint8_t* buffer, int size) {
    auto& feed = *static_cast<Feed*>(opaque);
    if (feed.failure) return AVERROR_EXIT;
    try {
        const int n = feed.pull(buffer, size);
        return n > 0 ? n : AVERROR_EOF;
    } catch (...) {
        feed.failure = std::current_exception();
        return AVERROR_EXIT;
    }
}

struct IoFreer {
    void operator()(AVIOContext* io) const {
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// The input opened on the feed; FFmpeg frees the context itself when opening fails.
struct StreamInput {
    AVFormatContext* context = nullptr;
    ~StreamInput() { avformat_close_input(&context); }
};

// Sound past the limit, in 48 kHz samples as the loader counts them.
bool pastLimit(double seconds, const AudioFileLoader::LengthLimit& limit) {
    return std::isfinite(seconds) &&
           seconds * AudioFileLoader::sampleRate > static_cast<double>(limit.samples);
}

void refuseLength(const AudioFileLoader::LengthLimit& limit) {
    if (limit.refuse) limit.refuse();
    throw EngineError::unreadableFile();
}

} // namespace

void copy(int input, int output, const std::string& name, std::stop_token stop, const CopyBounds& bounds) {
    quietMediaLibraries();
    Feed feed;
    feed.input = input;
    feed.output = output;
    feed.stop = stop;
    feed.bounds = &bounds;
    const auto rethrow = [&] {
        if (feed.failure) std::rethrow_exception(feed.failure);
    };
    // The rest of the input, copied as it stands.
    const auto copyRest = [&] {
        std::vector<std::uint8_t> buffer(1 << 20);
        while (feed.pull(buffer.data(), static_cast<int>(buffer.size())) > 0) {
        }
    };

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferBytes));
    if (!buffer) throw std::bad_alloc();
    std::unique_ptr<AVIOContext, IoFreer> io(
        avio_alloc_context(buffer, ioBufferBytes, 0, &feed, readFeed, nullptr, nullptr));
    if (!io) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    StreamInput in;
    in.context = avformat_alloc_context();
    if (!in.context) throw std::bad_alloc();
    in.context->pb = io.get();
    in.context->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", allowedMediaFormats, 0);
    const int opened = avformat_open_input(&in.context, name.c_str(), nullptr, &options);
    av_dict_free(&options);
    feed.opening = false;
    feed.judging = feed.copied;
    rethrow();
    // FFmpeg found no recording in the first bytes (or the whole stream, when it was shorter): the rest is
    // not read.
    if (opened < 0) throw EngineError::unreadableFile(EngineError::noSoundReason);
    AVFormatContext& format = *in.context;
    // MP4 and QuickTime may keep their index after the sound; their packets then cannot be read as they come.
    const bool indexMayTrail = av_match_list(format.iformat->name, "mov,mp4,m4a", ',') > 0;
    const bool video = isVideoName(name);

    const auto followed = [&]() -> bool {
        if (avformat_find_stream_info(&format, nullptr) < 0) {
            rethrow();
            if (indexMayTrail) return false;
            throw EngineError::unreadableFile(EngineError::noSoundReason);
        }
        const int index = soundStream(format, video);
        AVStream& stream = *format.streams[index];
        // A stream's header may state any length (a writer that cannot go back states the most): only the
        // time of the sound that comes counts.
        std::optional<Trial> trial(std::in_place, format, index);
        int tried = 0;
        PacketPtr packet = makePacket();
        double seconds = 0;
        for (;;) {
            const int status = av_read_frame(&format, packet.get());
            rethrow();
            if (status < 0) break;
            if (packet->stream_index == index) {
                const std::int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                if (time != AV_NOPTS_VALUE) {
                    const double end =
                        static_cast<double>(time + std::max<std::int64_t>(packet->duration, 0)) *
                        av_q2d(stream.time_base);
                    if (std::isfinite(end) && end > seconds) {
                        seconds = end;
                        if (feed.soundMoved) feed.soundMoved = feed.copied;
                    }
                }
                if (pastLimit(seconds, bounds.length)) refuseLength(bounds.length);
                if (trial) {
                    trial->send(packet.get());
                    ++tried;
                }
            }
            av_packet_unref(packet.get());
            // Once the head is in, its sound must have decoded; from then on only its time is followed.
            if (trial && feed.copied >= headBytes &&
                (tried >= headPackets || feed.copied - *feed.judging >= judgedWithin / 2)) {
                // Mostly refused is no sound either (random bytes under an MP3's name decode now and then).
                if (trial->decoded() == 0 || trial->refused() > trial->decoded())
                    throw EngineError::unreadableFile(EngineError::noSoundReason);
                trial.reset();
                feed.judging.reset();
                feed.soundMoved = feed.copied;
            }
        }
        if (trial) {
            // The whole of a short stream is in the copy: reading it tells what it is.
            if (feed.ended) return true;
            trial->send(nullptr);
            if (trial->decoded() == 0) {
                if (indexMayTrail && trial->refused() == 0) return false;
                throw EngineError::unreadableFile(EngineError::noSoundReason);
            }
        }
        // What follows the end the demuxer found may not run on.
        feed.judging.reset();
        feed.soundMoved = feed.copied;
        return true;
    };
    if (!followed()) {
        // Left to the check of the whole copy; only the room on the disk bounds it meanwhile.
        feed.judging.reset();
        feed.soundMoved.reset();
    }
    if (!feed.ended) copyRest();
}

} // namespace oskel::SoundCheck
