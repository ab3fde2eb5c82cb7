#pragma once

// The insights panel under the Enhance page: the transcript tip over one rounded panel of six tabs,
// each tab's count and news dot, and the selected tab's content.

#include "Look/RowTab.hpp"
#include "Model/ModelTypes.hpp"

#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace oskel {

class InsightNote;
class OskelModel;

// The tip above the panel once the transcript is ready: a dot, the text and a close button that turns
// the tip off for good (Settings ▸ General turns it on again).
class InsightsTip : public QWidget {
    Q_OBJECT

public:
    explicit InsightsTip(OskelModel& model, QWidget* parent = nullptr);

    // The tip is wanted, the transcript is ready and it holds words.
    static bool isWanted(const OskelModel& model);

    QLabel* label() const { return label_; }
    QToolButton* closeButton() const { return close_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void tintClose();

    QLabel* label_;
    QToolButton* close_;
};

// One tab of the strip, painted as one piece: symbol, title and count badge in a padded rounded
// rectangle (all of it clickable), and the news dot over its top-trailing corner. The keyboard walks the
// row of them (RowTab); checked is the tab shown.
class InsightTabButton : public RowTab {
    Q_OBJECT

public:
    explicit InsightTabButton(InsightTab tab, QWidget* parent = nullptr);

    InsightTab tab() const { return tab_; }
    std::optional<int> badge() const { return badge_; }
    bool hasNewsDot() const { return news_; }
    void setBadge(std::optional<int> badge);
    void setNewsDot(bool news);

    // Where the badge capsule and the dot are drawn, in the button's coordinates (empty when absent).
    QRectF badgeRect() const;
    QRectF dotRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont titleFont() const;
    QFont badgeFont() const;
    int badgeWidth() const;

    InsightTab tab_;
    QString symbol_;
    std::optional<int> badge_;
    bool news_ = false;
};

// The panel itself holds no state: the selection, counts, dots and tip follow the model, and a change of
// any other property (the play position, the meter) never reaches its layout.
class InsightsPanel : public QWidget {
    Q_OBJECT

public:
    // Makes one tab's content; the content is deleted when another tab is shown.
    using ContentMaker = std::function<QWidget*(OskelModel&)>;

    static constexpr qreal radius = 10;
    static constexpr int contentPadding = 14;

    explicit InsightsPanel(OskelModel& model, QWidget* parent = nullptr);

    // The count shown on a tab, or nothing for no badge: word-check places, the distinct background
    // sounds (not the events) once listened, and Tighten's suggestions; never a zero.
    static std::optional<int> badge(const OskelModel& model, InsightTab tab);
    // The content each tab shows in a recording (InsightTabs.cpp).
    static QWidget* makeContent(InsightTab tab, OskelModel& model);
    // The symbol of a tab.
    static QString symbol(InsightTab tab);
    static const QString openNoteText;

    // Shows `maker`'s content for `tab` in place of the tab's own.
    void setContentMaker(InsightTab tab, ContentMaker maker);

    InsightsTip* tip() const { return tip_; }
    InsightTabButton* tabButton(InsightTab tab) const;
    // The widget in the content area now: the note asking to open a recording, or the tab's content.
    QWidget* content() const { return content_; }
    // How many times content was made, for the tests and the benchmark.
    int contentBuilds() const { return contentBuilds_; }

signals:
    // The content is about to be replaced by another tab's (or the note's), which may be shorter.
    void contentAboutToChange();

private:
    void modelChanged(int prop);
    void refreshTabs();
    void refreshTip();
    void rebuildContent();

    OskelModel& model_;
    InsightsTip* tip_;
    QWidget* part_;
    std::array<InsightTabButton*, 6> buttons_{};
    QVBoxLayout* area_;
    QPointer<QWidget> content_;
    std::array<ContentMaker, 6> makers_;
    std::optional<bool> showsOpenNote_;
    InsightTab shownTab_ = InsightTab::words;
    int contentBuilds_ = 0;
};

} // namespace oskel
