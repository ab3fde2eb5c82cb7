#pragma once

// Whether the desktop wants dark colours: the XDG portal's colour scheme, else GTK_THEME.

#include <QDBusConnection>
#include <QObject>
#include <optional>

class QDBusError;
class QDBusMessage;
class QDBusVariant;

namespace oskel {

// Whether the desktop asks applications for dark colours.
class ColorSchemeReader : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual bool prefersDark() const = 0;

signals:
    void changed();
};

// The XDG desktop portal's "color-scheme" (1 dark, 2 light, 0 no preference, which is light), asked
// without waiting and followed through its SettingChanged signal. Until the portal answers, and without
// one, GTK_THEME ending in ":dark" means dark.
class PortalColorScheme final : public ColorSchemeReader {
    Q_OBJECT

public:
    explicit PortalColorScheme(QDBusConnection bus = QDBusConnection::sessionBus(),
                               QObject* parent = nullptr);

    bool prefersDark() const override;

    static bool gtkThemeIsDark();
    // A portal's answer, however deeply wrapped in variants; nothing when it is not a number.
    static std::optional<bool> darkFromPortalValue(const QVariant& value);

    // The portal is asked with this time-out, so a slow one never holds anything up for long.
    static constexpr int askTimeoutMs = 300;

private slots:
    void readAnswered(const QDBusMessage& reply);
    void readFailed(const QDBusError& error);
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void setPortalAnswer(bool dark);

    QDBusConnection bus_;
    std::optional<bool> portal_;
    bool answered_ = false; // a change signal wins over a late answer to the first question
};

} // namespace oskel
