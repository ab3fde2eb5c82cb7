#pragma once

// A private D-Bus session bus for one test: a dbus-daemon of its own, and connections to it by name.

#include "WorkWait.hpp"

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace oskel::test {

class PrivateBus {
public:
    PrivateBus() {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        // A program started: only a hang guard, as it answers as soon as it is up.
        if (!daemon_.waitForStarted(static_cast<int>(workWait.count())) ||
            !daemon_.waitForReadyRead(static_cast<int>(workWait.count())))
            return;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        daemon_.kill();
        daemon_.waitForFinished();
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return !address_.isEmpty(); }
    // Connection names are process-wide: use ones no other test uses.
    QDBusConnection connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

} // namespace oskel::test
