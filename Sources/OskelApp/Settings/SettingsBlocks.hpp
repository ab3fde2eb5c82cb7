#pragma once

// The pieces every Settings page is made of: the titled card, its rows, the small switch and the texts
// that keep their colour through light and dark.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

class QVBoxLayout;

namespace oskel {

// A label in one of the settings' text colours, kept through changes of the appearance.
class SettingsLabel : public QLabel {
    Q_OBJECT

public:
    enum class Tone { primary, secondary, accent, warning };

    SettingsLabel(const QString& text, int pixels, QFont::Weight weight = QFont::Normal,
                  Tone tone = Tone::primary, QWidget* parent = nullptr);

    Tone tone() const { return tone_; }
    void setTone(Tone tone);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColor();

    Tone tone_;
};

// A card with an optional title above it; its rows are added with addRow(), the dividers between them by
// the page.
class SettingsGroup : public QWidget {
    Q_OBJECT

public:
    explicit SettingsGroup(const QString& title = {}, QWidget* parent = nullptr);

    // Nothing for a group without a title.
    QLabel* titleLabel() const { return title_; }
    QWidget* card() const { return card_; }
    // Adds a row (or a divider, or any widget) at the bottom of the card.
    void addRow(QWidget* row);
    void insertRow(int index, QWidget* row);
    QVBoxLayout* rows() const { return rows_; }

private:
    QLabel* title_ = nullptr;
    QWidget* card_;
    QVBoxLayout* rows_;
};

// A row of a card: the title over an optional help text, which wraps and is never cut, and a control at
// the right. A row without a control keeps its height.
class SettingsRow : public QWidget {
    Q_OBJECT

public:
    SettingsRow(const QString& title, const QString& help, QWidget* control, QWidget* parent = nullptr);

    QString title() const;
    QString help() const;
    // An empty help hides the line.
    void setHelp(const QString& help);
    void setTitle(const QString& title);

    QLabel* titleLabel() const { return title_; }
    QLabel* helpLabel() const { return help_; }
    QWidget* control() const { return control_; }

private:
    SettingsLabel* title_;
    SettingsLabel* help_;
    QWidget* control_;
};

// The small switch of the settings rows: a toggle of about 26 × 15 px in the accent when on. Its title is
// not shown; it is the accessible name. Reported as a check box.
class SettingsSwitch : public QAbstractButton {
    Q_OBJECT

public:
    explicit SettingsSwitch(const QString& title, QWidget* parent = nullptr);

    // Shows `on` without emitting toggled: the page follows its model, which already holds it.
    void follow(bool on);

    QSize sizeHint() const override { return {26, 15}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace oskel
