#pragma once

// What the desktop asks of applications' looks: dark colours (the XDG portal's colour scheme, else
// GTK_THEME) and less motion (the portal's GNOME or KDE animation settings).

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

// Whether the desktop asks applications for less motion.
class MotionReader : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual bool reducesMotion() const = 0;

signals:
    void changed();
};

// The desktop's animation settings through the XDG portal: GNOME's "enable-animations" false or KDE's
// "AnimationDurationFactor" 0 mean less motion. Asked without waiting and followed through SettingChanged;
// until the portal answers, and without one, motion stays on.
class PortalReducedMotion final : public MotionReader {
    Q_OBJECT

public:
    explicit PortalReducedMotion(QDBusConnection bus = QDBusConnection::sessionBus(),
                                 QObject* parent = nullptr);

    // The reader of the process, on the session bus, made on first use.
    static MotionReader& shared();

    bool reducesMotion() const override { return gnomeReduces_ || kdeReduces_; }

    // A portal's answer for one of the two keys, however deeply wrapped in variants; nothing for a key
    // that is neither or a value of the wrong kind.
    static std::optional<bool> reducesFromPortalValue(const QString& group, const QString& key,
                                                      const QVariant& value);

private slots:
    void gnomeAnswered(const QDBusMessage& reply);
    void kdeAnswered(const QDBusMessage& reply);
    void readFailed(const QDBusError& error);
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void take(const QString& group, const QString& key, const QVariant& value);

    QDBusConnection bus_;
    bool gnomeReduces_ = false;
    bool kdeReduces_ = false;
    // A change signal wins over a late answer to the first question.
    bool gnomeChanged_ = false;
    bool kdeChanged_ = false;
};

} // namespace oskel
