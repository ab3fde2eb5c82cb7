#pragma once

// The open, save and folder panels: one interface, Qt's file dialog behind it, and a stand-in with prepared
// replies for tests.

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace oskel {

// The kinds of file a panel offers.
enum class ContentType {
    audioAndMovie,
    wav,
    quickTimeMovie,
    mpeg4Movie,
    markdown,
    subRip,
    webVTT,
    plainText
};

// A name filter for a file dialog, every extension in lower and upper case (native Linux dialogs match
// patterns case-sensitively): "WAV audio (*.wav *.WAV)".
QString nameFilter(ContentType type);

// Where a save panel without a folder of its own starts: the user's Music folder, else the home folder.
QString defaultSaveFolder();

// Window-modal on the main window, or a window of its own.
enum class PanelPresentation { sheet, freeStanding };

// Open, save and folder panels. Every call answers once, later, on the GUI thread: the chosen path, or
// nothing when the user cancelled. Never a nested event loop.
class FilePanels {
public:
    using Reply = std::function<void(std::optional<std::filesystem::path>)>;
    // Several files in the panel's order; none when the user cancelled.
    using FilesReply = std::function<void(std::vector<std::filesystem::path>)>;

    struct SaveRequest {
        std::string suggestedName;
        std::optional<std::filesystem::path> folder; // where it starts; defaultSaveFolder() when absent
        ContentType type = ContentType::wav;
        std::string defaultSuffix; // "wav", "mov", "mp4"
        std::string title;         // the dialog's own when empty
        std::string acceptLabel;   // the dialog's own when empty
    };

    struct FolderRequest {
        std::optional<std::filesystem::path> folder; // where it starts; the dialog's own choice when absent
        std::string acceptLabel;                     // the dialog's own when empty
        std::string message;                         // shown as the title; the dialog's own when empty
    };

    virtual ~FilePanels() = default;
    virtual void openRecording(PanelPresentation presentation, Reply reply) = 0;
    // Any number of audio and video files, with `message` as the panel's title.
    virtual void openRecordings(PanelPresentation presentation, const std::string& message,
                                FilesReply reply) = 0;
    virtual void saveFile(const SaveRequest& request, PanelPresentation presentation, Reply reply) = 0;
    virtual void chooseFolder(const FolderRequest& request, PanelPresentation presentation, Reply reply) = 0;
    void chooseFolder(PanelPresentation presentation, Reply reply) {
        chooseFolder(FolderRequest{}, presentation, std::move(reply));
    }
};

// QFileDialog, shown with open(). Native dialogs follow the desktop (its portal); under the offscreen
// platform Qt's own dialog is used.
class QtFilePanels final : public FilePanels {
public:
    explicit QtFilePanels(QWidget* mainWindow) : mainWindow_(mainWindow) {}

    void openRecording(PanelPresentation presentation, Reply reply) override;
    void openRecordings(PanelPresentation presentation, const std::string& message,
                        FilesReply reply) override;
    void saveFile(const SaveRequest& request, PanelPresentation presentation, Reply reply) override;
    void chooseFolder(const FolderRequest& request, PanelPresentation presentation, Reply reply) override;
    using FilePanels::chooseFolder;

private:
    QPointer<QWidget> mainWindow_;
};

// For tests: answers from a queue of prepared replies (nothing when the queue is empty) and records
// every request.
class FakeFilePanels final : public FilePanels {
public:
    enum class Kind { open, save, folder, openMany };
    struct Request {
        Kind kind;
        PanelPresentation presentation;
        std::optional<SaveRequest> save;
        std::optional<FolderRequest> folder;
        std::string message = {}; // openMany
    };

    std::deque<std::optional<std::filesystem::path>> replies;
    // The answers of openRecordings, apart: none (cancelled) when the queue is empty.
    std::deque<std::vector<std::filesystem::path>> fileReplies;
    std::vector<Request> requests;

    void openRecording(PanelPresentation presentation, Reply reply) override;
    void openRecordings(PanelPresentation presentation, const std::string& message,
                        FilesReply reply) override;
    void saveFile(const SaveRequest& request, PanelPresentation presentation, Reply reply) override;
    void chooseFolder(const FolderRequest& request, PanelPresentation presentation, Reply reply) override;
    using FilePanels::chooseFolder;

private:
    void answer(Reply reply);
};

} // namespace oskel
