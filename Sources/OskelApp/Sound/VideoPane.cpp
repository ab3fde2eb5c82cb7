#include "Sound/VideoPane.hpp"

#include "Look/Palette.hpp"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace oskel {

namespace {

constexpr double shadowOpacity = 0.28;
constexpr int shadowBlur = 12;
constexpr int shadowDrop = 6;

} // namespace

VideoPane::VideoPane(QWidget* place) : QWidget(place->parentWidget()), place_(place) {
    setObjectName(QStringLiteral("videoPane"));
    setAccessibleName(QStringLiteral("Video picture"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    place->installEventFilter(this);
    // A taller parent can leave the place where it was, with no event of its own, yet let more of it show.
    parentWidget()->installEventFilter(this);
    follow();
    setVisible(place->isVisibleTo(parentWidget()));
}

void VideoPane::setPicture(std::shared_ptr<VideoPicture> picture) {
    if (picture == picture_) return;
    disconnect(frames_);
    picture_ = std::move(picture);
    if (picture_) {
        frames_ = connect(picture_.get(), &VideoPicture::frameChanged, this, [this] { update(pictureRect()); });
        askFrameBox();
    }
    update();
}

QRect VideoPane::pictureRect() const {
    return place_ ? QRect(place_->pos() - pos(), place_->size()) : rect();
}

void VideoPane::follow() {
    if (!place_) return;
    const QRect r = place_->geometry().adjusted(-shadowRoom, -shadowRoom, shadowRoom, shadowRoom);
    setGeometry(r.intersected(parentWidget()->rect()));
    raise();
}

void VideoPane::askFrameBox() {
    if (!picture_) return;
    const qreal scale = devicePixelRatioF();
    const QSize box = pictureRect().size();
    picture_->setFrameBox(QSize(static_cast<int>(std::lround(box.width() * scale)),
                                static_cast<int>(std::lround(box.height() * scale))));
}

bool VideoPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) follow();
    if (watched == place_) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize: follow(); break;
        case QEvent::Show: follow(); show(); break;
        case QEvent::Hide: hide(); break;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void VideoPane::resizeEvent(QResizeEvent*) {
    // Frames at the new size are asked for at once; until one comes the last one is scaled.
    askFrameBox();
    shadow_ = QImage();
}

const QImage& VideoPane::shadow() {
    const QColor accent = Palette::accent(this);
    if (!shadow_.isNull() && accent == shadowColor_) return shadow_;
    shadowColor_ = accent;
    // A rounded rectangle in the accent, spread by a few box blurs (close to a Gaussian of the radius).
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QColor c = accent;
        c.setAlphaF(static_cast<float>(shadowOpacity));
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(pictureRect()).translated(0, shadowDrop), cornerRadius, cornerRadius);
    }
    const int w = image.width(), h = image.height(), r = shadowBlur / 3;
    std::vector<int> line(static_cast<std::size_t>(std::max(w, h)) * 4);
    auto blur = [&](bool rows) {
        const int lines = rows ? h : w, length = rows ? w : h;
        for (int l = 0; l < lines; ++l) {
            auto at = [&](int i) -> QRgb& {
                return rows ? reinterpret_cast<QRgb*>(image.scanLine(l))[i]
                            : reinterpret_cast<QRgb*>(image.scanLine(i))[l];
            };
            for (int i = 0; i < length; ++i) {
                const QRgb c = at(i);
                line[i * 4] = qRed(c), line[i * 4 + 1] = qGreen(c), line[i * 4 + 2] = qBlue(c),
                         line[i * 4 + 3] = qAlpha(c);
            }
            for (int i = 0; i < length; ++i) {
                int s[4] = {0, 0, 0, 0};
                for (int k = std::max(0, i - r); k <= std::min(length - 1, i + r); ++k)
                    for (int ch = 0; ch < 4; ++ch) s[ch] += line[k * 4 + ch];
                const int n = 2 * r + 1;
                at(i) = qRgba(s[0] / n, s[1] / n, s[2] / n, s[3] / n);
            }
        }
    };
    for (int pass = 0; pass < 3; ++pass) {
        blur(true);
        blur(false);
    }
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = pictureRect();
        // Black behind the picture: the bars around another shape, and the time before the first frame.
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(box, cornerRadius, cornerRadius);
        QColor border(Qt::white);
        border.setAlphaF(0.45f);
        p.setPen(QPen(border, 1));
        p.setBrush(Qt::NoBrush);
        // Inside the edge.
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);
    }
    shadow_ = std::move(image);
    return shadow_;
}

void VideoPane::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The shadow, the black rounded picture and its border come from one kept image: a frame only adds
    // its pixels on top.
    painter.drawImage(event->rect(), shadow(), event->rect());
    const QImage image = picture_ ? picture_->frame() : QImage();
    if (image.isNull()) return;
    const QRect box = pictureRect();
    // Aspect-fit, centred; a frame of the old size is scaled until one of the new size comes.
    const QSize fitted = image.size().scaled(box.size(), Qt::KeepAspectRatio);
    const QRect target(QPoint(box.x() + (box.width() - fitted.width()) / 2,
                              box.y() + (box.height() - fitted.height()) / 2),
                       fitted);
    // Inside the 1 px border.
    const QRect inner = box.adjusted(1, 1, -1, -1);
    const int r = static_cast<int>(cornerRadius);
    const bool reachesCorner =
        (target.left() < inner.left() + r || target.right() > inner.right() - r) &&
        (target.top() < inner.top() + r || target.bottom() > inner.bottom() - r);
    if (reachesCorner) {
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(inner), cornerRadius - 1, cornerRadius - 1);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(rounded);
    } else {
        painter.setClipRect(inner); // a plain rectangle is far cheaper than the rounded path
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal scale = devicePixelRatioF();
    if (image.size() == (QSizeF(fitted) * scale).toSize())
        painter.drawImage(target, image); // the frame was made for this box: a plain copy
    else
        painter.drawImage(QRectF(target), image);
}

} // namespace oskel
