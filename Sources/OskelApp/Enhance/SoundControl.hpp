#pragma once

// One slider row of the cleanup settings: title and value, an optional hint, and a slider over 0...100.

#include "Sound/SoundSettings.hpp"

#include <QSlider>
#include <QWidget>

class QLabel;

namespace oskel {

class OskelModel;

// QSlider counts in whole steps; the settings are any value 0...100, so the slider counts hundredths.
class PercentSlider : public QSlider {
    Q_OBJECT

public:
    static constexpr int scale = 100;

    explicit PercentSlider(QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
};

class SoundControl : public QWidget {
    Q_OBJECT

public:
    using Key = double SoundSettings::*;

    SoundControl(OskelModel& model, const QString& title, const QString& hint, Key key, bool showsHint,
                 QWidget* parent = nullptr);

    void setShowsHint(bool shows);
    bool showsHint() const { return showsHint_; }
    Key key() const { return key_; }

    // The value rounded to a whole percent, halves away from zero: 64.5 gives "65%".
    static QString valueText(double percent);

    QLabel* titleLabel() const { return title_; }
    QLabel* valueLabel() const { return value_; }
    QLabel* hintLabel() const { return hint_; }
    PercentSlider* slider() const { return slider_; }

private:
    void follow();
    void write(int hundredths);
    void recolor();

    OskelModel& model_;
    Key key_;
    bool showsHint_;
    QLabel* title_;
    QLabel* value_;
    QLabel* hint_;
    PercentSlider* slider_;
};

} // namespace oskel
