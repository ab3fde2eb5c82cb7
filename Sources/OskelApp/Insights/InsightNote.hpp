#pragma once

// One status line of the insight panels and the blind test: a text after a spinner or a warning sign.

#include <QWidget>

class QLabel;

namespace oskel {

class BusySpinner;
class SymbolMark;

// A full-width row, content at the leading edge: a small spinner while working, else the warning sign
// when warning (the spinner wins when both are set), then the text at 12 px in the secondary colour,
// wrapped over as many lines as it needs. The text is always shown as plain text.
class InsightNote : public QWidget {
    Q_OBJECT

public:
    explicit InsightNote(const QString& text = {}, bool working = false, bool warning = false,
                         QWidget* parent = nullptr);

    QString text() const;
    bool working() const { return working_; }
    bool warning() const { return warning_; }
    void setText(const QString& text);
    void setWorking(bool working);
    void setWarning(bool warning);

    // The parts, for the tests and for callers that align with the text.
    BusySpinner* spinner() const { return spinner_; }
    SymbolMark* warningMark() const { return mark_; }
    QLabel* label() const { return label_; }

private:
    void showFlags();

    bool working_ = false;
    bool warning_ = false;
    BusySpinner* spinner_;
    SymbolMark* mark_;
    QLabel* label_;
};

} // namespace oskel
