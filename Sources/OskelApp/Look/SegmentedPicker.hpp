#pragma once

// A segmented control of a few titled segments, exactly one of them chosen.

#include <QAbstractButton>
#include <QWidget>
#include <vector>

class QButtonGroup;

namespace oskel {

// Segments side by side on a faint rounded fill; the chosen one is raised on the surface colour. A click
// asks for a segment through `picked`; what is shown changes only through setCurrent, so an owner that
// refuses the request keeps the old choice on screen. The accessible name is the hidden label.
class SegmentedPicker : public QWidget {
    Q_OBJECT

public:
    static constexpr int pickerHeight = 24;

    SegmentedPicker(const QStringList& titles, const QString& label, QWidget* parent = nullptr);

    int current() const { return current_; }
    void setCurrent(int index);
    QAbstractButton* segment(int index) const { return segments_.at(static_cast<std::size_t>(index)); }
    int count() const { return static_cast<int>(segments_.size()); }
    // The segments' text at 12 px is the picker's font by default.
    void setSegmentFont(const QFont& font);

signals:
    // The user clicked segment `index` (also the one already chosen).
    void picked(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<QAbstractButton*> segments_;
    int current_ = -1;
};

} // namespace oskel
