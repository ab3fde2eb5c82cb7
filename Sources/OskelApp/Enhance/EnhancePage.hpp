#pragma once

// The Enhance page: the sound panel beside the settings column, a divider, then the bottom bar.

#include <QWidget>
#include <map>

namespace oskel {

class EnhanceBottomBar;
class FileRow;
class OskelModel;
class SoundArea;
class SoundInspector;
class SoundToolbar;
class TransportStrip;
class PlaybackKeys;
class OverviewStrip;

namespace WorkspaceCapture {
// The sound panel's measured width under each whole content width it was shown at; the workspace
// capture reads it. GUI thread only.
std::map<int, int>& previewWidths();
} // namespace WorkspaceCapture

// The open recording in one rounded frame: file row, sound toolbar, sound area, overview strip and
// transport.
class SoundPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int toolbarHeight = 38;
    static constexpr int overviewHeight = 38;
    static constexpr int transportHeight = 60;
    static constexpr qreal radius = 10;

    explicit SoundPanel(OskelModel& model, QWidget* parent = nullptr);

    void setSizes(double contentWidth, int soundHeight, bool compact);

    FileRow* fileRow() const { return fileRow_; }
    SoundArea* soundArea() const { return soundArea_; }
    QWidget* toolbarPlace() const { return toolbarPlace_; }
    SoundToolbar* toolbar() const { return toolbar_; }
    QWidget* overviewPlace() const { return overviewPlace_; }
    OverviewStrip* overview() const { return overview_; }
    QWidget* transportPlace() const { return transportPlace_; }
    TransportStrip* transport() const { return transport_; }
    PlaybackKeys* playbackKeys() const { return keys_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void recordWidth();

    FileRow* fileRow_;
    QWidget* toolbarPlace_;
    SoundToolbar* toolbar_ = nullptr;
    SoundArea* soundArea_;
    QWidget* overviewPlace_;
    QWidget* transportPlace_;
    TransportStrip* transport_;
    OverviewStrip* overview_ = nullptr;
    PlaybackKeys* keys_;
    OskelModel& model_;
    QWidget* outline_;
    int recordKey_ = -1;
    bool recordPending_ = false;
};

// The page the window shows for Enhance; the window hands it the content width and the sound area's
// height on every resize, and compact and the column width follow from them. The insights panel comes
// from the window (it lives a room above this page) and sits last, under the bottom bar.
class EnhancePage : public QWidget {
    Q_OBJECT

public:
    explicit EnhancePage(OskelModel& model, QWidget* parent = nullptr);

    void setSizes(double contentWidth, double soundHeight);
    double contentWidth() const { return contentWidth_; }
    double soundHeight() const { return soundHeight_; }
    bool isCompact() const;

    SoundPanel* soundPanel() const { return panel_; }
    // The settings column's place, at its final width.
    QWidget* settingsColumn() const { return settingsColumn_; }
    SoundInspector* inspector() const { return inspector_; }
    EnhanceBottomBar* bottomBar() const { return bottomBar_; }
    // Places `insights` last on the page, replacing (and deleting) any earlier one.
    void setInsights(QWidget* insights);
    QWidget* insights() const { return insights_; }

private:
    double contentWidth_ = 0;
    double soundHeight_ = 0;
    SoundPanel* panel_;
    QWidget* settingsColumn_;
    SoundInspector* inspector_;
    EnhanceBottomBar* bottomBar_;
    QWidget* insights_ = nullptr;
};

} // namespace oskel
