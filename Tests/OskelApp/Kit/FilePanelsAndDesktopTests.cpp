/*
 * Tests the Qt file panels, their fake, and the desktop actions that reveal or open files. The
 * panels answer asynchronously through a callback, so each test finds the visible dialog with
 * `openDialog`, drives it directly, then waits for it to close and for the reply. `SystemDesktop`
 * first asks a file manager over D-Bus and opens the containing folder when that cannot be done.
 * An opener that reports failure makes the model put a message in its error banner.
 */
#include "AppTestEnvironment.hpp"
#include "Files/Files.hpp"
#include "Kit/Desktop.hpp"
#include "Kit/FilePanels.hpp"
#include "Model/OskelModel.hpp"
#include "PrivateBus.hpp"
#include "StoredModel.hpp"
#include "TestSupport.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileDialog>
#include <QProcess>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>

using namespace oskel;
namespace fs = std::filesystem;

namespace {

// Scans the top-level widgets for a visible file dialog and returns null when there is none, so it
// serves both to find a panel that has just opened and to wait for it to close.
QFileDialog* openDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    return nullptr;
}

} // namespace

TEST(FilePanels, NameFiltersOfferEveryExtensionInBothCases) {
    EXPECT_EQ(nameFilter(ContentType::wav), "WAV audio (*.wav *.WAV)");
    EXPECT_EQ(nameFilter(ContentType::quickTimeMovie), "QuickTime movie (*.mov *.MOV)");
    EXPECT_EQ(nameFilter(ContentType::mpeg4Movie), "MPEG-4 movie (*.mp4 *.MP4)");
    EXPECT_EQ(nameFilter(ContentType::markdown), "Markdown (*.md *.MD)");
    EXPECT_EQ(nameFilter(ContentType::subRip), "SubRip subtitles (*.srt *.SRT)");
    EXPECT_EQ(nameFilter(ContentType::webVTT), "WebVTT subtitles (*.vtt *.VTT)");
    EXPECT_EQ(nameFilter(ContentType::plainText), "Plain text (*.txt *.TXT)");
    const QString all = nameFilter(ContentType::audioAndMovie);
    EXPECT_TRUE(all.startsWith("Audio and video (*.m4a *.M4A *.wav *.WAV ")) << all.toStdString();
    // Every extension Vantor opens, and the filter agrees with SupportedFiles on each pattern.
    const QString inside = all.section('(', 1).chopped(1);
    const QStringList patterns = inside.split(' ');
    EXPECT_EQ(patterns.size(), 2 * static_cast<qsizetype>(SupportedFiles::audioExtensions.size() +
                                                          SupportedFiles::videoExtensions.size()));
    for (const QString& pattern : patterns)
        EXPECT_NE(SupportedFiles::kind(("take" + pattern.mid(1)).toStdString()), FileKind::other)
            << pattern.toStdString();
}

TEST(FilePanels, OpenPanelAnswersOnceWithTheChosenFileOrNothing) {
    test::TempDir dir;
    std::ofstream(dir / "Take One.WAV") << "x";
    QWidget window;
    window.show();
    QtFilePanels panels(&window);

    std::vector<std::optional<fs::path>> replies;
    // A sheet is expected to be a window-modal dialog parented to the window, and the reply only
    // comes through the callback.
    panels.openRecording(PanelPresentation::sheet, [&](auto path) { replies.push_back(path); });
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), &window);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    // With the non-native dialog the panel is a real QFileDialog widget that the test can find and
    // drive.
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->nameFilters(), QStringList{nameFilter(ContentType::audioAndMovie)});
    EXPECT_TRUE(replies.empty()); // asynchronous: nothing before the user acts
    dialog->setDirectory(QString::fromStdString(dir.path().native()));
    dialog->selectFile(QString::fromStdString((dir / "Take One.WAV").native()));
    // The cast reaches `accept` through `QDialog`'s public declaration; virtual dispatch still
    // runs the file dialog's own version.
    static_cast<QDialog*>(dialog)->accept(); // public there
    ASSERT_TRUE(test::waitFor([&] { return openDialog() == nullptr; }));
    // After the dialog closes, pending events are processed so the queued reply arrives before it
    // is counted.
    QCoreApplication::processEvents();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], dir / "Take One.WAV");

    // The chooser takes a starting folder, an accept label and a title; a free-standing panel has
    // no parent window.
    panels.chooseFolder({dir.path(), "Choose", "Choose where to save cleaned recordings."},
                        PanelPresentation::freeStanding, [&](auto path) { replies.push_back(path); });
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), dir.path());
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Choose");
    EXPECT_EQ(dialog->windowTitle(), "Choose where to save cleaned recordings.");
    // Cancelling answers with an empty path, not with no reply.
    dialog->reject();
    ASSERT_TRUE(test::waitFor([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[1], std::nullopt);
}

TEST(FilePanels, SavePanelSuggestsANameAndSuffix) {
    test::TempDir dir;
    QWidget window;
    window.show();
    QtFilePanels panels(&window);
    // The outer optional tells "no reply yet" apart from a reply that carries no path.
    std::optional<std::optional<fs::path>> reply;
    panels.saveFile({"Interview (Vantor)", dir.path(), ContentType::mpeg4Movie, "mp4",
                     "Export video with cleaned sound", "Export"},
                    PanelPresentation::sheet, [&](auto path) { reply = path; });
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Export video with cleaned sound");
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Export");
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->defaultSuffix(), "mp4");
    EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(dialog->nameFilters(), QStringList{"MPEG-4 movie (*.mp4 *.MP4)"});
    static_cast<QDialog*>(dialog)->accept(); // public there
    ASSERT_TRUE(test::waitFor([&] { return reply.has_value(); }));
    // The suggested name gets the default suffix appended and sits in the given folder.
    EXPECT_EQ(*reply, dir / "Interview (Vantor).mp4");
    test::grabTo(&window, "FilePanels-window");
}

// A save panel without a folder of its own starts in the user's Music folder, else at home: never in the
// folder the program happened to be started from.
TEST(FilePanels, ASavePanelWithoutAFolderStartsInMusicOrHome) {
    const fs::path home = test::AppTestEnvironment::current().home();
    const fs::path music = home / "Music";
    QWidget window;
    window.show();
    QtFilePanels panels(&window);
    // The same panels object is used first with a Music folder and then after removing it.
    for (const bool hasMusic : {true, false}) {
        SCOPED_TRACE(hasMusic ? "with Music" : "without Music");
        if (hasMusic)
            fs::create_directories(music);
        else
            fs::remove_all(music);
        panels.saveFile({"talk (Vantor).wav", std::nullopt, ContentType::wav, "wav", "", ""},
                        PanelPresentation::sheet, [](auto) {});
        QFileDialog* dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), hasMusic ? music : home);
        // The panel must also not start in the working directory of the process.
        EXPECT_NE(fs::path(dialog->directory().absolutePath().toStdString()), fs::current_path());
        dialog->reject();
        // Waiting for the close keeps the next pass from finding this dialog again.
        ASSERT_TRUE(test::waitFor([&] { return openDialog() == nullptr; }));
    }
}

TEST(FilePanels, FakeAnswersFromItsQueueLater) {
    FakeFilePanels panels;
    // Queued replies are used in request order; once the queue is empty, a request is answered as
    // cancelled.
    panels.replies = {fs::path("/tmp/a.wav"), std::nullopt};
    std::vector<std::optional<fs::path>> replies;
    auto keep = [&](auto path) { replies.push_back(path); };
    panels.openRecording(PanelPresentation::sheet, keep);
    panels.saveFile({"b", std::nullopt, ContentType::wav, "wav", "", ""}, PanelPresentation::freeStanding,
                    keep);
    panels.chooseFolder(PanelPresentation::sheet, keep); // queue empty: cancelled
    // The fake answers later, not inside the call, just as the real panels do.
    EXPECT_TRUE(replies.empty());
    ASSERT_TRUE(test::waitFor([&] { return replies.size() == 3; }));
    EXPECT_EQ(replies,
              (std::vector<std::optional<fs::path>>{fs::path("/tmp/a.wav"), std::nullopt, std::nullopt}));
    // Each request is recorded with its kind and, for saves, the details it was given.
    ASSERT_EQ(panels.requests.size(), 3u);
    EXPECT_EQ(panels.requests[1].kind, FakeFilePanels::Kind::save);
    EXPECT_EQ(panels.requests[1].save->suggestedName, "b");
}

// The file manager's interface on a private session bus: the call carries the file's URI.
class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Collects the URIs from every call it receives.
    QStringList shown;
public slots:
    // Exported as a slot, so the D-Bus method name must match exactly; the second argument is
    // ignored.
    void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

TEST(Desktop, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
    std::vector<QUrl> opened;
    const fs::path file = "/tmp/My Takes/Interview #1 (Vantor).wav";

    // No session bus: the folder opens.
    SystemDesktop noBus(QDBusConnection(QString()), [&](const QUrl& url, auto) { opened.push_back(url); });
    noBus.reveal(file);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile("/tmp/My Takes"));

    // Without a bus daemon only the part that needs no bus has run.
    if (!test::haveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is missing";
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    QDBusConnection client = bus.connect("client");
    ASSERT_TRUE(client.isConnected());

    // A bus without a file manager: the call fails and the folder opens.
    SystemDesktop desktop(client, [&](const QUrl& url, auto) { opened.push_back(url); });
    desktop.reveal(file);
    // The call to a missing service fails asynchronously, so the fallback opening shows up only
    // later.
    ASSERT_TRUE(test::waitFor([&] { return opened.size() == 2; }, test::longWait));

    // With one: it is asked, with the file's URI, and nothing else opens.
    QDBusConnection service = bus.connect("service");
    FileManager manager;
    ASSERT_TRUE(
        service.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));
    desktop.reveal(file);
    ASSERT_TRUE(test::waitFor([&] { return !manager.shown.isEmpty(); }, test::longWait));
    // Spaces and '#' are percent-encoded in the URI, while the parentheses stay as they are.
    EXPECT_EQ(manager.shown, QStringList{"file:///tmp/My%20Takes/Interview%20%231%20(Vantor).wav"});
    // The quiet wait leaves time for any late fallback, which must not happen while a file manager
    // answers.
    QTest::qWait(static_cast<int>(test::quietWait.count()));
    EXPECT_EQ(opened.size(), 2u);

    // The fake only records the paths it was asked to reveal.
    FakeDesktop fake;
    fake.reveal(file);
    EXPECT_EQ(fake.revealed, std::vector<fs::path>{file});
}

// xdg-open's failing exit, or none to start, is the desktop's failure; the model says so in its banner.
TEST(Desktop, WhatTheDesktopCouldntOpenIsSaidInTheBanner) {
    test::TempDir dir;
    // Writes an xdg-open script that exits with the given status into its own bin folder. That
    // folder is put first on PATH so `openWithDesktop` runs the script.
    const auto opener = [&](int status) {
        const fs::path bin = dir / ("bin" + std::to_string(status));
        fs::create_directories(bin);
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit " << status << "\n";
        fs::permissions(bin / "xdg-open", fs::perms(0755));
        return bin;
    };
    // Status 0 must never trigger the failure callback within the quiet wait, while 3 and 4 must
    // trigger it.
    for (const int status : {0, 3, 4}) {
        test::ScopedEnv path("PATH", (opener(status).native() + ":/usr/bin:/bin").c_str());
        bool failed = false;
        SystemDesktop::openWithDesktop(QUrl::fromLocalFile("/tmp/Acknowledgements"), [&] { failed = true; });
        if (status != 0) {
            ASSERT_TRUE(test::waitFor([&] { return failed; }, test::longWait)) << status;
        } else {
            QTest::qWait(static_cast<int>(test::quietWait.count()));
            EXPECT_FALSE(failed);
        }
    }

    test::Storage storage;
    auto model = storage.makeModel();
    model->desktop = std::make_shared<SystemDesktop>(
        QDBusConnection(QString()), [](const QUrl&, std::function<void()> failed) { failed(); });
    model->setExportOutcome(ExportOutcome::saved("/tmp/My Takes/take (Vantor).wav"));
    model->revealExportedFile();
    // Revealing the exported file opens its folder, so the message names that folder in curly
    // quotes.
    EXPECT_EQ(model->errorMessage(), "Your desktop couldn't show the folder \u201C/tmp/My Takes\u201D.");
    model->clearError();
    // A failed open of a URL names the local file path in the message.
    model->desktopPort().openUrl(QUrl::fromLocalFile("/usr/share/vantor/Acknowledgements"));
    EXPECT_EQ(model->errorMessage(),
              "Your desktop couldn't open \u201C/usr/share/vantor/Acknowledgements\u201D.");
    model->clearError();
    // Opened: nothing in the banner.
    model->desktop = std::make_shared<SystemDesktop>(QDBusConnection(QString()), [](const QUrl&, auto) {});
    model->revealExportedFile();
    EXPECT_FALSE(model->errorMessage());
}

#include "FilePanelsAndDesktopTests.moc"
