/*
 * Reads two desktop preferences, dark colours and reduced motion, through the XDG desktop portal's
 * Settings interface on D-Bus. Each reader subscribes to SettingChanged first and then sends
 * asynchronous Read calls with a short time-out. Replies and change signals both end in one
 * setter, which emits changed() only when the combined result flips. A per-key flag lets a change
 * signal win over a late reply to the first Read. The shared unwrapped helper peels off the
 * variant layers the portal wraps values in.
 */
#include "Look/SystemColorScheme.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusVariant>
#include <cstdlib>
#include <string_view>

namespace oskel {

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString gnomeGroup = QStringLiteral("org.gnome.desktop.interface");
const QString gnomeKey = QStringLiteral("enable-animations");
const QString kdeGroup = QStringLiteral("org.kde.kdeglobals.KDE");
const QString kdeKey = QStringLiteral("AnimationDurationFactor");

// Stops after four layers of QDBusVariant, so a value wrapped any deeper is returned still
// wrapped.
QVariant unwrapped(const QVariant& value) {
    QVariant inner = value;
    for (int depth = 0; depth < 4 && inner.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        inner = inner.value<QDBusVariant>().variant();
    return inner;
}
} // namespace

PortalColorScheme::PortalColorScheme(QDBusConnection bus, QObject* parent)
    : ColorSchemeReader(parent), bus_(std::move(bus)) {
    // Without a connection nothing is asked: prefersDark stays on the GTK_THEME fallback and
    // changed() never fires.
    if (!bus_.isConnected()) return;
    // Any sender: a portal started (or restarted) after us owns the name under a new unique name.
    // The slot's argument types are looked up by name, which finds QDBusVariant only once it is registered.
    qRegisterMetaType<QDBusVariant>();
    bus_.connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceGroup << colorSchemeKey;
    // Both the reply and the error arrive later on the event loop. An error or a time-out is
    // ignored, which leaves the fallback in place.
    bus_.callWithCallback(read, this, SLOT(readAnswered(QDBusMessage)), SLOT(readFailed(QDBusError)),
                          askTimeoutMs);
}

bool PortalColorScheme::prefersDark() const {
    // portal_ stays empty until a usable portal value arrives; until then the environment is read
    // again on every call.
    return portal_.value_or(gtkThemeIsDark());
}

bool PortalColorScheme::gtkThemeIsDark() {
    const char* theme = std::getenv("GTK_THEME");
    // For example "Adwaita:dark" counts as dark, while "Adwaita" or an unset variable counts as
    // light.
    return theme && std::string_view(theme).ends_with(":dark");
}

std::optional<bool> PortalColorScheme::darkFromPortalValue(const QVariant& value) {
    // Read wraps the setting's own variant in another one.
    const QVariant inner = unwrapped(value);
    bool ok = false;
    // Only 1 counts as dark: 0, 2 and any other number read as light. A value that does not
    // convert to an unsigned integer yields nothing, and the current answer stays as it is.
    const uint scheme = inner.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme == 1;
}

void PortalColorScheme::readAnswered(const QDBusMessage& reply) {
    // answered_ is set by the first usable value from either path. A Read reply that comes after a
    // change signal is dropped so it cannot overwrite the newer value.
    if (answered_ || reply.arguments().isEmpty()) return;
    if (auto dark = darkFromPortalValue(reply.arguments().constFirst())) setPortalAnswer(*dark);
}

void PortalColorScheme::readFailed(const QDBusError&) {}

void PortalColorScheme::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    // SettingChanged reports every portal setting; only the appearance colour-scheme key matters
    // here.
    if (group != appearanceGroup || key != colorSchemeKey) return;
    if (auto dark = darkFromPortalValue(QVariant::fromValue(value))) setPortalAnswer(*dark);
}

void PortalColorScheme::setPortalAnswer(bool dark) {
    answered_ = true;
    // before includes the GTK_THEME fallback. So if GTK_THEME ends in ":dark" and the portal then
    // says 1, nothing is emitted.
    const bool before = prefersDark();
    portal_ = dark;
    if (prefersDark() != before) emit changed();
}

// ---------------------------------------------------------------- reduced motion

PortalReducedMotion::PortalReducedMotion(QDBusConnection bus, QObject* parent)
    : MotionReader(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    qRegisterMetaType<QDBusVariant>();
    bus_.connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(settingChanged(QString, QString, QDBusVariant)));
    // A desktop answers for its own key; the other one's error is no news.
    auto ask = [this](const QString& group, const QString& key, const char* answered) {
        QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                           QStringLiteral("Read"));
        read << group << key;
        // Both reads are sent at once and answered separately. On a given desktop usually only one
        // key exists, and the other read's error goes to readFailed.
        bus_.callWithCallback(read, this, answered, SLOT(readFailed(QDBusError)),
                              PortalColorScheme::askTimeoutMs);
    };
    ask(gnomeGroup, gnomeKey, SLOT(gnomeAnswered(QDBusMessage)));
    ask(kdeGroup, kdeKey, SLOT(kdeAnswered(QDBusMessage)));
}

MotionReader& PortalReducedMotion::shared() {
    // Lives as long as the application object.
    static PortalReducedMotion* reader = new PortalReducedMotion(QDBusConnection::sessionBus(), qApp);
    return *reader;
}

std::optional<bool> PortalReducedMotion::reducesFromPortalValue(const QString& group, const QString& key,
                                                                const QVariant& value) {
    const QVariant inner = unwrapped(value);
    if (group == gnomeGroup && key == gnomeKey) {
        // GNOME's value counts only as a real bool, and false (animations off) means reduced
        // motion; a number or string yields nothing.
        if (inner.metaType() != QMetaType::fromType<bool>()) return std::nullopt;
        return !inner.toBool();
    }
    if (group == kdeGroup && key == kdeKey) {
        bool ok = false;
        // KDE's factor accepts anything convertible to a double. Only exactly 0 means reduced, so
        // 0.5 or 1 keep motion on.
        const double factor = inner.toDouble(&ok);
        if (!ok) return std::nullopt;
        return factor == 0;
    }
    return std::nullopt;
}

void PortalReducedMotion::gnomeAnswered(const QDBusMessage& reply) {
    // gnomeChanged_ set by a change signal makes a later reply to the first Read be dropped.
    if (gnomeChanged_ || reply.arguments().isEmpty()) return;
    take(gnomeGroup, gnomeKey, reply.arguments().constFirst());
}

void PortalReducedMotion::kdeAnswered(const QDBusMessage& reply) {
    if (kdeChanged_ || reply.arguments().isEmpty()) return;
    take(kdeGroup, kdeKey, reply.arguments().constFirst());
}

void PortalReducedMotion::readFailed(const QDBusError&) {}

void PortalReducedMotion::settingChanged(const QString& group, const QString& key,
                                         const QDBusVariant& value) {
    // The flag is set before the value is checked, so even an unusable change value shuts out the
    // first Read's reply. Changes to unrelated keys reach take, which ignores them.
    if (group == gnomeGroup && key == gnomeKey) gnomeChanged_ = true;
    if (group == kdeGroup && key == kdeKey) kdeChanged_ = true;
    take(group, key, QVariant::fromValue(value));
}

void PortalReducedMotion::take(const QString& group, const QString& key, const QVariant& value) {
    const auto reduces = reducesFromPortalValue(group, key, value);
    if (!reduces) return;
    const bool before = reducesMotion();
    (group == gnomeGroup ? gnomeReduces_ : kdeReduces_) = *reduces;
    // reducesMotion is the OR of both keys. If KDE stops reducing while GNOME still reduces,
    // nothing is emitted.
    if (reducesMotion() != before) emit changed();
}

} // namespace oskel
