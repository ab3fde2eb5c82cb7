#pragma once

// The line an insight shows when it found nothing: a check mark and a short text, both in the accent.

#include <QWidget>

class QLabel;

namespace oskel {

class AllClearLine : public QWidget {
    Q_OBJECT

public:
    explicit AllClearLine(const QString& text, QWidget* parent = nullptr);

    QLabel* label() const { return label_; }

private:
    QLabel* label_;
};

} // namespace oskel
