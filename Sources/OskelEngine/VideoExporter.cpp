/*
 * Saves a video with cleaned sound and optional captions. writeMovie copies the picture packets
 * unchanged, encodes the cleaned samples as AAC and interleaves them by time, and writes all
 * caption samples before any picture or sound. It writes to a hidden file beside the destination,
 * then syncs it and renames it into place. When cuts are given, trimmedPicture first decodes the
 * picture and re-encodes only the kept stretches into a temporary .mov through PictureTrimmer, and
 * writeMovie then reads that file. Progress is split 60/40 between the two passes. Library errors
 * pass through fail, which turns them into a file-system error, bad_alloc or a per-step sentence.
 */
#include "VideoExporter.hpp"

#include "CutList.hpp"
#include "EngineError.hpp"
#include "MediaInput.hpp"
#include "SubtitleSamples.hpp"
#include "Uuid.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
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
#include <system_error>
#include <unistd.h>

namespace oskel::VideoExporter {

namespace fs = std::filesystem;

namespace {

// Each constant is the user-facing sentence passed to EngineError::couldNotExport for the step
// that failed.
constexpr const char* cannotReadPicture = "Vantor couldn't read the picture of that video.";
constexpr const char* cannotPrepareSound = "Vantor couldn't prepare the cleaned sound.";
constexpr const char* cannotPrepareCaptions = "Vantor couldn't prepare the captions.";
constexpr const char* cannotCreateVideo = "Vantor couldn't create the video file.";
constexpr const char* cannotFinishVideo = "Vantor couldn't finish saving the video.";
constexpr const char* cannotShorten = "Vantor couldn't prepare the shortened video.";

// Logging is lowered to errors once per process, however many exports run. call_once runs the
// setter exactly once even if several threads arrive first at the same time.
void quietLibraries() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

struct InputDeleter {
    // avformat_close_input takes a pointer to the pointer, so the copy c is what gets closed and
    // nulled.
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputDeleter {
    void operator()(AVFormatContext* c) const {
        // pb exists only after avio_open, and avformat_free_context does not close it, so it is
        // closed here first.
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A null allocation becomes bad_alloc, so callers never check for null.
PacketPtr makePacket() {
    PacketPtr p(av_packet_alloc());
    if (!p) throw std::bad_alloc();
    return p;
}

FramePtr makeFrame() {
    FramePtr f(av_frame_alloc());
    if (!f) throw std::bad_alloc();
    return f;
}

// A failure of the file system comes through as its own error; any other failure as the step's sentence.
[[noreturn]] void fail(int code, const char* what, const fs::path& path, const char* sentence) {
    // AVUNERROR turns a negative library code back into a positive errno. For example,
    // AVERROR(ENOSPC) becomes a filesystem_error carrying ENOSPC. The library's own tags, such as
    // AVERROR_EOF, fall outside 1..4095 and become the step's sentence, as EINVAL does.
    int error = AVUNERROR(code);
    if (error > 0 && error < 4096 && error != EINVAL && error != ENOMEM)
        throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
    if (error == ENOMEM) throw std::bad_alloc();
    throw EngineError::couldNotExport(sentence);
}

// Only ASCII letters change, and the current locale plays no part.
std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// For example, t = 3003 in base 1/30000 gives 0.1001 s.
double seconds(std::int64_t t, AVRational base) {
    return static_cast<double>(t) * av_q2d(base);
}

struct Source {
    InputPtr format;
    AVStream* picture = nullptr;
    std::optional<double> duration; // when the container knows it
};

// The opened input is handed to Source before stream probing, so a throw from here on closes it
// through InputDeleter.
Source openSource(const fs::path& url) {
    quietLibraries();
    AVFormatContext* raw = nullptr;
    raw = openMediaInput(url).release();
    Source source;
    source.format.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) throw EngineError::unreadableFile();
    // Attached pictures, such as cover art, are video streams too, but they are excluded.
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        AVStream* st = raw->streams[i];
        bool picture = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                       !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
        if (picture && !source.picture)
            source.picture = st;
        else
            st->discard = AVDISCARD_ALL; // only the first picture track is read
    }
    if (!source.picture) throw EngineError::noVideoTrack();
    // The container's duration is in AV_TIME_BASE units, so 12500000 gives 12.5 s. A missing or
    // negative duration leaves the optional empty.
    if (raw->duration != AV_NOPTS_VALUE && raw->duration >= 0)
        source.duration = static_cast<double>(raw->duration) / AV_TIME_BASE;
    return source;
}

// With displayMatrixOnly, only the display matrix (rotation) is carried over. Otherwise every
// entry is copied byte for byte.
void copyStreamSideData(const AVStream* from, AVStream* to, bool displayMatrixOnly) {
    for (int i = 0; i < from->nb_side_data; ++i) {
        const AVPacketSideData& data = from->side_data[i];
        if (displayMatrixOnly && data.type != AV_PKT_DATA_DISPLAYMATRIX) continue;
        std::uint8_t* copy = av_stream_new_side_data(to, data.type, data.size);
        if (!copy) throw std::bad_alloc();
        std::memcpy(copy, data.data, data.size);
    }
}

void syncFile(const fs::path& path) {
    // The data is flushed to disk before the rename makes it visible under the destination name.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    int result = ::fsync(fd);
    // errno is saved before close can overwrite it.
    int error = errno;
    ::close(fd);
    if (result != 0)
        throw fs::filesystem_error("fsync", path, std::error_code(error, std::generic_category()));
}

// Removes a file when it goes out of scope, unless released.
class TemporaryFile {
public:
    // release() empties path_, so the destructor then leaves the file alone and the caller owns
    // it.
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

// The sound encoder: n zero samples, then the cleaned sound, in frames of the encoder's size.
class SoundTrack {
public:
    // cleaned is a span and is not copied, so the caller's buffer must outlive the track. For
    // example, silence 24000 and 96000 cleaned samples give total_ 120000.
    SoundTrack(AVFormatContext* output, std::span<const float> cleaned, std::size_t silence)
        : output_(output), cleaned_(cleaned), silence_(silence), total_(silence + cleaned.size()) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) throw EngineError::couldNotExport(cannotPrepareSound);
        encoder_.reset(avcodec_alloc_context3(codec));
        if (!encoder_) throw std::bad_alloc();
        // The encoder is set up for mono float planar at sampleRate, and soundBitRate sets its bit
        // rate.
        encoder_->sample_rate = sampleRate;
        encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&encoder_->ch_layout, 1);
        encoder_->bit_rate = soundBitRate;
        encoder_->time_base = AVRational{1, sampleRate};
        // Containers that want codec setup in their header need the encoder to produce a global
        // header.
        if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(encoder_.get(), codec, nullptr) < 0)
            throw EngineError::couldNotExport(cannotPrepareSound);
        // The stream is added after avcodec_open2, so the parameters copied from the context
        // include the encoder's extradata.
        stream_ = avformat_new_stream(output, nullptr);
        if (!stream_) throw std::bad_alloc();
        if (avcodec_parameters_from_context(stream_->codecpar, encoder_.get()) < 0) throw std::bad_alloc();
        // The muxer may change the stream time base when it writes the header, which is why drain
        // rescales every packet.
        stream_->time_base = encoder_->time_base;
        frame_ = makeFrame();
        packet_ = makePacket();
    }

    // Encodes and writes every frame that starts before `time` seconds.
    void writeUntil(double time, const fs::path& file) {
        // The loop compares sample positions with time × sampleRate. At a rate of 48000 with
        // 1024-sample frames, time 1.0 writes frames until position reaches 48128, so the sound
        // leads the picture by less than one frame.
        while (position_ < total_ && static_cast<double>(position_) < time * sampleRate)
            writeFrame(file);
    }

    void finish(const fs::path& file) {
        while (position_ < total_)
            writeFrame(file);
        // A null frame puts the encoder into draining mode, and drain then stops at AVERROR_EOF.
        if (int r = avcodec_send_frame(encoder_.get(), nullptr); r < 0)
            fail(r, "encode", file, cannotPrepareSound);
        drain(file);
    }

private:
    void writeFrame(const fs::path& file) {
        // Only the final frame can be shorter than frame_size, when fewer samples remain than a
        // frame holds.
        std::size_t count =
            std::min<std::size_t>(static_cast<std::size_t>(encoder_->frame_size), total_ - position_);
        // The previous buffer is unreferenced and a fresh one allocated, so samples still held by
        // the encoder are never overwritten.
        av_frame_unref(frame_.get());
        frame_->nb_samples = static_cast<int>(count);
        frame_->format = encoder_->sample_fmt;
        frame_->sample_rate = sampleRate;
        if (av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0) throw std::bad_alloc();
        if (av_frame_get_buffer(frame_.get(), 0) < 0) throw std::bad_alloc();
        auto* out = reinterpret_cast<float*>(frame_->data[0]);
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t at = position_ + i;
            // With silence_ 24000, position 23999 is 0 and position 24000 is cleaned_[0].
            out[i] = at < silence_ ? 0.0f : cleaned_[at - silence_];
        }
        // The time base is 1/sampleRate, so pts counts samples.
        frame_->pts = static_cast<std::int64_t>(position_);
        position_ += count;
        if (int r = avcodec_send_frame(encoder_.get(), frame_.get()); r < 0)
            fail(r, "encode", file, cannotPrepareSound);
        drain(file);
    }

    void drain(const fs::path& file) {
        for (;;) {
            int r = avcodec_receive_packet(encoder_.get(), packet_.get());
            // EAGAIN means the encoder needs more input, and EOF means it has been fully flushed.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) fail(r, "encode", file, cannotPrepareSound);
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            // Interleaved writing buffers packets so that sound and picture reach the file sorted
            // by time across streams.
            if (int w = av_interleaved_write_frame(output_, packet_.get()); w < 0)
                fail(w, "write", file, cannotFinishVideo);
        }
    }

    AVFormatContext* output_;
    std::span<const float> cleaned_;
    std::size_t silence_;
    std::size_t total_;
    std::size_t position_ = 0;
    CodecPtr encoder_;
    AVStream* stream_ = nullptr;
    FramePtr frame_;
    PacketPtr packet_;
};

// Pairs an output stream, owned by the output context, with the queue of samples still to write.
struct CaptionJob {
    AVStream* stream = nullptr;
    std::unique_ptr<SampleQueue> queue;
};

// Writes every caption sample straight away, all tracks merged by start time. The muxer wedges an empty
// sample into a timed-text track whenever a packet of any track arrives whose time lies past that track's end
// (comparing across time bases), so the captions must be complete before the first picture or sound packet;
// merging keeps each caption track covered up to the start of the sample being written.
void writeCaptions(AVFormatContext* output, std::vector<CaptionJob>& jobs, const fs::path& file) {
    PacketPtr packet = makePacket();
    for (;;) {
        CaptionJob* earliest = nullptr;
        double earliestStart = 0;
        for (auto& job : jobs) {
            // An empty optional means the queue is exhausted, so that job is no longer a
            // candidate.
            auto start = job.queue->peekStart();
            // The comparison is strict, so on equal starts the earlier job in the vector wins.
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
        // Sample ticks at SubtitleSamples::timescale are rescaled to the stream's base. pts equals
        // dts because text samples are never reordered.
        packet->pts = packet->dts = av_rescale_q(sample->startTick(), tick, earliest->stream->time_base);
        packet->duration = av_rescale_q(sample->durationTicks(), tick, earliest->stream->time_base);
        packet->flags |= AV_PKT_FLAG_KEY;
        packet->stream_index = earliest->stream->index;
        if (int w = av_write_frame(output, packet.get()); w < 0) fail(w, "write", file, cannotFinishVideo);
        av_packet_unref(packet.get());
    }
}

// For example, "clip.mp4" gives ".mp4" and then "mp4". A path without an extension leaves just "."
// in the sentence.
std::string unsupportedContainer(const fs::path& to) {
    std::string extension = to.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return "That kind of video can't be saved as ." + extension + ". Try saving it as a .mov file.";
}

void writeMovie(const fs::path& videoURL, std::span<const float> cleaned, double audioStartOffset,
                const fs::path& to, const std::vector<CaptionTrack>& captions, const Progress& progress) {
    Source source = openSource(videoURL);
    AVStream* picture = source.picture;
    // The floor of 0.001 keeps the progress division finite. An unknown, infinite or NaN duration
    // uses it, and progress then clamps straight to 1.
    double total =
        std::max(source.duration && std::isfinite(*source.duration) ? *source.duration : 0.001, 0.001);

    // The comparison ignores case, so ".MOV" gives mov, while every other extension, ".m4v"
    // included, gives mp4.
    bool quickTime = lowercased(to.extension().string()) == ".mov";
    const AVOutputFormat* container = av_guess_format(quickTime ? "mov" : "mp4", nullptr, nullptr);
    if (!container) throw EngineError::couldNotExport(cannotCreateVideo);
    // Ask the container before writing anything, rather than failing partway.
    if (avformat_query_codec(container, picture->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1 ||
        avformat_query_codec(container, AV_CODEC_ID_AAC, FF_COMPLIANCE_NORMAL) != 1)
        throw EngineError::couldNotExport(unsupportedContainer(to));

    // The movie is written beside the destination and only renamed over it once complete.
    fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
    // For example, "out.mp4" becomes ".out.mp4.<uuid>.tmp" in the same folder, so the final rename
    // stays within one file system.
    std::string hidden = to.filename().string();
    hidden.insert(hidden.begin(), '.');
    hidden.append(".").append(Uuid::random().string()).append(".tmp");
    // The partial file is removed if anything below throws, until release().
    TemporaryFile partial(folder / hidden);

    AVFormatContext* rawOutput = nullptr;
    // The path only names the output here. The file itself is created by avio_open further down.
    if (avformat_alloc_output_context2(&rawOutput, container, nullptr, partial.path().c_str()) < 0 ||
        !rawOutput)
        throw EngineError::couldNotExport(cannotCreateVideo);
    // output is declared after partial, so it is destroyed first and the file is closed before
    // TemporaryFile removes it.
    OutputPtr output(rawOutput);

    AVStream* pictureOut = avformat_new_stream(rawOutput, nullptr);
    if (!pictureOut) throw std::bad_alloc();
    if (avcodec_parameters_copy(pictureOut->codecpar, picture->codecpar) < 0) throw std::bad_alloc();
    // Keep the source's sample entry name ('hvc1', 'avc1'...) when this container knows it.
    unsigned tag = picture->codecpar->codec_tag;
    // The source tag is kept only if this container maps it back to the same codec. Otherwise 0
    // lets the muxer choose its default.
    if (!tag || !container->codec_tag ||
        av_codec_get_id(container->codec_tag, tag) != picture->codecpar->codec_id)
        pictureOut->codecpar->codec_tag = 0;
    // The copied time base makes rescaling a no-op unless the muxer adjusts it in write_header.
    pictureOut->time_base = picture->time_base;
    pictureOut->avg_frame_rate = picture->avg_frame_rate;
    pictureOut->r_frame_rate = picture->r_frame_rate;
    pictureOut->sample_aspect_ratio = picture->sample_aspect_ratio;
    copyStreamSideData(picture, pictureOut, false); // the rotation among them

    // The sound stream is added after the picture stream, and the caption streams follow.
    SoundTrack sound(rawOutput, cleaned, leadingSilence(audioStartOffset));

    std::vector<CaptionJob> jobs;
    for (const auto& track : captions) {
        if (track.cues.empty()) continue;
        // A container that cannot hold mov_text gets no caption streams at all.
        if (avformat_query_codec(container, AV_CODEC_ID_MOV_TEXT, FF_COMPLIANCE_NORMAL) != 1) continue;
        auto description = SubtitleSamples::formatDescription();
        AVStream* st = avformat_new_stream(rawOutput, nullptr);
        if (!st) throw EngineError::couldNotExport(cannotPrepareCaptions);
        st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        st->codecpar->codec_id = AV_CODEC_ID_MOV_TEXT;
        // codecpar frees extradata with the library's allocator when the context goes, so it comes
        // from av_mallocz, zeroed with the required padding.
        st->codecpar->extradata =
            static_cast<std::uint8_t*>(av_mallocz(description.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!st->codecpar->extradata) throw std::bad_alloc();
        std::memcpy(st->codecpar->extradata, description.data(), description.size());
        st->codecpar->extradata_size = static_cast<int>(description.size());
        st->time_base = AVRational{1, SubtitleSamples::timescale};
        // A nullopt code leaves the track's language unset.
        auto code = quickTime ? SubtitleSamples::quickTimeLanguageCode(track.languageTag)
                              : SubtitleSamples::isoLanguageCode(track.languageTag);
        if (code) av_dict_set(&st->metadata, "language", code->c_str(), 0);
        auto samples = SubtitleSamples::samples(track.cues, audioStartOffset, total);
        jobs.push_back({st, std::make_unique<SampleQueue>(std::move(samples))});
    }

    // The file is created only after every stream is set up and every codec has been accepted by
    // the container.
    if (int r = avio_open(&rawOutput->pb, partial.path().c_str(), AVIO_FLAG_WRITE); r < 0)
        fail(r, "open", partial.path(), cannotCreateVideo);
    if (int r = avformat_write_header(rawOutput, nullptr); r < 0)
        fail(r, "write", partial.path(), cannotCreateVideo);

    writeCaptions(rawOutput, jobs, partial.path());
    // Picture packets pass through as stored; the sound is encoded alongside, in time order.
    PacketPtr packet = makePacket();
    double reported = -1;
    for (;;) {
        int r = av_read_frame(source.format.get(), packet.get());
        // A read error ends the loop just like the end of the file, so a damaged tail yields a
        // shorter picture rather than a failure.
        if (r < 0) break; // the end of the picture, or as much of it as can be read
        if (packet->stream_index != picture->index) {
            av_packet_unref(packet.get());
            continue;
        }
        // The sound is paced by decoding time. Before each picture packet, every sound frame
        // starting before it is written, which keeps the interleaving queue short.
        std::int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        if (order != AV_NOPTS_VALUE) {
            double time = seconds(order, picture->time_base);
            sound.writeUntil(time, partial.path());
        }
        // pts is saved before rescaling, because progress is measured in the source's time base.
        std::int64_t shown = packet->pts;
        av_packet_rescale_ts(packet.get(), picture->time_base, pictureOut->time_base);
        packet->stream_index = pictureOut->index;
        // A byte position in the source means nothing in the output.
        packet->pos = -1;
        if (int w = av_interleaved_write_frame(rawOutput, packet.get()); w < 0)
            fail(w, "write", partial.path(), cannotFinishVideo);
        // Samples come in decoding order; the bar only moves forward.
        if (shown != AV_NOPTS_VALUE) {
            double fraction = std::clamp(seconds(shown, picture->time_base) / total, 0.0, 1.0);
            // With reordered frames, for example pts 0.2 s followed by 0.1 s, the second value is
            // not reported.
            if (fraction > reported) report(progress, reported = fraction);
        }
    }
    // Writes any sound past the last picture packet and then flushes the encoder.
    sound.finish(partial.path());

    if (int r = av_write_trailer(rawOutput); r < 0) fail(r, "write", partial.path(), cannotFinishVideo);
    // Catches buffered write errors that the trailer call itself did not return.
    if (rawOutput->pb->error < 0) fail(rawOutput->pb->error, "write", partial.path(), cannotFinishVideo);
    if (int r = avio_closep(&rawOutput->pb); r < 0) fail(r, "close", partial.path(), cannotFinishVideo);
    // Both files are closed before the sync and rename.
    output.reset();
    source.format.reset();

    syncFile(partial.path());
    std::error_code error;
    // On POSIX, rename replaces an existing destination in one step.
    fs::rename(partial.path(), to, error);
    if (error) throw fs::filesystem_error("rename", partial.path(), to, error);
    // Past this point the temporary name no longer exists, so the destructor must not act on it.
    partial.release();
    // Syncing the folder makes the new directory entry durable. A failure here is ignored because
    // the file is already in place.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    // Completion is reported as 1.0 even when packet times never reached the full duration.
    report(progress, 1.0);
}

// Re-encodes the chosen stretches of a picture, one frame at a time, onto a new timeline.
class PictureTrimmer {
public:
    // cursors_[k] is where range k starts in the output. For example, ranges [2,5] and [8,10] give
    // cursors 0 and 3 and keptDuration_ 5. file_ and progress_ are references, so the caller's
    // objects must outlive the trimmer.
    PictureTrimmer(AVFormatContext* output, const AVStream* source, std::vector<ClosedRange> ranges,
                   const fs::path& file, const Progress& progress)
        : output_(output), source_(source), ranges_(std::move(ranges)), file_(file), progress_(progress) {
        double cursor = 0;
        for (const auto& range : ranges_) {
            cursors_.push_back(cursor);
            cursor += range.upper - range.lower;
        }
        keptDuration_ = cursor;
        packet_ = makePacket();
    }

    // A decoded frame shown from `start` until `end` (seconds of the source picture).
    void show(AVFrame* frame, double start, double end) {
        // Ranges are expected sorted and disjoint, and next_ only moves forward because frames
        // arrive with rising starts.
        while (next_ < ranges_.size() && ranges_[next_].upper <= start)
            ++next_;
        // One frame can span the end of one range and the start of the next, so it may be encoded
        // once for each.
        for (std::size_t k = next_; k < ranges_.size() && ranges_[k].lower < end; ++k) {
            double from = std::max(start, ranges_[k].lower);
            double to = std::min(end, ranges_[k].upper);
            if (!(from < to)) continue;
            // A frame shown from 8.5 to 9.0 s in range [8,10] with cursor 3 gives pts (3 + 0.5) ×
            // 48000 = 168000 and until 192000.
            std::int64_t pts = std::llround((cursors_[k] + from - ranges_[k].lower) * timescale);
            std::int64_t until = std::llround((cursors_[k] + to - ranges_[k].lower) * timescale);
            // Stretches that would not advance pts, or that round to zero ticks, are skipped, so
            // the encoder always sees rising pts.
            if (pts <= lastPts_ || until <= pts) continue;
            lastPts_ = pts;
            encode(frame, pts, until - pts);
            // Continuing the example, 192000 ticks is 4.0 s of 5, so progress is 0.8.
            report(progress_, std::clamp(static_cast<double>(until) / timescale / keptDuration_, 0.0, 1.0));
        }
    }

    // Flushes the encoder; false when no frame was kept at all.
    bool finish() {
        // The encoder is opened only with the first kept frame, so no encoder means nothing was
        // kept.
        if (!encoder_) return false;
        if (int r = avcodec_send_frame(encoder_.get(), nullptr); r < 0)
            fail(r, "encode", file_, cannotShorten);
        drain();
        return true;
    }

    AVStream* stream() const { return stream_; }

private:
    static constexpr int timescale = 48000;

    void open(const AVFrame* frame) {
        // HEVC sources go to x265 and all others to x264.
        bool hevc = source_->codecpar->codec_id == AV_CODEC_ID_HEVC;
        const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
        if (!codec) throw EngineError::couldNotExport(cannotShorten);
        bool supported = false;
        // No pixel conversion is done, so the encoder must accept the decoded frame's format as it
        // is.
        for (const AVPixelFormat* f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
            supported = supported || *f == frame->format;
        if (!supported) throw EngineError::couldNotExport(cannotShorten);
        encoder_.reset(avcodec_alloc_context3(codec));
        if (!encoder_) throw std::bad_alloc();
        encoder_->width = frame->width;
        encoder_->height = frame->height;
        encoder_->pix_fmt = static_cast<AVPixelFormat>(frame->format);
        encoder_->sample_aspect_ratio = frame->sample_aspect_ratio;
        encoder_->color_range = frame->color_range;
        encoder_->color_primaries = frame->color_primaries;
        encoder_->color_trc = frame->color_trc;
        encoder_->colorspace = frame->colorspace;
        encoder_->chroma_sample_location = frame->chroma_location;
        encoder_->time_base = AVRational{1, timescale};
        if (source_->avg_frame_rate.num > 0 && source_->avg_frame_rate.den > 0)
            encoder_->framerate = source_->avg_frame_rate;
        // A thread count of 0 lets the codec choose its own.
        encoder_->thread_count = 0;
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "veryfast", 0);
        av_dict_set(&options, "crf", "18", 0);
        if (hevc) av_dict_set(&options, "x265-params", "log-level=error", 0);
        int r = avcodec_open2(encoder_.get(), codec, &options);
        av_dict_free(&options);
        if (r < 0) throw EngineError::couldNotExport(cannotShorten);

        stream_ = avformat_new_stream(output_, nullptr);
        if (!stream_) throw std::bad_alloc();
        if (avcodec_parameters_from_context(stream_->codecpar, encoder_.get()) < 0) throw std::bad_alloc();
        // An explicit 'hvc1' tag is set for HEVC output.
        if (hevc) stream_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        stream_->time_base = encoder_->time_base;
        if (source_->avg_frame_rate.num > 0) stream_->avg_frame_rate = source_->avg_frame_rate;
        copyStreamSideData(source_, stream_, true);
        // The header can only be written once the stream exists, and that needs the first frame's
        // size and format. This is why the file is opened here rather than up front.
        if (int w = avio_open(&output_->pb, file_.c_str(), AVIO_FLAG_WRITE); w < 0)
            fail(w, "open", file_, cannotShorten);
        if (int w = avformat_write_header(output_, nullptr); w < 0) fail(w, "write", file_, cannotShorten);
    }

    void encode(AVFrame* frame, std::int64_t pts, std::int64_t duration) {
        if (!encoder_) open(frame);
        // Durations are kept by pts and matched in drain, because the encoder returns packets
        // later and possibly reordered.
        durations_[pts] = duration;
        // The frame's own pts and type are restored after sending, because the same frame may be
        // sent again for the next range.
        std::int64_t saved = frame->pts;
        AVPictureType type = frame->pict_type;
        frame->pts = pts;
        frame->pict_type = AV_PICTURE_TYPE_NONE; // let the encoder place its own key frames
        int r = avcodec_send_frame(encoder_.get(), frame);
        frame->pts = saved;
        frame->pict_type = type;
        if (r < 0) fail(r, "encode", file_, cannotShorten);
        drain();
    }

    void drain() {
        for (;;) {
            int r = avcodec_receive_packet(encoder_.get(), packet_.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) fail(r, "encode", file_, cannotShorten);
            // Each frame lasts until the next one, the last until the end of its range.
            if (auto it = durations_.find(packet_->pts); it != durations_.end()) {
                packet_->duration = it->second;
                durations_.erase(it);
            }
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            if (int w = av_interleaved_write_frame(output_, packet_.get()); w < 0)
                fail(w, "write", file_, cannotShorten);
        }
    }

    AVFormatContext* output_;
    const AVStream* source_;
    std::vector<ClosedRange> ranges_;
    std::vector<double> cursors_;
    double keptDuration_ = 0;
    const fs::path& file_;
    const Progress& progress_;
    std::size_t next_ = 0;
    std::int64_t lastPts_ = std::numeric_limits<std::int64_t>::min();
    CodecPtr encoder_;
    AVStream* stream_ = nullptr;
    PacketPtr packet_;
    std::map<std::int64_t, std::int64_t> durations_;
};

} // namespace

// At a rate of 48000, an offset of 0.25 s gives 12000 samples. A negative, sub-sample or NaN
// offset gives 0, since NaN fails n >= 1, and the result is capped at 1e12.
std::size_t leadingSilence(double audioStartOffset) {
    double n = std::round(audioStartOffset * sampleRate); // halves away from zero
    if (!(n >= 1)) return 0;
    return static_cast<std::size_t>(std::min(n, 1e12));
}

// Two paths count as the same file when their canonical forms match after lowercasing, or when
// equivalent() reports one file, as with hard links. An error from equivalent(), for example a
// destination that does not exist yet, gives false.
bool sameFile(const fs::path& a, const fs::path& b) {
    auto resolved = [](const fs::path& p) {
        std::error_code error;
        fs::path canonical = fs::weakly_canonical(p, error);
        if (error) canonical = fs::absolute(p, error).lexically_normal();
        return lowercased(canonical.string());
    };
    if (resolved(a) == resolved(b)) return true;
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

// Cuts are in sound time and are shifted by the offset, while the picture before the sound starts
// is kept. With duration 10 and offset 1, if CutList::kept returns [0,2] and [3,9], the ranges are
// [0,1], [1,3] and [4,10].
std::vector<ClosedRange> keptPictureRanges(double duration, double audioStartOffset,
                                           const std::vector<ClosedRange>& cuts) {
    std::vector<ClosedRange> ranges;
    auto add = [&](double start, double end) {
        end = std::min(end, duration);
        if (start < end) ranges.push_back({start, end});
    };
    // A negative offset adds no leading range and shifts by 0. The kept length then exceeds
    // duration, and add clamps every end to duration.
    if (audioStartOffset > 0) add(0, std::min(audioStartOffset, duration));
    double offset = std::max(audioStartOffset, 0.0);
    for (const auto& kept : CutList::kept(std::max(duration - audioStartOffset, 0.0), cuts))
        add(kept.lower + offset, kept.upper + offset);
    return ranges;
}

fs::path trimmedPicture(const fs::path& videoURL, double audioStartOffset,
                        const std::vector<ClosedRange>& cuts, const Progress& progress) {
    Source source = openSource(videoURL);
    AVStream* picture = source.picture;
    // An unknown duration gives 0, which leaves no ranges. No frame is then kept and finish()
    // reports false.
    double duration = source.duration && std::isfinite(*source.duration) ? *source.duration : 0;
    auto ranges = keptPictureRanges(duration, audioStartOffset, CutList::merged(cuts));

    const AVCodec* decoderCodec = avcodec_find_decoder(picture->codecpar->codec_id);
    if (!decoderCodec) throw EngineError::couldNotExport(cannotReadPicture);
    CodecPtr decoder(avcodec_alloc_context3(decoderCodec));
    if (!decoder) throw std::bad_alloc();
    if (avcodec_parameters_to_context(decoder.get(), picture->codecpar) < 0) throw std::bad_alloc();
    // With pkt_timebase set, the decoder can fill best_effort_timestamp in the stream's units.
    decoder->pkt_timebase = picture->time_base;
    decoder->thread_count = 0;
    if (avcodec_open2(decoder.get(), decoderCodec, nullptr) < 0)
        throw EngineError::couldNotExport(cannotReadPicture);

    // The trimmed file is removed on any throw, and on success it is released to the caller.
    TemporaryFile movie(fs::temp_directory_path() / ("vantor-trimmed-" + Uuid::random().string() + ".mov"));
    AVFormatContext* rawOutput = nullptr;
    if (avformat_alloc_output_context2(&rawOutput, nullptr, "mov", movie.path().c_str()) < 0 || !rawOutput)
        throw EngineError::couldNotExport(cannotShorten);
    OutputPtr output(rawOutput);
    PictureTrimmer trimmer(rawOutput, picture, ranges, movie.path(), progress);

    // Each frame is shown until the next one starts; the last for its own duration.
    FramePtr frame = makeFrame();
    FramePtr pending = makeFrame();
    std::optional<double> pendingStart;
    // Defaults to 1/30 s without an average rate. It is updated from each frame's packet duration.
    double frameLength =
        picture->avg_frame_rate.num > 0 ? av_q2d(av_inv_q(picture->avg_frame_rate)) : 1.0 / 30;
    auto receive = [&] {
        for (;;) {
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) throw EngineError::couldNotExport(cannotReadPicture);
            std::int64_t t = frame->best_effort_timestamp;
            if (t == AV_NOPTS_VALUE) t = frame->pts;
            // A frame without a timestamp starts one frameLength after the previous one, or at 0
            // if it is the first.
            double start = t == AV_NOPTS_VALUE ? (pendingStart ? *pendingStart + frameLength : 0)
                                               : seconds(t, picture->time_base);
            if (pendingStart &&
                !(start > *pendingStart)) { // out of order or repeated: keep the earlier frame
                av_frame_unref(frame.get());
                continue;
            }
            // Each frame is held back one step, so it is shown only once the next frame's start
            // gives its end.
            if (pendingStart) trimmer.show(pending.get(), *pendingStart, start);
            if (frame->pkt_duration > 0) frameLength = seconds(frame->pkt_duration, picture->time_base);
            av_frame_unref(pending.get());
            av_frame_move_ref(pending.get(), frame.get());
            pendingStart = start;
        }
    };

    PacketPtr packet = makePacket();
    while (av_read_frame(source.format.get(), packet.get()) >= 0) {
        if (packet->stream_index == picture->index) {
            int r = avcodec_send_packet(decoder.get(), packet.get());
            // A packet with invalid data is skipped, while any other send error aborts the trim.
            if (r < 0 && r != AVERROR_INVALIDDATA) throw EngineError::couldNotExport(cannotReadPicture);
            receive();
        }
        av_packet_unref(packet.get());
    }
    // A null packet flushes the decoder, and the following receive() collects the frames still
    // held in it.
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    // The last frame lasts frameLength, for lack of a following start.
    if (pendingStart) trimmer.show(pending.get(), *pendingStart, *pendingStart + frameLength);
    if (!trimmer.finish()) throw EngineError::couldNotExport(cannotShorten);

    if (int r = av_write_trailer(rawOutput); r < 0) fail(r, "write", movie.path(), cannotShorten);
    if (rawOutput->pb->error < 0) fail(rawOutput->pb->error, "write", movie.path(), cannotShorten);
    if (int r = avio_closep(&rawOutput->pb); r < 0) fail(r, "close", movie.path(), cannotShorten);
    // Ownership of the file passes to the caller.
    return movie.release();
}

void exportVideo(const fs::path& videoURL, std::span<const float> cleaned, double audioStartOffset,
                 const fs::path& to, const std::vector<CaptionTrack>& captions,
                 const std::vector<ClosedRange>& cuts, const Progress& progress) {
    // Refuses to write over the video being read.
    if (sameFile(videoURL, to)) throw EngineError::wouldOverwriteOriginal();
    auto merged = CutList::merged(cuts);
    // Without cuts, the picture is copied as it is, with no re-encoding.
    if (merged.empty()) {
        writeMovie(videoURL, cleaned, audioStartOffset, to, captions, progress);
        return;
    }
    // Trimming covers 0–60% of progress and writing covers 60–100%, so trimming half done reports
    // 0.3. The shortened file is removed once writeMovie returns or throws. The same offset still
    // applies because the trim keeps the picture before the sound starts.
    TemporaryFile shortened(
        trimmedPicture(videoURL, audioStartOffset, merged, [&](double p) { report(progress, 0.6 * p); }));
    writeMovie(shortened.path(), cleaned, audioStartOffset, to, captions,
               [&](double p) { report(progress, 0.6 + 0.4 * p); });
}

} // namespace oskel::VideoExporter
