#pragma once

// The Compare page's blind-test card: pick engines and start, watch the preparation, then listen to the
// lettered versions, pick a favourite, reveal the engines and adopt one.

#include "Look/SharedLook.hpp"
#include "Sound/SoundSettings.hpp"

#include <QAbstractButton>
#include <QPointer>
#include <set>

class QLabel;

namespace oskel {

class OskelModel;

// A bordered button of the players row: a first line (e.g. the letter) and an optional second one under it,
// filled with the accent while it is the one chosen.
class BlindChoiceButton : public QAbstractButton {
    Q_OBJECT

public:
    BlindChoiceButton(const QString& text, const QFont& font, int minimumLabelWidth,
                      QWidget* parent = nullptr);

    void setSubtitle(const QString& subtitle);
    QString subtitle() const { return subtitle_; }
    void setHighlighted(bool on);
    bool isHighlighted() const { return highlighted_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont font_;
    QString subtitle_;
    int minimumLabelWidth_;
    bool highlighted_ = false;
};

// The card: exactly one of four contents by the model's blind test (none, preparing, failed, listening).
// Leaving it (a hide that is not the window's own minimising, or its destruction) ends any test.
class BlindTestCard : public GroupedSurface {
    Q_OBJECT

public:
    enum class Content { noTest, preparing, failed, listening };

    explicit BlindTestCard(OskelModel& model, QWidget* parent = nullptr);
    ~BlindTestCard() override;

    Content content() const { return content_; }
    // The engines ticked for the next test.
    const std::set<CleanupEngine>& chosen() const { return chosen_; }

protected:
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Lays out the content for the model's test anew; the old content goes once control returns (its
    // button may be the one being clicked).
    void rebuild();
    QWidget* noTestContent();
    QWidget* preparingContent(const QString& status);
    QWidget* failedContent(const QString& failure);
    QWidget* listeningContent();
    void refreshStart();
    void refreshPlayButton();
    QLabel* label(const QString& text, int pixels, bool secondary, QFont::Weight weight = QFont::Normal);
    // The first two engines this computer runs.
    std::set<CleanupEngine> defaultChoice() const;
    void leave();

    QPointer<OskelModel> model_;
    std::set<CleanupEngine> chosen_;
    Content content_ = Content::noTest;
    bool freshOnShow_ = false;
    QWidget* body_ = nullptr;
    QPointer<QAbstractButton> start_;
    QPointer<QLabel> emptyNote_;
    QPointer<QAbstractButton> play_;
};

} // namespace oskel
