#pragma once

// The Updates page of Settings: which Vantor runs and how it is kept current, the automatic-update
// switches of a self-updating copy, and the release notes of this version.

#include "Kit/InstallKind.hpp"
#include "Settings/WhatsNewSheet.hpp"

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace oskel {

class BusySpinner;
class Divider;
class OskelModel;
class SettingsLabel;
class SettingsRow;
class SettingsSwitch;
class UpdateController;

// The status symbol on its 40 × 40 px tinted circle.
class UpdateStatusBadge : public QWidget {
    Q_OBJECT

public:
    explicit UpdateStatusBadge(QWidget* parent = nullptr);

    const QString& symbol() const { return symbol_; }
    bool isWarning() const { return warning_; }
    void setSymbol(const QString& symbol, bool warning);
    // The colour the symbol is drawn in now.
    QColor tint() const;

    QSize sizeHint() const override { return {40, 40}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    bool warning_ = false;
};

class UpdateSettings : public QWidget {
    Q_OBJECT

public:
    // `install` says which line goes under the version: the package manager's or a self-contained copy's.
    UpdateSettings(OskelModel& model, UpdateController& updates, QWidget* parent = nullptr,
                   const InstallKind& install = InstallKind::current());

    // "Version 1.2 (build 45)", and for a self-updating copy " · Last checked " and the date (medium date,
    // short time, in `locale` and `timeZone`; empty: the user's) or " · Not checked for updates yet".
    static QString versionLine(const QString& version, const QString& build, bool selfUpdating,
                               const std::optional<QDateTime>& lastCheck, const std::string& locale = {},
                               const std::string& timeZone = {});
    // The line a package install shows under the version.
    static QString packageManagerLine() {
        return QStringLiteral("Your package manager keeps Vantor up to date.");
    }
    // The line a self-contained copy (a portable folder or an AppImage) shows there instead.
    static QString selfContainedLine() {
        return QStringLiteral("Download a newer copy of Vantor to update this one.");
    }

    UpdateStatusBadge* badge() const { return badge_; }
    SettingsLabel* headlineLabel() const { return headline_; }
    SettingsLabel* secondLabel() const { return second_; }
    // The line under the version; nothing on a self-updating copy.
    SettingsLabel* packageLabel() const { return package_; }
    BusySpinner* spinner() const { return spinner_; }
    QPushButton* checkButton() const { return check_; }
    SettingsSwitch* automaticChecksSwitch() const { return automaticChecks_; }
    SettingsSwitch* automaticInstallsSwitch() const { return automaticInstalls_; }
    SettingsRow* automaticChecksRow() const { return automaticChecksRow_; }
    SettingsRow* automaticInstallsRow() const { return automaticInstallsRow_; }
    QPushButton* whatsNewButton() const { return whatsNew_; }
    // The open What's New sheet; nothing once it is closed.
    WhatsNewSheet* whatsNewSheet() const { return sheet_; }

    void showWhatsNew();

private:
    void refresh();

    OskelModel& model_;
    UpdateController& updates_;
    UpdateStatusBadge* badge_;
    SettingsLabel* headline_;
    SettingsLabel* second_;
    SettingsLabel* package_ = nullptr;
    BusySpinner* spinner_;
    QPushButton* check_;
    SettingsSwitch* automaticChecks_;
    SettingsSwitch* automaticInstalls_;
    SettingsRow* automaticChecksRow_;
    SettingsRow* automaticInstallsRow_;
    QPushButton* whatsNew_;
    QPointer<WhatsNewSheet> sheet_;
};

} // namespace oskel
