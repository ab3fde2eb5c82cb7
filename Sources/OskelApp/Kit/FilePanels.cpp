/*
 * Builds QFileDialogs for QtFilePanels and answers their callers through callbacks, and plays
 * FakeFilePanels's prepared replies back the same deferred way. makeDialog and makeFilesDialog
 * create a dialog that deletes itself on close, pick its parent and modality from the
 * presentation, and keep the reply in a shared slot that the first answering signal empties, so
 * each reply runs once. The panel methods then set mode, filter, start folder and labels and call
 * open(), which returns at once; the answer arrives later from the dialog's signals.
 */
#include "Kit/FilePanels.hpp"

#include "Files/Files.hpp"
#include "Kit/LocalPaths.hpp"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTimer>

namespace oskel {

namespace {

// Each extension appears in lower and upper case: {"wav"} gives "*.wav *.WAV", and "Wav" is
// lowered first.
QString patterns(std::initializer_list<std::string_view> extensions) {
    QStringList out;
    for (std::string_view e : extensions) {
        // The explicit size is needed because a string_view need not end in a null byte.
        const QString lower = QString::fromLatin1(e.data(), static_cast<qsizetype>(e.size())).toLower();
        out << QStringLiteral("*.") + lower << QStringLiteral("*.") + lower.toUpper();
    }
    return out.join(QLatin1Char(' '));
}

// Audio extensions come first, then video, each in both cases.
QString audioAndMoviePatterns() {
    QStringList out;
    auto add = [&](const auto& list) {
        for (std::string_view e : list)
            out << patterns({e});
    };
    add(SupportedFiles::audioExtensions);
    add(SupportedFiles::videoExtensions);
    return out.join(QLatin1Char(' '));
}

QFileDialog* makeDialog(QWidget* mainWindow, PanelPresentation presentation, FilePanels::Reply reply) {
    // A sheet takes the main window as parent; a free-standing panel, or a missing main window,
    // has none.
    auto* dialog = new QFileDialog(presentation == PanelPresentation::sheet ? mainWindow : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Window modality only makes sense with a parent, so it is set only when there is one.
    if (presentation == PanelPresentation::sheet && mainWindow) dialog->setWindowModality(Qt::WindowModal);
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        dialog->setOption(QFileDialog::DontUseNativeDialog);
    // Exactly one answer: a chosen file, or nothing when the dialog closes without one.
    auto pending = std::make_shared<FilePanels::Reply>(std::move(reply));
    // The desktop's dialog answers with a URL first, which keeps every byte of the name; its text that
    // follows has U+FFFD for bytes that are not UTF-8. Qt's own dialog gives only the text.
    QObject::connect(dialog, &QFileDialog::urlSelected, dialog, [pending](const QUrl& url) {
        // When the URL gives no local path, this returns and fileSelected's text answers instead.
        const auto file = LocalPaths::fromUrl(url);
        if (!file) return;
        // Emptying the slot here means the fileSelected and finished handlers that follow find
        // nothing to call.
        if (auto r = std::exchange(*pending, nullptr)) r(*file);
    });
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [pending](const QString& file) {
        // Runs the reply only if urlSelected hasn't already answered.
        if (auto r = std::exchange(*pending, nullptr)) r(LocalPaths::fromText(file));
    });
    QObject::connect(dialog, &QDialog::finished, dialog, [pending](int) {
        // If the slot is still full when the dialog finishes, no file was chosen, and the reply
        // gets nullopt.
        if (auto r = std::exchange(*pending, nullptr)) r(std::nullopt);
    });
    return dialog;
}

// The same for several files: exactly one answer, the chosen files or none.
QFileDialog* makeFilesDialog(QWidget* mainWindow, PanelPresentation presentation,
                             FilePanels::FilesReply reply) {
    auto* dialog = new QFileDialog(presentation == PanelPresentation::sheet ? mainWindow : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (presentation == PanelPresentation::sheet && mainWindow) dialog->setWindowModality(Qt::WindowModal);
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        dialog->setOption(QFileDialog::DontUseNativeDialog);
    auto pending = std::make_shared<FilePanels::FilesReply>(std::move(reply));
    // URLs first where the dialog gives them (every byte of the name), as for one file.
    QObject::connect(dialog, &QFileDialog::urlsSelected, dialog, [pending](const QList<QUrl>& urls) {
        std::vector<std::filesystem::path> files;
        for (const QUrl& url : urls)
            if (auto file = LocalPaths::fromUrl(url)) files.push_back(std::move(*file));
        // If no URL yields a local path, filesSelected's text answers instead.
        if (files.empty()) return;
        if (auto r = std::exchange(*pending, nullptr)) r(std::move(files));
    });
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [pending](const QStringList& texts) {
        std::vector<std::filesystem::path> files;
        for (const QString& text : texts)
            files.push_back(LocalPaths::fromText(text));
        // An empty text list would answer with an empty vector, the same as a cancel.
        if (auto r = std::exchange(*pending, nullptr)) r(std::move(files));
    });
    QObject::connect(dialog, &QDialog::finished, dialog, [pending](int) {
        // Closing without a selection answers with an empty vector.
        if (auto r = std::exchange(*pending, nullptr)) r({});
    });
    return dialog;
}

} // namespace

QString defaultSaveFolder() {
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    // The Music location is used only when Qt names one and it exists as a folder; otherwise the
    // home folder.
    if (!music.isEmpty() && QFileInfo(music).isDir()) return music;
    return QDir::homePath();
}

// Pairs a description with its patterns, e.g. markdown gives "Markdown (*.md *.MD)".
QString nameFilter(ContentType type) {
    switch (type) {
    case ContentType::audioAndMovie:
        return QStringLiteral("Audio and video (%1)").arg(audioAndMoviePatterns());
    case ContentType::wav:
        return QStringLiteral("WAV audio (%1)").arg(patterns({"wav"}));
    case ContentType::quickTimeMovie:
        return QStringLiteral("QuickTime movie (%1)").arg(patterns({"mov"}));
    case ContentType::mpeg4Movie:
        return QStringLiteral("MPEG-4 movie (%1)").arg(patterns({"mp4"}));
    case ContentType::markdown:
        return QStringLiteral("Markdown (%1)").arg(patterns({"md"}));
    case ContentType::subRip:
        return QStringLiteral("SubRip subtitles (%1)").arg(patterns({"srt"}));
    case ContentType::webVTT:
        return QStringLiteral("WebVTT subtitles (%1)").arg(patterns({"vtt"}));
    case ContentType::plainText:
        return QStringLiteral("Plain text (%1)").arg(patterns({"txt"}));
    }
    // Reached only by a value outside the enumerators; gives an empty filter.
    return {};
}

void QtFilePanels::openRecording(PanelPresentation presentation, Reply reply) {
    QFileDialog* dialog = makeDialog(mainWindow_, presentation, std::move(reply));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // ExistingFile lets the user pick only a file that exists.
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(nameFilter(ContentType::audioAndMovie));
    dialog->setWindowTitle(QStringLiteral("Choose a voice recording or a video"));
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    dialog->open();
}

void QtFilePanels::openRecordings(PanelPresentation presentation, const std::string& message,
                                  FilesReply reply) {
    QFileDialog* dialog = makeFilesDialog(mainWindow_, presentation, std::move(reply));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // ExistingFiles allows several files; the panel has no label or other title.
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilter(nameFilter(ContentType::audioAndMovie));
    // Qt's dialog has no message line; the title carries it.
    dialog->setWindowTitle(QString::fromStdString(message));
    dialog->open();
}

void QtFilePanels::saveFile(const SaveRequest& request, PanelPresentation presentation, Reply reply) {
    QFileDialog* dialog = makeDialog(mainWindow_, presentation, std::move(reply));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(nameFilter(request.type));
    // The suffix is added when the user types a name without one.
    dialog->setDefaultSuffix(QString::fromStdString(request.defaultSuffix));
    // Never the process's working folder, which is wherever the program was started from.
    dialog->setDirectory(request.folder ? QFile::decodeName(request.folder->c_str()) : defaultSaveFolder());
    // Fills the name field with the suggested name.
    dialog->selectFile(QString::fromStdString(request.suggestedName));
    if (!request.title.empty()) dialog->setWindowTitle(QString::fromStdString(request.title));
    if (!request.acceptLabel.empty())
        dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(request.acceptLabel));
    dialog->open(); // Qt asks before replacing a file (ConfirmOverwrite is on)
}

void QtFilePanels::chooseFolder(const FolderRequest& request, PanelPresentation presentation, Reply reply) {
    QFileDialog* dialog = makeDialog(mainWindow_, presentation, std::move(reply));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // Without a folder, the dialog's own start folder is kept.
    if (request.folder) dialog->setDirectory(QString::fromStdString(request.folder->native()));
    // Qt's dialog has no message line; the title carries it.
    if (!request.message.empty()) dialog->setWindowTitle(QString::fromStdString(request.message));
    if (!request.acceptLabel.empty())
        dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(request.acceptLabel));
    dialog->open();
}

void FakeFilePanels::answer(Reply reply) {
    // An empty queue answers nullopt, as a cancelled panel would.
    std::optional<std::filesystem::path> value;
    if (!replies.empty()) {
        value = replies.front();
        replies.pop_front();
    }
    // Later, as a real panel would.
    QTimer::singleShot(0, [reply = std::move(reply), value] { reply(value); });
}

void FakeFilePanels::openRecording(PanelPresentation presentation, Reply reply) {
    // Records the kind and presentation; only save and folder requests carry a request copy.
    requests.push_back({Kind::open, presentation, std::nullopt, std::nullopt});
    answer(std::move(reply));
}

void FakeFilePanels::openRecordings(PanelPresentation presentation, const std::string& message,
                                    FilesReply reply) {
    requests.push_back({Kind::openMany, presentation, std::nullopt, std::nullopt, message});
    std::vector<std::filesystem::path> files;
    // An empty queue answers with an empty vector, which callers read as a cancel.
    if (!fileReplies.empty()) {
        files = std::move(fileReplies.front());
        fileReplies.pop_front();
    }
    QTimer::singleShot(0, [reply = std::move(reply), files = std::move(files)] { reply(files); });
}

void FakeFilePanels::saveFile(const SaveRequest& request, PanelPresentation presentation, Reply reply) {
    // Stores a copy of the request for tests to inspect.
    requests.push_back({Kind::save, presentation, request, std::nullopt});
    answer(std::move(reply));
}

void FakeFilePanels::chooseFolder(const FolderRequest& request, PanelPresentation presentation, Reply reply) {
    requests.push_back({Kind::folder, presentation, std::nullopt, request});
    answer(std::move(reply));
}

} // namespace oskel
