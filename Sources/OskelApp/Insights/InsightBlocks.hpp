#pragma once

// The blocks every insight tab is built from: the status-or-content body and the clock-time link.

#include "Model/ModelTypes.hpp"

#include <QAbstractButton>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

namespace oskel {

class InsightNote;

// A tab's status as an InsightNote (working: its text with the spinner; failed: its text with the
// warning sign; idle: the caller's idle text), or the caller's content once the status is ready. The
// content is made by the tab and kept while the status changes, so updating the status never rebuilds it.
class InsightBody : public QWidget {
    Q_OBJECT

public:
    InsightBody(InsightStatus status, QString idle, QWidget* content = nullptr, QWidget* parent = nullptr);

    void setStatus(const InsightStatus& status);
    const InsightStatus& status() const { return status_; }
    // Replaces the content (the old one is deleted); null for none.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    InsightNote* note() const { return note_; }

private:
    void showStatus();

    InsightStatus status_;
    QString idle_;
    InsightNote* note_;
    QPointer<QWidget> content_;
};

// The clock time of a place in the recording as a link in the accent colour, 11 px fixed-pitch, with the
// tooltip "Listen from here"; pressing it runs `action` (every caller listens from that time).
class TimeButton : public QAbstractButton {
    Q_OBJECT

public:
    TimeButton(double seconds, std::function<void()> action, QWidget* parent = nullptr);

    double seconds() const { return seconds_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double seconds_;
};

TimeButton* timeButton(double seconds, std::function<void()> action, QWidget* parent = nullptr);

// Outside text for a one-line label or chip: line feeds, tabs and paragraph breaks become spaces.
QString oneLine(const std::string& text);

// A compact 11 px push button at its natural size that never takes Return.
QPushButton* smallButton(const QString& text, QWidget* parent = nullptr);

} // namespace oskel
