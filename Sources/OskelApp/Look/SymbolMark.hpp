#pragma once

// A symbol as a widget of its own, tinted when it paints so it follows light, dark and the skin.

#include <QWidget>
#include <functional>

namespace oskel {

class SymbolMark : public QWidget {
    Q_OBJECT

public:
    // The colour is asked for at every paint, of this widget (e.g. Palette::systemOrange).
    using Tint = std::function<QColor(const QWidget*)>;

    SymbolMark(QString name, int side, Tint tint, QWidget* parent = nullptr);

    const QString& name() const { return name_; }
    void setName(const QString& name);
    // The colour it paints in now.
    QColor tint() const { return tint_(this); }

    QSize sizeHint() const override { return {side_, side_}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    int side_;
    Tint tint_;
};

} // namespace oskel
