#pragma once

// The error banner that floats over the window while the model has a message to show.

#include <QWidget>

class QLabel;
class QToolButton;

namespace oskel {

class OskelModel;

// The error banner: the model's message with a dismiss button on a floating card. Its owner places it.
class ErrorToast : public QWidget {
    Q_OBJECT

public:
    // Room around the card for its shadow.
    static constexpr int shadow = 8;

    explicit ErrorToast(OskelModel& model, QWidget* parent = nullptr);

    QString message() const;
    QToolButton* dismissButton() const { return dismiss_; }
    QLabel* messageLabel() const { return message_; }
    // The card's size for `available` width (shadow included): as wide as the message needs, no wider.
    QSize sizeFor(int available) const;

signals:
    void messageChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    OskelModel& model_;
    QLabel* symbol_;
    QLabel* message_;
    QToolButton* dismiss_;
};

} // namespace oskel
