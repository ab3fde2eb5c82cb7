#pragma once

// The thin line between sections of a page.

#include <QWidget>

namespace oskel {

// The platform's thin separator: a 1 px line of the text colour at low strength.
class Divider : public QWidget {
    Q_OBJECT

public:
    explicit Divider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace oskel
