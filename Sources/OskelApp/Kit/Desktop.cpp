#include "Kit/Desktop.hpp"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>

namespace oskel {

namespace {

// No file manager offers the call. A file manager that is slow or fails is left alone: opening the
// folder many seconds later would surprise more than it helps.
bool nobodyAnswers(QDBusError::ErrorType type) {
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

SystemDesktop::SystemDesktop()
    : SystemDesktop(QDBusConnection::sessionBus(), [](const QUrl& url) { QDesktopServices::openUrl(url); }) {}

SystemDesktop::SystemDesktop(QDBusConnection bus, UrlOpener openUrl)
    : bus_(std::move(bus)), openUrl_(std::move(openUrl)) {}

void SystemDesktop::openUrl(const QUrl& url) {
    openUrl_(url);
}

void SystemDesktop::reveal(const std::filesystem::path& file) {
    const QString path = QString::fromStdString(file.native());
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(file.parent_path().native()));
    if (!bus_.isConnected()) {
        openUrl_(folder);
        return;
    }
    // A plain method call: a QDBusInterface would introspect the service and block while it starts.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder, openUrl = openUrl_] {
                         if (watcher->isError() && nobodyAnswers(watcher->error().type())) openUrl(folder);
                         watcher->deleteLater();
                     });
}

} // namespace oskel
