#pragma once

// The Show notes tab: what the model's show notes state calls for, from the offer to write them to the
// written notes.

#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace oskel {

class AccentButton;
class InsightBody;
class InsightNote;
class OskelModel;
class ShowNotesView;

// Holds no state: it follows the transcript, the show notes' status and the notes. What it shows is made
// again only when the case changes or new notes arrive; a new status text of the same case updates in place.
class ShowNotesTab : public QWidget {
    Q_OBJECT

public:
    static const QString noTranscriptText;
    static const QString offerText;
    static const QString idleText;

    explicit ShowNotesTab(OskelModel& model, QWidget* parent = nullptr);

    // What is on show; null where the case doesn't have it.
    InsightNote* note() const { return note_; }
    AccentButton* writeButton() const { return write_; }
    QPushButton* tryAgainButton() const { return tryAgain_; }
    InsightBody* body() const { return body_; }
    ShowNotesView* view() const;

private:
    enum class Case { noTranscript, idle, failed, body };

    Case currentCase() const;
    void modelChanged(int prop);
    void present(bool notesChanged);
    void clear();
    QWidget* noteRow(InsightNote* note, QPushButton* button);

    OskelModel& model_;
    QVBoxLayout* stack_;
    QWidget* shown_ = nullptr;
    Case case_ = Case::noTranscript;
    InsightNote* note_ = nullptr;
    AccentButton* write_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    InsightBody* body_ = nullptr;
};

} // namespace oskel
