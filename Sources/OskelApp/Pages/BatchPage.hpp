#pragma once

// The Batch page: the queue of recordings to clean together, each row's status, and the run's footer with
// its overall progress and "Stop". Everything shown is the model's; the page keeps no state of its own.

#include "Look/FileList.hpp"
#include "Values/Uuid.hpp"

#include <QWidget>
#include <vector>

class QLabel;
class QPushButton;
class QToolButton;

namespace oskel {

class AccentButton;
class ElidedLabel;
class EmptyStatePlaceholder;
class ProgressLine;
class GroupedSurface;
class OskelModel;
class WorkspaceHeading;
struct BatchRecording;

// One queued recording: the waveform mark, the name over the status (and, while it is processed, its
// progress bar), "Show" once it is exported, and the remove button.
class BatchRow : public FileListRow {
    Q_OBJECT

public:
    static constexpr int progressWidth = 260;

    BatchRow(OskelModel& model, const BatchRecording& item, QWidget* parent = nullptr);

    const Uuid& id() const { return id_; }
    ElidedLabel* name() const { return name_; }
    QLabel* status() const { return status_; }
    ProgressLine* progress() const { return progress_; }
    QPushButton* showButton() const { return show_; }
    // The same row's newer state.
    void update(const BatchRecording& item, bool running);

private:
    OskelModel& model_;
    Uuid id_;
    ElidedLabel* name_;
    QLabel* status_;
    ProgressLine* progress_;
    QPushButton* show_;
    QToolButton* remove_;
};

// The page the window shows for Batch.
class BatchWorkspace : public QWidget {
    Q_OBJECT

public:
    static constexpr int overallWidth = 140;

    explicit BatchWorkspace(OskelModel& model, QWidget* parent = nullptr);

    WorkspaceHeading* heading() const { return heading_; }
    QPushButton* addButton() const { return add_; }
    // The queue's card, or nothing while the queue is empty.
    GroupedSurface* card() const { return list_.card(); }
    EmptyStatePlaceholder* placeholder() const { return list_.placeholder(); }
    const std::vector<BatchRow*>& rows() const { return list_.rows(); }
    int dividerCount() const { return list_.dividerCount(); }
    QLabel* summary() const { return summary_; }
    QLabel* message() const { return message_; }
    // Says which engine runs when the settings ask for one this computer lacks; hidden otherwise.
    QLabel* engineNote() const { return engineNote_; }
    // Shown while a batch runs: the percent, the bar and "Stop".
    QWidget* runningBox() const { return running_; }
    QLabel* percent() const { return percent_; }
    ProgressLine* overall() const { return overall_; }
    QPushButton* stopButton() const { return stop_; }
    AccentButton* startButton() const { return start_; }

private:
    void refreshQueue();
    void rebuildList();
    void refreshFooter();

    OskelModel& model_;
    WorkspaceHeading* heading_;
    QPushButton* add_;
    FileListPlace<BatchRow> list_;
    QLabel* summary_;
    QLabel* message_;
    QLabel* engineNote_;
    QWidget* running_;
    QLabel* percent_;
    ProgressLine* overall_;
    QPushButton* stop_;
    AccentButton* start_;
};

} // namespace oskel
