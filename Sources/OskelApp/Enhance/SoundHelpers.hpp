#pragma once

// The sound helpers box of the settings column: the music warning, "Set up for me" with Undo, the typed
// sound request and the note of the last help. It only shows the model's state and calls its actions.

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace oskel {

class BusySpinner;
class OskelModel;

// The help note on a faint accent tint in a rounded rectangle.
class HelpNoteCard : public QWidget {
    Q_OBJECT

public:
    explicit HelpNoteCard(QWidget* parent = nullptr);

    QLabel* note() const { return note_; }
    QLabel* changes() const { return changes_; }

    static constexpr qreal radius = 8;
    static constexpr double tintOpacity = 0.08;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* note_;
    QLabel* changes_;
};

class SoundHelpers : public QWidget {
    Q_OBJECT

public:
    explicit SoundHelpers(OskelModel& model, QWidget* parent = nullptr);

    bool isCompact() const { return compact_; }
    void setCompact(bool compact);

    QWidget* musicWarning() const { return music_; }
    QLabel* musicText() const { return musicText_; }
    QPushButton* setUpButton() const { return setUp_; }
    QPushButton* undoButton() const { return undo_; }
    QLineEdit* requestField() const { return field_; }
    QToolButton* sendButton() const { return send_; }
    BusySpinner* spinner() const { return spinner_; }
    QLabel* failureText() const { return failure_; }
    HelpNoteCard* noteCard() const { return card_; }

private:
    void refresh();
    void followAskText();
    void recolor();

    OskelModel& model_;
    bool compact_ = false;
    QWidget* music_;
    QLabel* musicText_;
    QPushButton* setUp_;
    QPushButton* undo_;
    QLineEdit* field_;
    QToolButton* send_;
    BusySpinner* spinner_;
    QLabel* failure_;
    HelpNoteCard* card_;
};

} // namespace oskel
