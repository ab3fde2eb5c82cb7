#include "Model/FFmpegVideoPicture.hpp"

#include "Kit/GuiQueue.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace oskel {

FFmpegVideoPicture::FFmpegVideoPicture(const std::filesystem::path& file, QObject* parent,
                                       PictureDecoder::FrameWatch watch)
    : VideoPicture(parent), guard_(this),
      decoder_(
          file, [this](std::uint64_t) { postAnswer(); }, std::move(watch)) {
    ticker_.setInterval(tickMilliseconds);
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, [this] { tick(); });
}

FFmpegVideoPicture::~FFmpegVideoPicture() = default;

void FFmpegVideoPicture::postAnswer() {
    // The guard was made on the GUI thread; a copy only counts a reference. A picture gone by the time the
    // call runs is left alone.
    postToGui([picture = guard_] {
        if (picture) picture->answerSeek();
    });
}

double FFmpegVideoPicture::clock() const {
    return playing_ ? clockBase_ + static_cast<double>(sinceBase_.nsecsElapsed()) * 1e-9 : clockBase_;
}

double FFmpegVideoPicture::currentTime() const {
    return shown_ ? shown_->time : clockBase_;
}

void FFmpegVideoPicture::play() {
    if (playing_) return;
    playing_ = true;
    sinceBase_.start();
    ticker_.start();
}

void FFmpegVideoPicture::pause() {
    if (!playing_) return;
    clockBase_ = clock();
    playing_ = false;
    ticker_.stop();
}

void FFmpegVideoPicture::seek(double seconds, std::function<void()> onDone) {
    onDone_ = std::move(onDone); // an older seek's callback never runs
    restartSeek(seconds);
}

void FFmpegVideoPicture::restartSeek(double seconds) {
    clockBase_ = std::isfinite(seconds) ? seconds : 0;
    if (playing_) sinceBase_.start();
    seeking_ = true;
    decoder_.seek(clockBase_, ++seekNumber_);
}

void FFmpegVideoPicture::setFrameBox(QSize box) {
    if (box == box_) return;
    box_ = box;
    decoder_.setBox(box.width(), box.height());
    // The frame on screen and those queued are at the old size: fetched again at the new one.
    if (seekNumber_ > 0) restartSeek(clock());
}

void FFmpegVideoPicture::answerSeek() {
    auto answer = decoder_.takeSeekAnswer();
    if (!answer || answer->seekNumber != seekNumber_) return;
    seeking_ = false;
    show(answer->frame);
    if (auto done = std::exchange(onDone_, {})) done();
}

void FFmpegVideoPicture::tick() {
    if (!playing_ || seeking_) return;
    const double now = clock();
    const PictureDecoder::Due due = decoder_.takeDue(now);
    if (due.frame) show(due.frame);
    if (due.ended) {
        // The end: the last frame stays.
        pause();
        if (shown_) clockBase_ = std::max(clockBase_, shown_->time);
    }
}

void FFmpegVideoPicture::show(const PictureFrameRef& frame) {
    if (frame == shown_ && frame) return;
    shown_ = frame;
    if (frame && frame->width > 0 && !frame->pixels.empty()) {
        // The image reads the frame's own pixels and keeps them alive.
        auto* keep = new PictureFrameRef(frame);
        image_ = QImage(reinterpret_cast<const uchar*>(frame->pixels.data()), frame->width, frame->height,
                        frame->width * 4, QImage::Format_RGB32,
                        [](void* p) { delete static_cast<PictureFrameRef*>(p); }, keep);
    } else {
        image_ = QImage();
    }
    emit frameChanged();
}

} // namespace oskel
