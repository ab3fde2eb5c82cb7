#pragma once

// The status pill of the file row: where the open recording stands, in a word or a percentage.

#include "Model/ModelTypes.hpp"

#include <QWidget>

namespace oskel {

class BusySpinner;

// The one-line state of the open recording: nothing, a spinner, a labelled symbol or the cleaning
// percentage.
class StatusPill : public QWidget {
    Q_OBJECT

public:
    enum class Tone { secondary, orange, accent };
    struct Content {
        QString text;   // empty: nothing, or the spinner while loading
        QString symbol; // empty for the percentage
        Tone tone = Tone::secondary;
        bool spinner = false;
    };
    static Content content(const Phase& phase, bool hasChanges);

    explicit StatusPill(QWidget* parent = nullptr);

    void setState(const Phase& phase, bool hasChanges);
    const Content& shown() const { return content_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Content content_;
    BusySpinner* spinner_;
};

} // namespace oskel
