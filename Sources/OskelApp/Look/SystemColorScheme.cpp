#include "Look/SystemColorScheme.hpp"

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
} // namespace

PortalColorScheme::PortalColorScheme(QDBusConnection bus, QObject* parent)
    : ColorSchemeReader(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    // Any sender: a portal started (or restarted) after us owns the name under a new unique name.
    // The slot's argument types are looked up by name, which finds QDBusVariant only once it is registered.
    qRegisterMetaType<QDBusVariant>();
    bus_.connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceGroup << colorSchemeKey;
    bus_.callWithCallback(read, this, SLOT(readAnswered(QDBusMessage)), SLOT(readFailed(QDBusError)),
                          askTimeoutMs);
}

bool PortalColorScheme::prefersDark() const {
    return portal_.value_or(gtkThemeIsDark());
}

bool PortalColorScheme::gtkThemeIsDark() {
    const char* theme = std::getenv("GTK_THEME");
    return theme && std::string_view(theme).ends_with(":dark");
}

std::optional<bool> PortalColorScheme::darkFromPortalValue(const QVariant& value) {
    QVariant inner = value;
    // Read wraps the setting's own variant in another one.
    for (int depth = 0; depth < 4 && inner.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        inner = inner.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = inner.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme == 1;
}

void PortalColorScheme::readAnswered(const QDBusMessage& reply) {
    if (answered_ || reply.arguments().isEmpty()) return;
    if (auto dark = darkFromPortalValue(reply.arguments().constFirst())) setPortalAnswer(*dark);
}

void PortalColorScheme::readFailed(const QDBusError&) {}

void PortalColorScheme::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != appearanceGroup || key != colorSchemeKey) return;
    if (auto dark = darkFromPortalValue(QVariant::fromValue(value))) setPortalAnswer(*dark);
}

void PortalColorScheme::setPortalAnswer(bool dark) {
    answered_ = true;
    const bool before = prefersDark();
    portal_ = dark;
    if (prefersDark() != before) emit changed();
}

} // namespace oskel
