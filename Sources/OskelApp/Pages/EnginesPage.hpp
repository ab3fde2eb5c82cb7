#pragma once

// The Audio engines page: what each cleanup engine is for, which one the settings use, and the choice.

#include "Look/SharedLook.hpp"
#include "Sound/SoundSettings.hpp"

#include <QLabel>
#include <QWidget>
#include <array>

class QPushButton;

namespace oskel {

class OskelModel;
class WorkspaceHeading;

// The "Recommended" capsule: accent text on a faint accent fill.
class EngineBadge : public QLabel {
    Q_OBJECT

public:
    explicit EngineBadge(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// One engine's card: title line, badge, the choose button or why there is none, description and note.
class EngineCard : public GroupedSurface {
    Q_OBJECT

public:
    // `runs` is whether this computer can run the engine, asked when the page was built.
    EngineCard(OskelModel& model, CleanupEngine engine, bool runs, QWidget* parent = nullptr);

    CleanupEngine engine() const { return engine_; }
    QLabel* titleLine() const { return title_; }
    EngineBadge* badge() const { return badge_; }
    // The choose button, or nothing where the engine can't run here.
    QPushButton* button() const { return button_; }
    // "Not available…" or "Not installed…", or nothing where the engine runs.
    QLabel* unavailable() const { return unavailable_; }
    QLabel* description() const { return description_; }
    QLabel* note() const { return note_; }

    void refresh();

private:
    void recolor();

    OskelModel& model_;
    CleanupEngine engine_;
    QLabel* title_;
    EngineBadge* badge_ = nullptr;
    QPushButton* button_ = nullptr;
    QLabel* unavailable_ = nullptr;
    QLabel* description_;
    QLabel* note_ = nullptr;
};

// The page the window shows for Audio engines. It keeps nothing: availability is asked once as it is
// built, everything else is read from the model.
class EngineWorkspace : public QWidget {
    Q_OBJECT

public:
    explicit EngineWorkspace(OskelModel& model, QWidget* parent = nullptr);

    WorkspaceHeading* heading() const { return heading_; }
    // In the order clean, pro, apple.
    const std::array<EngineCard*, 3>& cards() const { return cards_; }
    EngineCard* card(CleanupEngine engine) const;
    QWidget* controlsCard() const { return controls_; }
    QLabel* footnote() const { return footnote_; }

private:
    void recolor();

    OskelModel& model_;
    WorkspaceHeading* heading_;
    std::array<EngineCard*, 3> cards_{};
    QWidget* controls_;
    QLabel* controlsDetail_;
    QLabel* controlsHint_;
    QLabel* footnote_;
};

} // namespace oskel
