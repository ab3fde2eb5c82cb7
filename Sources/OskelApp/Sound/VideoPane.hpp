#pragma once

// The framed, rounded picture of the open video, standing in the sound area's place for it. It only paints
// the frames its picture hands it; the model plays, pauses and seeks the picture.

#include "Model/PlaybackPorts.hpp"

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <memory>

namespace oskel {

class VideoPane : public QWidget {
    Q_OBJECT

public:
    // Covers `place` and the padding around it, where its shadow falls; follows it as it moves or resizes.
    explicit VideoPane(QWidget* place);

    // The same picture again changes nothing; a new one replaces the old in this pane.
    void setPicture(std::shared_ptr<VideoPicture> picture);
    const std::shared_ptr<VideoPicture>& picture() const { return picture_; }

    // Where the picture is drawn, in this widget (the place's own rectangle).
    QRect pictureRect() const;

    static constexpr int shadowRoom = 12;
    static constexpr double cornerRadius = 14;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    void askFrameBox();
    // The frame around the picture: shadow, black ground and border, kept until the size or accent changes.
    const QImage& shadow();

    QPointer<QWidget> place_;
    std::shared_ptr<VideoPicture> picture_;
    QMetaObject::Connection frames_;
    QImage shadow_;
    QColor shadowColor_;
};

} // namespace oskel
