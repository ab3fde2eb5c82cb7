#pragma once

// A check box whose frame reads on the window and on cards alike, in every skin, light and dark.

#include <QCheckBox>

namespace oskel {

// Fusion outlines a check box in a shade of the window colour, which all but vanishes on dark windows:
// this one draws its frame again in the text colour, only as strong as it takes to read at 3 : 1 on both
// the window and the surface.
class FramedCheckBox : public QCheckBox {
    Q_OBJECT

public:
    explicit FramedCheckBox(QWidget* parent = nullptr) : FramedCheckBox({}, parent) {}
    explicit FramedCheckBox(const QString& text, QWidget* parent = nullptr);

    // The frame's colour for these colours.
    static QColor frameColor(const QPalette& palette);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace oskel
