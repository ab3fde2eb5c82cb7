/*
 * Carries out SystemDesktop's reveal and openUrl. reveal sends FileManager1.ShowItems
 * asynchronously on the held bus, and opens the parent folder through the stored UrlOpener only
 * when there is no connected bus or the error reply shows that nothing offered the call. Opening
 * goes through that UrlOpener, which by default runs xdg-open in a QProcess without a parent, or
 * uses QDesktopServices when no xdg-open is found. Failures reach the handler through callbacks
 * built by Desktop::failure; the default opener's callbacks fire at most once.
 */
#include "Kit/Desktop.hpp"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <memory>
#include <utility>

namespace oskel {

namespace {

// No file manager offers the call. A file manager that is slow or fails is left alone: opening the
// folder many seconds later would surprise more than it helps.
bool nobodyAnswers(QDBusError::ErrorType type) {
    // These five error types mean no service, object, interface or method took the call, or the
    // bus dropped. Every other error, such as a timeout or an error reply, returns false, so no
    // fallback follows.
    switch (type) {
    case QDBusError::ServiceUnknown:
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
    case QDBusError::Disconnected:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string Desktop::failureSentence(const QUrl& url, bool folder) {
    const QString what = url.isLocalFile() ? url.toLocalFile() : url.toString();
    return (folder ? "Your desktop couldn't show the folder \u201C" : "Your desktop couldn't open \u201C") +
           what.toStdString() + "\u201D.";
}

// Real use: the session bus and openWithDesktop as the opener.
SystemDesktop::SystemDesktop() : SystemDesktop(QDBusConnection::sessionBus(), openWithDesktop) {}

SystemDesktop::SystemDesktop(QDBusConnection bus, UrlOpener openUrl)
    : bus_(std::move(bus)), openUrl_(std::move(openUrl)) {}

void SystemDesktop::openWithDesktop(const QUrl& url, std::function<void()> failed) {
    // Empty when no xdg-open is found on the search path.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        // QDesktopServices answers synchronously, so in this case the failure callback runs before
        // this call returns.
        if (!QDesktopServices::openUrl(url)) failed();
        return;
    }
    // Without a parent: xdg-open may wait for the program it started, which must outlive the window.
    auto* process = new QProcess;
    process->setProgram(opener);
    // A local file goes as a plain path; any other address goes fully percent-encoded as a single
    // argument.
    process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // The callback sits in one shared slot for both handlers; std::exchange empties it on first
    // use, so a second failure report calls nothing.
    auto once = std::make_shared<std::function<void()>>(std::move(failed));
    const auto fail = [once] {
        if (*once) std::exchange(*once, nullptr)();
    };
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, fail](QProcess::ProcessError error) {
                         // Other errors, such as a crash, are followed by finished, which reports
                         // them; only a failed start is handled here.
                         if (error != QProcess::FailedToStart) return;
                         fail();
                         // A process that never started emits no finished, so it is freed here
                         // instead.
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::finished, process,
                     [process, fail](int code, QProcess::ExitStatus status) {
                         // A crash or any nonzero exit code counts as failure; a zero exit counts
                         // as success.
                         if (status != QProcess::NormalExit || code != 0) fail();
                         process->deleteLater();
                     });
    process->start();
}

void SystemDesktop::openUrl(const QUrl& url) {
    // The failure callback is built now, with a copy of the current handler.
    openUrl_(url, failure(url, false));
}

void SystemDesktop::reveal(const std::filesystem::path& file) {
    const QString path = QString::fromStdString(file.native());
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(file.parent_path().native()));
    // Captures copies of the opener, the folder and its failure callback, so running it later
    // touches nothing of this object.
    const auto openFolder = [openUrl = openUrl_, folder, failed = failure(folder, true)] {
        openUrl(folder, failed);
    };
    if (!bus_.isConnected()) {
        openFolder();
        return;
    }
    // A plain method call: a QDBusInterface would introspect the service and block while it starts.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id; the id is left empty.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // Parented to the application, so a watcher whose reply never arrives is still freed at exit.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, openFolder] {
        // Success, or any other error, ends here without opening the folder.
        if (watcher->isError() && nobodyAnswers(watcher->error().type())) openFolder();
        watcher->deleteLater();
    });
}

} // namespace oskel
