#include "Media/VideoExporter.hpp"

#include "Media/AtomicFile.hpp"
#include "Media/FreeMemory.hpp"
#include "Media/MediaInput.hpp"
#include "Media/SubtitleSamples.hpp"
#include "Transcript/CutList.hpp"
#include "Values/EngineError.hpp"
#include "Values/Uuid.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace oskel::VideoExporter {

namespace fs = std::filesystem;

namespace {

constexpr const char* cannotReadPicture = "Vantor couldn't read the picture of that video.";
constexpr const char* cannotPrepareSound = "Vantor couldn't prepare the cleaned sound.";
constexpr const char* cannotPrepareCaptions = "Vantor couldn't prepare the captions.";
constexpr const char* cannotCreateVideo = "Vantor couldn't create the video file.";
constexpr const char* cannotFinishVideo = "Vantor couldn't finish saving the video.";
constexpr const char* cannotShorten = "Vantor couldn't prepare the shortened video.";

struct OutputDeleter {
    void operator()(AVFormatContext* c) const {
        if (c->pb && !(c->flags & AVFMT_FLAG_CUSTOM_IO)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputDeleter>;

// The system's error behind an FFmpeg code, or 0 when it is none (or only a generic one).
int systemError(int code) {
    int error = AVUNERROR(code);
    return error > 0 && error < 4096 && error != EINVAL ? error : 0;
}

// A coder that fails: out of memory, or the step's sentence. FFmpeg also says ENOMEM for an absurd size a
// damaged file claims: that is memory's fault only when memory is short.
[[noreturn]] void codingFailed(int code, const char* sentence) {
    if (AVUNERROR(code) == ENOMEM && FreeMemory::isShort()) throw std::bad_alloc();
    throw EngineError::couldNotExport(sentence);
}

// An allocation sized by the source (its side data, its codec's extra data, its picture's size) that fails:
// a damaged file claims absurd sizes, so it is memory's fault only when memory is short.
[[noreturn]] void allocationFailed(const char* sentence) {
    if (FreeMemory::isShort()) throw std::bad_alloc();
    throw EngineError::couldNotExport(sentence);
}

// A write that fails: the system's reason under the name the user chose, or the step's sentence.
[[noreturn]] void writeFailed(int error, const fs::path& shownAs, const char* sentence) {
    if (error == ENOMEM && FreeMemory::isShort()) throw std::bad_alloc();
    if (error == ENOMEM) throw EngineError::couldNotExport(sentence);
    if (error > 0) throw SaveError(shownAs, error);
    throw EngineError::couldNotExport(sentence);
}

std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

double seconds(std::int64_t t, AVRational base) {
    return static_cast<double>(t) * av_q2d(base);
}

struct Source {
    MediaInputPtr format;
    AVStream* picture = nullptr;
    std::optional<double> duration;   // when the container knows it
    std::optional<double> pictureEnd; // the picture track's own end, else the container's
    std::size_t picturePackets = 0;   // read so far
};

Source openSource(const fs::path& url) {
    quietMediaLibraries();
    Source source;
    source.format = openMediaInput(url);
    AVFormatContext* raw = source.format.get();
    if (avformat_find_stream_info(raw, nullptr) < 0) throw EngineError::unreadableFile();
    // Only the first picture track is read.
    const int pictureIndex = keepFirstStream(*raw, StreamKind::picture);
    if (pictureIndex < 0) throw EngineError::noVideoTrack();
    source.picture = raw->streams[pictureIndex];
    if (raw->duration != AV_NOPTS_VALUE && raw->duration >= 0)
        source.duration = static_cast<double>(raw->duration) / AV_TIME_BASE;
    // A sound track starting late stretches the container's duration; the picture's own end does not move.
    const AVStream* picture = source.picture;
    if (picture->duration != AV_NOPTS_VALUE && picture->duration >= 0) {
        std::int64_t start = picture->start_time != AV_NOPTS_VALUE ? picture->start_time : 0;
        source.pictureEnd = seconds(start + picture->duration, picture->time_base);
    } else {
        source.pictureEnd = source.duration;
    }
    return source;
}

// The next packet of the picture; false at its end. A picture that cannot be read to its end is an error,
// not a shorter movie: a read error, a packet the demuxer marks as damaged, or an end of file before every
// packet the container's index lists (a truncated file ends that way).
bool nextPicturePacket(Source& source, AVPacket* packet) {
    for (;;) {
        int r = av_read_frame(source.format.get(), packet);
        if (r == AVERROR_EOF) {
            int listed = avformat_index_get_entries_count(source.picture);
            if (listed > 0 && static_cast<std::size_t>(listed) > source.picturePackets)
                throw EngineError::couldNotExport(cannotReadPicture);
            return false;
        }
        if (r < 0) throw EngineError::couldNotExport(cannotReadPicture);
        if (packet->stream_index != source.picture->index) {
            av_packet_unref(packet);
            continue;
        }
        if (packet->flags & AV_PKT_FLAG_CORRUPT) throw EngineError::couldNotExport(cannotReadPicture);
        ++source.picturePackets;
        return true;
    }
}

void copyStreamSideData(const AVStream* from, AVStream* to, bool displayMatrixOnly) {
    for (int i = 0; i < from->nb_side_data; ++i) {
        const AVPacketSideData& data = from->side_data[i];
        if (displayMatrixOnly && data.type != AV_PKT_DATA_DISPLAYMATRIX) continue;
        std::uint8_t* copy = av_stream_new_side_data(to, data.type, data.size);
        if (!copy) allocationFailed(cannotCreateVideo);
        std::memcpy(copy, data.data, data.size);
    }
}

// Removes a file when it goes out of scope, unless released.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const fs::path& path() const { return path_; }
    fs::path release() { return std::exchange(path_, {}); }

private:
    fs::path path_;
};

// The movie's bytes on their way to the user's file: FFmpeg writes through this into a PendingFile, and the
// system's error of a failed write is kept for the message.
class MovieFile {
public:
    explicit MovieFile(const fs::path& to) : file_(to, TemporaryName::noneUntilCommit) {
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        if (!buffer) throw std::bad_alloc();
        io_ = avio_alloc_context(buffer, bufferSize, 1, this, nullptr, &MovieFile::write, &MovieFile::seek);
        if (!io_) {
            av_free(buffer);
            throw std::bad_alloc();
        }
    }
    ~MovieFile() {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    MovieFile(const MovieFile&) = delete;
    MovieFile& operator=(const MovieFile&) = delete;

    AVIOContext* io() const { return io_; }
    const fs::path& target() const { return file_.target(); }

    [[noreturn]] void failed(int code, const char* sentence) const {
        writeFailed(error_ ? error_ : systemError(code), file_.target(), sentence);
    }

    void commit() {
        avio_flush(io_);
        if (error_ || io_->error < 0) failed(io_->error, cannotFinishVideo);
        file_.commit();
    }

private:
    static constexpr int bufferSize = 1 << 16;

    static int write(void* opaque, std::uint8_t* data, int size) {
        auto* self = static_cast<MovieFile*>(opaque);
        for (int done = 0; done < size;) {
            ssize_t n = ::write(self->file_.fd(), data + done, static_cast<std::size_t>(size - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                self->error_ = errno;
                return AVERROR(errno);
            }
            done += static_cast<int>(n);
        }
        return size;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<MovieFile*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(self->file_.fd(), &st) == 0 ? st.st_size : AVERROR(errno);
        }
        off_t at = ::lseek(self->file_.fd(), offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }

    PendingFile file_;
    AVIOContext* io_ = nullptr;
    int error_ = 0;
};

// The sound encoder: n zero samples, then the cleaned sound, in frames of the encoder's size.
class SoundTrack {
public:
    SoundTrack(AVFormatContext* output, const MovieFile& movie, std::span<const float> cleaned,
               std::size_t silence, std::stop_token stop)
        : output_(output), movie_(movie), cleaned_(cleaned), silence_(silence),
          total_(silence + cleaned.size()), stop_(std::move(stop)) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) throw EngineError::couldNotExport(cannotPrepareSound);
        encoder_.reset(avcodec_alloc_context3(codec));
        if (!encoder_) throw std::bad_alloc();
        encoder_->sample_rate = sampleRate;
        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&encoder_->ch_layout, 1);
        encoder_->bit_rate = soundBitRate;
        encoder_->time_base = AVRational{1, sampleRate};
        if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(encoder_.get(), codec, nullptr) < 0)
            throw EngineError::couldNotExport(cannotPrepareSound);
        stream_ = avformat_new_stream(output, nullptr);
        if (!stream_) throw std::bad_alloc();
        // The encoder's priming (initial_padding) goes with it: the muxer writes it as the edit list's start,
        // and the last packet's duration ends the track at the last real sample.
        if (avcodec_parameters_from_context(stream_->codecpar, encoder_.get()) < 0) throw std::bad_alloc();
        stream_->time_base = encoder_->time_base;
        frame_ = makeFrame();
        packet_ = makePacket();
    }

    // Encodes and writes every frame that starts before `time` seconds.
    void writeUntil(double time) {
        while (position_ < total_ && static_cast<double>(position_) < time * sampleRate)
            writeFrame();
    }

    void finish() {
        while (position_ < total_)
            writeFrame();
        if (int r = avcodec_send_frame(encoder_.get(), nullptr); r < 0) codingFailed(r, cannotPrepareSound);
        drain();
    }

private:
    void writeFrame() {
        checkCancelled(stop_);
        std::size_t count =
            std::min<std::size_t>(static_cast<std::size_t>(encoder_->frame_size), total_ - position_);
        av_frame_unref(frame_.get());
        frame_->nb_samples = static_cast<int>(count);
        frame_->format = encoder_->sample_fmt;
        frame_->sample_rate = sampleRate;
        if (av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0) throw std::bad_alloc();
        if (av_frame_get_buffer(frame_.get(), 0) < 0) throw std::bad_alloc();
        auto* out = reinterpret_cast<float*>(frame_->data[0]);
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t at = position_ + i;
            out[i] = at < silence_ ? 0.0f : cleaned_[at - silence_];
        }
        frame_->pts = static_cast<std::int64_t>(position_);
        position_ += count;
        if (int r = avcodec_send_frame(encoder_.get(), frame_.get()); r < 0)
            codingFailed(r, cannotPrepareSound);
        drain();
    }

    void drain() {
        for (;;) {
            int r = avcodec_receive_packet(encoder_.get(), packet_.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) codingFailed(r, cannotPrepareSound);
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            if (int w = av_interleaved_write_frame(output_, packet_.get()); w < 0)
                movie_.failed(w, cannotFinishVideo);
        }
    }

    AVFormatContext* output_;
    const MovieFile& movie_;
    std::span<const float> cleaned_;
    std::size_t silence_;
    std::size_t total_;
    std::stop_token stop_;
    std::size_t position_ = 0;
    CodecPtr encoder_;
    AVStream* stream_ = nullptr;
    FramePtr frame_;
    PacketPtr packet_;
};

struct CaptionJob {
    AVStream* stream = nullptr;
    std::unique_ptr<SampleQueue> queue;
};

// Writes every caption sample straight away, all tracks merged by start time. The muxer wedges an empty
// sample into a timed-text track whenever a packet of any track arrives whose time lies past that track's end
// (comparing across time bases), so the captions must be complete before the first picture or sound packet;
// merging keeps each caption track covered up to the start of the sample being written.
void writeCaptions(AVFormatContext* output, std::vector<CaptionJob>& jobs, const MovieFile& movie) {
    PacketPtr packet = makePacket();
    for (;;) {
        CaptionJob* earliest = nullptr;
        double earliestStart = 0;
        for (auto& job : jobs) {
            auto start = job.queue->peekStart();
            if (start && (!earliest || *start < earliestStart)) {
                earliest = &job;
                earliestStart = *start;
            }
        }
        if (!earliest) return;
        auto sample = earliest->queue->next();
        if (av_new_packet(packet.get(), static_cast<int>(sample->bytes.size())) < 0) throw std::bad_alloc();
        std::memcpy(packet->data, sample->bytes.data(), sample->bytes.size());
        AVRational tick{1, SubtitleSamples::timescale};
        packet->pts = packet->dts = av_rescale_q(sample->startTick(), tick, earliest->stream->time_base);
        packet->duration = av_rescale_q(sample->durationTicks(), tick, earliest->stream->time_base);
        packet->flags |= AV_PKT_FLAG_KEY;
        packet->stream_index = earliest->stream->index;
        if (int w = av_write_frame(output, packet.get()); w < 0) movie.failed(w, cannotFinishVideo);
        av_packet_unref(packet.get());
    }
}

// Whether the container takes the picture as stored. FFmpeg's QuickTime writer lists VP9 and AV1 but writes
// them only in MP4, failing at the header; they are refused here, before anything is written.
bool holdsPicture(const AVOutputFormat* container, AVCodecID codec, bool quickTime) {
    if (quickTime && (codec == AV_CODEC_ID_VP9 || codec == AV_CODEC_ID_AV1)) return false;
    return avformat_query_codec(container, codec, FF_COMPLIANCE_NORMAL) == 1;
}

// What to say when the chosen container cannot hold the picture: the other container when it can.
std::string unsupportedContainer(const fs::path& to, bool quickTime, AVCodecID codec) {
    std::string extension = to.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const AVOutputFormat* other = av_guess_format(quickTime ? "mp4" : "mov", nullptr, nullptr);
    if (other && holdsPicture(other, codec, !quickTime))
        return "That kind of video can't be saved as ." + extension + ". Try saving it as a ." +
               (quickTime ? "mp4" : "mov") + " file.";
    return "That video's picture is in a format Vantor can't save in a video file.";
}

void writeMovie(Source& source, std::span<const float> cleaned, double audioStartOffset, MovieFile& movie,
                const std::vector<CaptionTrack>& captions, const Progress& progress,
                const std::stop_token& stop) {
    const fs::path& to = movie.target();
    AVStream* picture = source.picture;
    double total =
        std::max(source.duration && std::isfinite(*source.duration) ? *source.duration : 0.001, 0.001);

    bool quickTime = lowercased(to.extension().string()) == ".mov";
    const AVOutputFormat* container = av_guess_format(quickTime ? "mov" : "mp4", nullptr, nullptr);
    if (!container) throw EngineError::couldNotExport(cannotCreateVideo);
    // Ask the container before writing anything, rather than failing partway.
    if (!holdsPicture(container, picture->codecpar->codec_id, quickTime) ||
        avformat_query_codec(container, AV_CODEC_ID_AAC, FF_COMPLIANCE_NORMAL) != 1)
        throw EngineError::couldNotExport(unsupportedContainer(to, quickTime, picture->codecpar->codec_id));

    AVFormatContext* rawOutput = nullptr;
    if (avformat_alloc_output_context2(&rawOutput, container, nullptr, nullptr) < 0 || !rawOutput)
        throw EngineError::couldNotExport(cannotCreateVideo);
    OutputPtr output(rawOutput);
    rawOutput->flags |= AVFMT_FLAG_CUSTOM_IO;
    rawOutput->pb = movie.io();

    AVStream* pictureOut = avformat_new_stream(rawOutput, nullptr);
    if (!pictureOut) throw std::bad_alloc();
    if (avcodec_parameters_copy(pictureOut->codecpar, picture->codecpar) < 0)
        allocationFailed(cannotCreateVideo);
    // Keep the source's sample entry name ('hvc1', 'avc1'...) when this container knows it.
    unsigned tag = picture->codecpar->codec_tag;
    if (!tag || !container->codec_tag ||
        av_codec_get_id(container->codec_tag, tag) != picture->codecpar->codec_id)
        pictureOut->codecpar->codec_tag = 0;
    pictureOut->time_base = picture->time_base;
    pictureOut->avg_frame_rate = picture->avg_frame_rate;
    pictureOut->r_frame_rate = picture->r_frame_rate;
    pictureOut->sample_aspect_ratio = picture->sample_aspect_ratio;
    copyStreamSideData(picture, pictureOut, false); // the rotation among them

    SoundTrack sound(rawOutput, movie, cleaned, leadingSilence(audioStartOffset), stop);

    std::vector<CaptionJob> jobs;
    for (const auto& track : captions) {
        if (track.cues.empty()) continue;
        if (avformat_query_codec(container, AV_CODEC_ID_MOV_TEXT, FF_COMPLIANCE_NORMAL) != 1) continue;
        auto description = SubtitleSamples::formatDescription();
        AVStream* st = avformat_new_stream(rawOutput, nullptr);
        if (!st) throw EngineError::couldNotExport(cannotPrepareCaptions);
        st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        st->codecpar->codec_id = AV_CODEC_ID_MOV_TEXT;
        // 'tx3g' in both containers: a QuickTime movie would otherwise label the track QuickTime Text
        // ('text' handler and sample entry) instead of a subtitle track.
        st->codecpar->codec_tag = MKTAG('t', 'x', '3', 'g');
        st->codecpar->extradata =
            static_cast<std::uint8_t*>(av_mallocz(description.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!st->codecpar->extradata) throw std::bad_alloc();
        std::memcpy(st->codecpar->extradata, description.data(), description.size());
        st->codecpar->extradata_size = static_cast<int>(description.size());
        st->time_base = AVRational{1, SubtitleSamples::timescale};
        auto code = quickTime ? SubtitleSamples::quickTimeLanguageCode(track.languageTag)
                              : SubtitleSamples::isoLanguageCode(track.languageTag);
        if (code) av_dict_set(&st->metadata, "language", code->c_str(), 0);
        auto samples = SubtitleSamples::samples(track.cues, audioStartOffset, total);
        jobs.push_back({st, std::make_unique<SampleQueue>(std::move(samples))});
    }

    if (int r = avformat_write_header(rawOutput, nullptr); r < 0) movie.failed(r, cannotCreateVideo);

    writeCaptions(rawOutput, jobs, movie);
    // Picture packets pass through as stored; the sound is encoded alongside, in time order.
    PacketPtr packet = makePacket();
    double reported = -1;
    while (nextPicturePacket(source, packet.get())) {
        checkCancelled(stop);
        std::int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        if (order != AV_NOPTS_VALUE) sound.writeUntil(seconds(order, picture->time_base));
        std::int64_t shown = packet->pts;
        av_packet_rescale_ts(packet.get(), picture->time_base, pictureOut->time_base);
        packet->stream_index = pictureOut->index;
        packet->pos = -1;
        if (int w = av_interleaved_write_frame(rawOutput, packet.get()); w < 0)
            movie.failed(w, cannotFinishVideo);
        // Samples come in decoding order; the bar only moves forward.
        if (shown != AV_NOPTS_VALUE) {
            double fraction = std::clamp(seconds(shown, picture->time_base) / total, 0.0, 1.0);
            if (fraction > reported) report(progress, reported = fraction);
        }
    }
    // A picture track without one packet would leave a sound-only file: that is no video export.
    if (source.picturePackets == 0) throw EngineError::noVideoTrack();
    sound.finish();

    if (int r = av_write_trailer(rawOutput); r < 0) movie.failed(r, cannotFinishVideo);
    output.reset();
    source.format.reset();
    checkCancelled(stop);
    movie.commit();
    report(progress, 1.0);
}

// The frame rate re-made pictures keep: the source's average, else its base rate, else 30 per second.
AVRational pictureRate(const AVStream* source) {
    for (AVRational rate : {source->avg_frame_rate, source->r_frame_rate})
        if (rate.num > 0 && rate.den > 0 && av_q2d(rate) <= 1000) return av_inv_q(av_inv_q(rate));
    return AVRational{30, 1};
}

// Re-encodes the chosen stretches of a picture onto a new timeline at the source's constant frame rate:
// output frame i shows the source frame visible at the middle of its slot, mapped back through the ranges.
// Pictures become 8-bit 4:2:0 in video range (even sizes), which every player and hardware decoder takes.
class PictureTrimmer {
public:
    PictureTrimmer(AVFormatContext* output, const AVStream* source, std::vector<ClosedRange> ranges,
                   const fs::path& file, const fs::path& shownAs, const Progress& progress)
        : output_(output), source_(source), ranges_(std::move(ranges)), file_(file), shownAs_(shownAs),
          progress_(progress), rate_(pictureRate(source)) {
        double cursor = 0;
        for (const auto& range : ranges_) {
            cursors_.push_back(cursor);
            cursor += range.upper - range.lower;
        }
        // Slots whose middle lies within the kept duration.
        frames_ =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(cursor * av_q2d(rate_) - 0.5)));
        packet_ = makePacket();
    }

    // A decoded frame shown from `start` until `end` (seconds of the source picture).
    void show(AVFrame* frame, double start, double end) {
        while (next_ < ranges_.size() && ranges_[next_].upper <= start)
            ++next_;
        double slot = 1 / av_q2d(rate_);
        for (std::size_t k = next_; k < ranges_.size() && ranges_[k].lower < end; ++k) {
            double from = std::max(start, ranges_[k].lower);
            double to = std::min(end, ranges_[k].upper);
            if (!(from < to)) continue;
            double until = cursors_[k] + to - ranges_[k].lower;
            // Every slot whose middle comes before this piece ends: a slot no earlier frame covered (a source
            // starting late) takes this one too, so the timeline has no holes.
            while (emitted_ < frames_ && (static_cast<double>(emitted_) + 0.5) * slot < until) {
                encode(frame, emitted_++);
                report(progress_, static_cast<double>(emitted_) / static_cast<double>(frames_));
            }
        }
    }

    // Flushes the encoder; false when no frame was kept at all.
    bool finish() {
        if (!encoder_) return false;
        if (int r = avcodec_send_frame(encoder_.get(), nullptr); r < 0) codingFailed(r, cannotShorten);
        drain();
        return true;
    }

private:
    void open(const AVFrame* frame) {
        bool hevc = source_->codecpar->codec_id == AV_CODEC_ID_HEVC;
        const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
        if (!codec) throw EngineError::couldNotExport(cannotShorten);
        int width = frame->width & ~1;
        int height = frame->height & ~1;
        if (width <= 0 || height <= 0) throw EngineError::couldNotExport(cannotShorten);

        AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
        const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(format);
        bool fullRange = frame->color_range == AVCOL_RANGE_JPEG ||
                         (described && std::strncmp(described->name, "yuvj", 4) == 0);
        if (format != AV_PIX_FMT_YUV420P || fullRange || width != frame->width || height != frame->height) {
            // Cropping an odd last row or column rather than scaling keeps every other pixel in place.
            scaler_.reset(sws_getContext(width, height, format, width, height, AV_PIX_FMT_YUV420P,
                                         SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr,
                                         nullptr, nullptr));
            if (!scaler_) throw EngineError::couldNotExport(cannotShorten);
            int space = frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
            const int* matrix = sws_getCoefficients(space);
            sws_setColorspaceDetails(scaler_.get(), matrix, fullRange ? 1 : 0, matrix, 0, 0, 1 << 16,
                                     1 << 16);
            converted_ = makeFrame();
            converted_->format = AV_PIX_FMT_YUV420P;
            converted_->width = width;
            converted_->height = height;
            if (av_frame_get_buffer(converted_.get(), 0) < 0) allocationFailed(cannotShorten);
        }

        encoder_.reset(avcodec_alloc_context3(codec));
        if (!encoder_) throw std::bad_alloc();
        encoder_->width = width;
        encoder_->height = height;
        encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder_->sample_aspect_ratio = frame->sample_aspect_ratio;
        encoder_->color_range = AVCOL_RANGE_MPEG;
        encoder_->color_primaries = frame->color_primaries;
        encoder_->color_trc = frame->color_trc;
        encoder_->colorspace = frame->colorspace;
        encoder_->chroma_sample_location = AVCHROMA_LOC_LEFT;
        encoder_->time_base = av_inv_q(rate_);
        encoder_->framerate = rate_;
        encoder_->thread_count = 0;
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "veryfast", 0);
        av_dict_set(&options, "crf", "18", 0);
        av_dict_set(&options, "profile", hevc ? "main" : "high", 0);
        if (hevc) av_dict_set(&options, "x265-params", "log-level=error", 0);
        int r = avcodec_open2(encoder_.get(), codec, &options);
        av_dict_free(&options);
        if (r < 0) throw EngineError::couldNotExport(cannotShorten);

        stream_ = avformat_new_stream(output_, nullptr);
        if (!stream_) throw std::bad_alloc();
        if (avcodec_parameters_from_context(stream_->codecpar, encoder_.get()) < 0) throw std::bad_alloc();
        if (hevc) stream_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        stream_->time_base = encoder_->time_base;
        stream_->avg_frame_rate = rate_;
        copyStreamSideData(source_, stream_, true);
        if (int w = avio_open(&output_->pb, file_.c_str(), AVIO_FLAG_WRITE); w < 0)
            writeFailed(systemError(w), shownAs_, cannotShorten);
        if (int w = avformat_write_header(output_, nullptr); w < 0)
            writeFailed(systemError(w), shownAs_, cannotShorten);
    }

    void encode(AVFrame* frame, std::int64_t index) {
        if (!encoder_) open(frame);
        AVFrame* input = frame;
        if (scaler_) {
            if (av_frame_make_writable(converted_.get()) < 0) allocationFailed(cannotShorten);
            sws_scale(scaler_.get(), frame->data, frame->linesize, 0, converted_->height, converted_->data,
                      converted_->linesize);
            input = converted_.get();
        }
        std::int64_t saved = input->pts;
        AVPictureType type = input->pict_type;
        input->pts = index;
        input->pict_type = AV_PICTURE_TYPE_NONE; // let the encoder place its own key frames
        int r = avcodec_send_frame(encoder_.get(), input);
        input->pts = saved;
        input->pict_type = type;
        if (r < 0) codingFailed(r, cannotShorten);
        drain();
    }

    void drain() {
        for (;;) {
            int r = avcodec_receive_packet(encoder_.get(), packet_.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) codingFailed(r, cannotShorten);
            packet_->duration = 1; // one slot, so the rate stays constant
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            if (int w = av_interleaved_write_frame(output_, packet_.get()); w < 0) {
                int error = systemError(w);
                writeFailed(error ? error : systemError(output_->pb->error), shownAs_, cannotShorten);
            }
        }
    }

    AVFormatContext* output_;
    const AVStream* source_;
    std::vector<ClosedRange> ranges_;
    std::vector<double> cursors_;
    const fs::path& file_;
    const fs::path& shownAs_;
    const Progress& progress_;
    AVRational rate_;
    std::int64_t frames_ = 0;
    std::int64_t emitted_ = 0;
    std::size_t next_ = 0;
    CodecPtr encoder_;
    ScalerPtr scaler_;
    FramePtr converted_;
    AVStream* stream_ = nullptr;
    PacketPtr packet_;
};

// The shortened picture of an opened source; write failures are shown under `shownAs`.
fs::path trimPicture(Source& source, double audioStartOffset, const std::vector<ClosedRange>& cuts,
                     const fs::path* shownAs, const Progress& progress, const std::stop_token& stop) {
    AVStream* picture = source.picture;
    double duration = source.duration && std::isfinite(*source.duration) ? *source.duration : 0;
    auto ranges = keptPictureRanges(duration, audioStartOffset, CutList::merged(cuts));

    const AVCodec* decoderCodec = avcodec_find_decoder(picture->codecpar->codec_id);
    if (!decoderCodec) throw EngineError::couldNotExport(cannotReadPicture);
    CodecPtr decoder(avcodec_alloc_context3(decoderCodec));
    if (!decoder) throw std::bad_alloc();
    if (avcodec_parameters_to_context(decoder.get(), picture->codecpar) < 0)
        allocationFailed(cannotReadPicture);
    decoder->pkt_timebase = picture->time_base;
    decoder->thread_count = 0;
    if (avcodec_open2(decoder.get(), decoderCodec, nullptr) < 0)
        throw EngineError::couldNotExport(cannotReadPicture);

    TemporaryFile movie(fs::temp_directory_path() / ("vantor-trimmed-" + Uuid::random().string() + ".mov"));
    // The temporary folder is shared: the recording's picture is made the owner's alone before FFmpeg opens
    // it (which keeps the mode of a file that is there). A failure here shows when FFmpeg opens it.
    if (const int fd = ::open(movie.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    const fs::path& name = shownAs ? *shownAs : movie.path();
    AVFormatContext* rawOutput = nullptr;
    if (avformat_alloc_output_context2(&rawOutput, nullptr, "mov", movie.path().c_str()) < 0 || !rawOutput)
        throw EngineError::couldNotExport(cannotShorten);
    OutputPtr output(rawOutput);
    PictureTrimmer trimmer(rawOutput, picture, ranges, movie.path(), name, progress);

    // Each frame is shown until the next one starts; the last for its own duration.
    FramePtr frame = makeFrame();
    FramePtr pending = makeFrame();
    std::optional<double> pendingStart;
    double frameLength = 1 / av_q2d(pictureRate(picture));
    auto receive = [&] {
        for (;;) {
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) throw EngineError::couldNotExport(cannotReadPicture);
            std::int64_t t = frame->best_effort_timestamp;
            if (t == AV_NOPTS_VALUE) t = frame->pts;
            double start = t == AV_NOPTS_VALUE ? (pendingStart ? *pendingStart + frameLength : 0)
                                               : seconds(t, picture->time_base);
            if (pendingStart &&
                !(start > *pendingStart)) { // out of order or repeated: keep the earlier frame
                av_frame_unref(frame.get());
                continue;
            }
            if (pendingStart) trimmer.show(pending.get(), *pendingStart, start);
            if (frame->pkt_duration > 0) frameLength = seconds(frame->pkt_duration, picture->time_base);
            av_frame_unref(pending.get());
            av_frame_move_ref(pending.get(), frame.get());
            pendingStart = start;
        }
    };

    PacketPtr packet = makePacket();
    while (nextPicturePacket(source, packet.get())) {
        checkCancelled(stop);
        int r = avcodec_send_packet(decoder.get(), packet.get());
        if (r < 0 && r != AVERROR_INVALIDDATA) throw EngineError::couldNotExport(cannotReadPicture);
        receive();
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    if (pendingStart) trimmer.show(pending.get(), *pendingStart, *pendingStart + frameLength);
    if (!trimmer.finish()) throw EngineError::couldNotExport(cannotShorten);

    if (int r = av_write_trailer(rawOutput); r < 0) writeFailed(systemError(r), name, cannotShorten);
    if (rawOutput->pb->error < 0) writeFailed(systemError(rawOutput->pb->error), name, cannotShorten);
    if (int r = avio_closep(&rawOutput->pb); r < 0) writeFailed(systemError(r), name, cannotShorten);
    checkCancelled(stop);
    return movie.release();
}

} // namespace

std::size_t leadingSilence(double audioStartOffset) {
    double n = std::round(audioStartOffset * sampleRate); // halves away from zero
    if (!(n >= 1)) return 0;
    return static_cast<std::size_t>(std::min(n, 1e12));
}

bool sameFile(const fs::path& a, const fs::path& b) {
    // Existing files: the file system's own identity, which also catches links and hard links.
    struct stat first {
    }, second{};
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    // Otherwise the same place once links and dot segments are resolved (a name written through a folder
    // that is not there counts as its resolved path, erring towards keeping the original).
    auto resolved = [](const fs::path& p) {
        std::error_code error;
        fs::path canonical = fs::weakly_canonical(p, error);
        return error ? fs::absolute(p, error).lexically_normal() : canonical;
    };
    return resolved(a) == resolved(b);
}

std::vector<ClosedRange> keptPictureRanges(double duration, double audioStartOffset,
                                           const std::vector<ClosedRange>& cuts) {
    std::vector<ClosedRange> ranges;
    auto add = [&](double start, double end) {
        end = std::min(end, duration);
        if (start < end) ranges.push_back({start, end});
    };
    if (audioStartOffset > 0) add(0, std::min(audioStartOffset, duration));
    double offset = std::max(audioStartOffset, 0.0);
    for (const auto& kept : CutList::kept(std::max(duration - audioStartOffset, 0.0), cuts))
        add(kept.lower + offset, kept.upper + offset);
    return ranges;
}

fs::path trimmedPicture(const fs::path& videoURL, double audioStartOffset,
                        const std::vector<ClosedRange>& cuts, const Progress& progress,
                        std::stop_token stop) {
    Source source = openSource(videoURL);
    return trimPicture(source, audioStartOffset, cuts, nullptr, progress, stop);
}

void exportVideo(const fs::path& videoURL, std::span<const float> cleaned, double audioStartOffset,
                 const fs::path& to, const std::vector<CaptionTrack>& captions,
                 const std::vector<ClosedRange>& cuts, const Progress& progress, std::stop_token stop) {
    if (sameFile(videoURL, to)) throw EngineError::wouldOverwriteOriginal();
    checkCancelled(stop);
    Source source = openSource(videoURL);
    // A sound that would start past the picture (or never) cannot be placed; refused before any writing.
    if (!std::isfinite(audioStartOffset) || (source.pictureEnd && audioStartOffset > *source.pictureEnd))
        throw EngineError::couldNotExport(cannotPrepareSound);
    MovieFile movie(to); // refuses a directory or a missing folder before the work starts
    auto merged = CutList::merged(cuts);
    if (merged.empty()) {
        writeMovie(source, cleaned, audioStartOffset, movie, captions, progress, stop);
        return;
    }
    TemporaryFile shortened(trimPicture(
        source, audioStartOffset, merged, &to, [&](double p) { report(progress, 0.6 * p); }, stop));
    source = openSource(shortened.path());
    writeMovie(
        source, cleaned, audioStartOffset, movie, captions,
        [&](double p) { report(progress, 0.6 + 0.4 * p); }, stop);
}

} // namespace oskel::VideoExporter
