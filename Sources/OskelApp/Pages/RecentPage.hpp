#pragma once

// The Recent page: the recordings cleaned so far, each to open again or remove, and the whole list to clear.

#include "Look/FileList.hpp"
#include "Pages/SessionDateLine.hpp"
#include "Values/Uuid.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <vector>

class QLabel;
class QPushButton;
class QToolButton;

namespace oskel {

class ElidedLabel;
class EmptyStatePlaceholder;
class GroupedSurface;
class OskelModel;
class WorkspaceHeading;
struct SavedSession;

// One entry: the waveform mark, the name over the date line, "Open" and the remove button.
class RecentRow : public FileListRow {
    Q_OBJECT

public:
    RecentRow(OskelModel& model, const SavedSession& session, const SessionDateFormat& dates,
              QWidget* parent = nullptr);

    const Uuid& id() const { return id_; }
    ElidedLabel* name() const { return name_; }
    QLabel* dateLine() const { return dateLine_; }
    QPushButton* openButton() const { return open_; }
    void setBusy(bool busy);

private:
    Uuid id_;
    ElidedLabel* name_;
    QLabel* dateLine_;
    QPushButton* open_;
    QToolButton* remove_;
};

// The page the window shows for Recent. It keeps only the open confirmation; the list is the model's.
class LibraryWorkspace : public QWidget {
    Q_OBJECT

public:
    explicit LibraryWorkspace(OskelModel& model, QWidget* parent = nullptr);

    WorkspaceHeading* heading() const { return heading_; }
    QPushButton* clearButton() const { return clear_; }
    // The list's card, or nothing while the list is empty.
    GroupedSurface* card() const { return list_.card(); }
    EmptyStatePlaceholder* placeholder() const { return list_.placeholder(); }
    const std::vector<RecentRow*>& rows() const { return list_.rows(); }
    int dividerCount() const { return list_.dividerCount(); }
    // The clear confirmation while it is open.
    QMessageBox* confirmation() const { return confirmation_; }

    // Asks before clearing the list and the cleaned-sound cache.
    void confirmClear();

private:
    void rebuildList();
    void refreshBusy();

    OskelModel& model_;
    SessionDateFormat dates_;
    WorkspaceHeading* heading_;
    QPushButton* clear_;
    FileListPlace<RecentRow> list_;
    QPointer<QMessageBox> confirmation_;
};

} // namespace oskel
