#pragma once

// The Compare page: the original and a cleaned version side by side, the player row and the blind test.

#include "Look/SharedLook.hpp"
#include "Model/ModelTypes.hpp"
#include "Sound/SoundSettings.hpp"

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;

namespace oskel {

class AmbientVoiceWave;
class BlindTestCard;
class BusySpinner;
class MotionReader;
class OskelModel;
class PlayerControls;
class WorkspaceHeading;

// The 90 px space where the cleaned wave would be, outlined with a dashed hairline.
class DashedPlaceholder final : public QWidget {
    Q_OBJECT

public:
    explicit DashedPlaceholder(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The two cards, side by side (top-aligned) where both fit at their least width, else stacked with the
// original first; decided again at every width.
class CompareCards final : public QWidget {
    Q_OBJECT

public:
    static constexpr int cardMinimum = 190 + 2 * 18;
    static constexpr int spacing = 14;
    static constexpr int sideBySideWidth = 2 * cardMinimum + spacing;

    CompareCards(QWidget* original, QWidget* cleaned, QWidget* parent = nullptr);

    bool isSideBySide() const { return width() >= sideBySideWidth; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void place();

    QWidget* original_;
    QWidget* cleaned_;
};

// The page the window shows for Compare. Its only state is the style picked on it, empty each time it is
// built; everything else is read from the model.
class CompareWorkspace final : public QWidget {
    Q_OBJECT

public:
    // `motion` feeds the waves (the desktop portal's reader by default).
    explicit CompareWorkspace(OskelModel& model, QWidget* parent = nullptr, MotionReader* motion = nullptr);

    // The style the cleaned card shows: the one picked, else the name of the current settings.
    QString chosen() const;
    bool needsCustom() const;
    QString style() const { return style_; }

    static QString hint(const Phase& phase);
    static QString description(const QString& chosen);
    // "Noise 13% · Echo 0% · …": each percent rounded, halves away from zero.
    static QString summary(const SoundSettings& settings);

    WorkspaceHeading* heading() const { return heading_; }
    CompareCards* cards() const { return cards_; }
    GroupedSurface* originalCard() const { return originalCard_; }
    GroupedSurface* cleanedCard() const { return cleanedCard_; }
    AmbientVoiceWave* originalWave() const { return originalWave_; }
    AmbientVoiceWave* cleanedWave() const { return cleanedWave_; }
    QPushButton* listenButton() const { return listen_; }
    QComboBox* stylePicker() const { return picker_; }
    QLabel* customNote() const { return customNote_; }
    DashedPlaceholder* placeholder() const { return placeholder_; }
    AccentButton* setUpCustomButton() const { return setUpCustom_; }
    QLabel* descriptionText() const { return description_; }
    QLabel* summaryText() const { return summary_; }
    QPushButton* previewButton() const { return preview_; }
    QPushButton* editButton() const { return edit_; }
    QWidget* playerBox() const { return playerBox_; }
    PlayerControls* player() const { return player_; }
    QLabel* hintText() const { return hint_; }
    BusySpinner* spinner() const { return spinner_; }
    QLabel* footnote() const { return footnote_; }
    BlindTestCard* blindTest() const { return blindTest_; }

private:
    GroupedSurface* makeOriginalCard(MotionReader* motion);
    GroupedSurface* makeCleanedCard(MotionReader* motion);
    QLabel* label(const QString& text, int pixels, bool secondary, QFont::Weight weight = QFont::Normal);
    void refresh();
    void recolor();
    void pickStyle(int index);
    void preview();
    void goToEnhance();

    OskelModel& model_;
    QString style_;
    std::vector<QLabel*> secondaryLabels_;
    WorkspaceHeading* heading_;
    GroupedSurface* originalCard_ = nullptr;
    GroupedSurface* cleanedCard_ = nullptr;
    CompareCards* cards_;
    AmbientVoiceWave* originalWave_ = nullptr;
    AmbientVoiceWave* cleanedWave_ = nullptr;
    QPushButton* listen_ = nullptr;
    QComboBox* picker_ = nullptr;
    QWidget* customBody_ = nullptr;
    QLabel* customNote_ = nullptr;
    DashedPlaceholder* placeholder_ = nullptr;
    AccentButton* setUpCustom_ = nullptr;
    QWidget* styleBody_ = nullptr;
    QLabel* description_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* preview_ = nullptr;
    QPushButton* edit_ = nullptr;
    GroupedSurface* playerBox_;
    PlayerControls* player_;
    QLabel* hint_;
    BusySpinner* spinner_;
    QLabel* footnote_;
    BlindTestCard* blindTest_;
};

} // namespace oskel
