#pragma once

// A video's muted picture, decoded by FFmpeg on its own thread and played by its own clock on the GUI thread.

#include "Media/PictureDecoder.hpp"
#include "Model/PlaybackPorts.hpp"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <filesystem>

namespace oskel {

class FFmpegVideoPicture final : public VideoPicture {
    Q_OBJECT

public:
    // `watch` sees each frame the decoder thread decodes (PictureDecoder::FrameWatch); for tests.
    explicit FFmpegVideoPicture(const std::filesystem::path& file, QObject* parent = nullptr,
                                PictureDecoder::FrameWatch watch = {});
    ~FFmpegVideoPicture() override;

    void play() override;
    void pause() override;
    void seek(double seconds, std::function<void()> onDone = {}) override;
    double rate() const override { return playing_ ? 1 : 0; }
    double currentTime() const override;
    QImage frame() const override { return image_; }
    void setFrameBox(QSize box) override;

    // Where the picture's own clock stands, in the stream's seconds.
    double clock() const;
    // The bytes of frames decoded ahead and waiting.
    std::size_t queuedBytes() const { return decoder_.queuedBytes(); }

    // How often the frame is brought up to date while playing.
    static constexpr int tickMilliseconds = 16;

private:
    void restartSeek(double seconds);
    void postAnswer(); // on the decoder thread: answerSeek() on the GUI thread
    void answerSeek();
    void tick();
    void show(const PictureFrameRef& frame);

    std::uint64_t seekNumber_ = 0;
    bool seeking_ = false;
    std::function<void()> onDone_;
    bool playing_ = false;
    double clockBase_ = 0;
    QElapsedTimer sinceBase_;
    QTimer ticker_;
    PictureFrameRef shown_;
    QImage image_;
    QSize box_;
    QPointer<FFmpegVideoPicture> guard_; // before the decoder, whose thread copies it
    PictureDecoder decoder_; // last: its thread is joined before the rest goes
};

} // namespace oskel
