/*
 * Builds the Updates settings page and keeps it in step with an UpdateController. The constructor
 * lays out a status card (badge, headline, second line, an optional install line, spinner and
 * check button) and an options card (two automatic-update switches and the What's New button).
 * Which rows are visible depends on whether the controller reports a self-updating copy, asked
 * once while building. It then connects the controller's changed signal to refresh(), which reads
 * status, last-check date and switch states back into those widgets. versionLine formats the last
 * check through ICU, and showWhatsNew opens at most one release-notes sheet at a time.
 */
#include "Settings/UpdateSettings.hpp"

#include "Kit/AppVersion.hpp"
#include "Kit/InstallKind.hpp"
#include "Kit/QtText.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/Divider.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "Model/UpdateController.hpp"
#include "Settings/AboutSettings.hpp"
#include "Settings/SettingsBlocks.hpp"
#include "Settings/WhatsNewSheet.hpp"

#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <unicode/datefmt.h>
#include <unicode/fieldpos.h>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

namespace oskel {

namespace {

using Prop = UpdateController::Prop;

// Medium date and short time through ICU, since QLocale has no medium date. Nothing when ICU can't.
std::optional<QString> mediumDateShortTime(const QDateTime& date, const std::string& locale,
                                           const std::string& timeZone) {
    // An empty locale falls back to the name of Qt's default locale, such as "de_DE", an
    // underscore form that ICU's Locale also accepts.
    std::string name = locale.empty() ? QLocale().name().toStdString() : locale;
    // Qt calls the plain C locale "C"; ICU's counterpart is en_US_POSIX.
    if (name.empty() || name == "C" || name == "POSIX") name = "en_US_POSIX";
    // createDateTimeInstance hands back an owned pointer or null; the unique_ptr frees it on every
    // return below.
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale(name.c_str())));
    // A null formatter ends here, and versionLine then shows "Not checked for updates yet" instead
    // of a date.
    if (!format) return std::nullopt;
    // Read afresh rather than ICU's default, which keeps the zone it saw first for the whole run.
    format->adoptTimeZone(timeZone.empty()
                              ? icu::TimeZone::detectHostTimeZone()
                              : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    // ICU calls do nothing when given a code that already holds a failure, so the status must
    // start at U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString shown;
    icu::FieldPosition position;
    // ICU takes a date as milliseconds since the epoch in a double; kIsDate marks the Formattable
    // as a date, not a plain number.
    format->format(icu::Formattable(static_cast<double>(date.toMSecsSinceEpoch()), icu::Formattable::kIsDate),
                   shown, position, status);
    if (U_FAILURE(status) || shown.isEmpty()) return std::nullopt;
    // UnicodeString stores UTF-16 code units, the same layout as QChar, so the buffer is copied
    // straight into a QString using its length; no terminator is needed.
    return QString(reinterpret_cast<const QChar*>(shown.getBuffer()), shown.length());
}

// Statuses that have an update in hand get a down arrow, a failure gets a warning triangle, and
// idle, checking and up-to-date fall through to the checkmark, as does any value outside the
// listed kinds.
QString symbolOf(const UpdateStatus& status) {
    switch (status.kind()) {
    case UpdateStatus::Kind::available:
    case UpdateStatus::Kind::downloading:
    case UpdateStatus::Kind::readyToInstall:
        return QStringLiteral("arrow.down.circle");
    case UpdateStatus::Kind::failed:
        return QStringLiteral("exclamationmark.triangle");
    case UpdateStatus::Kind::idle:
    case UpdateStatus::Kind::checking:
    case UpdateStatus::Kind::upToDate:
        break;
    }
    return QStringLiteral("checkmark");
}

} // namespace

// ---------------------------------------------------------------- UpdateStatusBadge

UpdateStatusBadge::UpdateStatusBadge(QWidget* parent)
    : QWidget(parent), symbol_(QStringLiteral("checkmark")) {
    // Fixed at the same 40 × 40 px the size hints report, so the ellipse drawn from rect() is a
    // circle.
    setFixedSize(40, 40);
    repaintOnAppearance(this);
}

void UpdateStatusBadge::setSymbol(const QString& symbol, bool warning) {
    // refresh() calls this on every controller change; when neither value moved, the repaint is
    // skipped.
    if (symbol == symbol_ && warning == warning_) return;
    symbol_ = symbol;
    warning_ = warning;
    update();
}

QColor UpdateStatusBadge::tint() const {
    return warning_ ? Palette::warningText(this) : Palette::accent(this);
}

void UpdateStatusBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::waveBackground(this));
    painter.drawEllipse(QRectF(rect()));
    constexpr double side = 18;
    // Centres the 18 px symbol: on the 40 px badge its box starts at (40 − 18) / 2 = 11 px on both
    // axes.
    Symbols::paint(painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side), symbol_, tint());
}

// ---------------------------------------------------------------- UpdateSettings

UpdateSettings::UpdateSettings(OskelModel& model, UpdateController& updates, QWidget* parent,
                               const InstallKind& install)
    : QWidget(parent), model_(model), updates_(updates) {
    setObjectName(QStringLiteral("UpdateSettings"));
    // The layout below is built for this one answer and is not rebuilt later; refresh() asks again
    // only for the version line.
    const bool selfUpdating = updates_.selfUpdating();
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(22);

    // The status card.
    auto* statusGroup = new SettingsGroup;
    auto* statusRow = new QWidget;
    auto* row = new QHBoxLayout(statusRow);
    row->setContentsMargins(0, 16, 0, 16);
    row->setSpacing(14);
    badge_ = new UpdateStatusBadge;
    row->addWidget(badge_, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    headline_ = new SettingsLabel({}, 15, QFont::DemiBold);
    lines->addWidget(headline_);
    second_ = new SettingsLabel({}, 11, QFont::Normal, SettingsLabel::Tone::secondary);
    second_->setWordWrap(true);
    lines->addWidget(second_);
    // A self-contained copy is not the package manager's: the user replaces it with a newer download.
    if (!selfUpdating) {
        // Only copies that don't update themselves get this line, so package_ stays null on a
        // self-updating copy.
        package_ = new SettingsLabel(install.isSelfContained() ? selfContainedLine() : packageManagerLine(),
                                     11, QFont::Normal, SettingsLabel::Tone::secondary);
        package_->setWordWrap(true);
        lines->addWidget(package_);
    }
    row->addLayout(lines, 1);
    row->addSpacing(12);
    spinner_ = new BusySpinner;
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    check_ = new QPushButton(QStringLiteral("Check for Updates…"));
    // The click goes straight to the controller; the page learns the outcome only through changed
    // and refresh().
    connect(check_, &QPushButton::clicked, &updates_, &UpdateController::checkForUpdates);
    row->addWidget(check_, 0, Qt::AlignVCenter);
    // Hidden rather than left out, so refresh() can set check_ on every kind of copy.
    check_->setVisible(selfUpdating);
    statusGroup->addRow(statusRow);
    stack->addWidget(statusGroup);

    // The switches and the release notes.
    auto* options = new SettingsGroup;
    automaticChecks_ = new SettingsSwitch(QStringLiteral("Check for updates automatically"));
    automaticChecksRow_ = new SettingsRow(
        QStringLiteral("Check for updates automatically"),
        QStringLiteral("Vantor checks for updates when it opens, then every hour."), automaticChecks_);
    automaticInstalls_ = new SettingsSwitch(QStringLiteral("Download and install updates automatically"));
    automaticInstallsRow_ = new SettingsRow(
        QStringLiteral("Download and install updates automatically"),
        QStringLiteral(
            "Vantor waits until it isn't cleaning, exporting, or playing a recording, then installs the "
            "update and reopens. Your recordings and settings stay the same."),
        automaticInstalls_);
    // A click only asks the controller; the switch shows what the updater then holds.
    connect(automaticChecks_, &QAbstractButton::clicked, this, [this](bool on) {
        // Whatever the controller makes of the request, the switch then shows the value it
        // reports, not the one clicked.
        updates_.setAutomaticallyChecks(on);
        automaticChecks_->follow(updates_.automaticallyChecks());
    });
    connect(automaticInstalls_, &QAbstractButton::clicked, this, [this](bool on) {
        updates_.setAutomaticallyInstalls(on);
        automaticInstalls_->follow(updates_.automaticallyInstalls());
    });
    whatsNew_ = new QPushButton(QStringLiteral("Show What's New"));
    // Disabled when items() finds no release notes, which covers a missing or unreadable file.
    whatsNew_->setEnabled(!WhatsNewSheet::items().isEmpty());
    connect(whatsNew_, &QPushButton::clicked, this, &UpdateSettings::showWhatsNew);
    auto* whatsNewRow = new SettingsRow(
        QStringLiteral("What's new"),
        QStringLiteral("Changes in Vantor ") + QString::fromUtf8(AppVersion::version) + ".", whatsNew_);
    if (selfUpdating) {
        options->addRow(automaticChecksRow_);
        options->addRow(new Divider);
        options->addRow(automaticInstallsRow_);
        options->addRow(new Divider);
    } else {
        // The package manager decides when Vantor updates: nothing here to switch.
        automaticChecksRow_->setParent(options);
        automaticInstallsRow_->setParent(options);
        // The rows are parented to the group so they are destroyed with it though they sit in no
        // layout; explicit hiding keeps them from appearing when the group is shown.
        automaticChecksRow_->hide();
        automaticInstallsRow_->hide();
    }
    options->addRow(whatsNewRow);
    stack->addWidget(options);

    // Every controller change reruns refresh(); the call right after fills the labels, which are
    // built with empty text.
    connect(&updates_, &ObservableState::changed, this, &UpdateSettings::refresh);
    refresh();
}

QString UpdateSettings::versionLine(const QString& version, const QString& build, bool selfUpdating,
                                    const std::optional<QDateTime>& lastCheck, const std::string& locale,
                                    const std::string& timeZone) {
    QString line = AboutSettings::versionLine(version, build);
    // A copy that doesn't update itself stops at the version; the last-check part applies only
    // where this app checks on its own.
    if (!selfUpdating) return line;
    line += QStringLiteral(" · ");
    // Both "never checked" and "ICU couldn't format the date" give a nullopt here and so the same
    // "Not checked for updates yet" text.
    const std::optional<QString> date =
        lastCheck ? mediumDateShortTime(*lastCheck, locale, timeZone) : std::nullopt;
    return line +
           (date ? QStringLiteral("Last checked ") + *date : QStringLiteral("Not checked for updates yet"));
}

void UpdateSettings::refresh() {
    const UpdateStatus& status = updates_.status();
    badge_->setSymbol(symbolOf(status), status.kind() == UpdateStatus::Kind::failed);
    headline_->setText(qstring(status.headline(AppVersion::version)));
    // A status detail, when there is one, replaces the version line in the second label.
    if (const auto detail = status.detail())
        second_->setText(qstring(*detail));
    else
        second_->setText(versionLine(QString::fromUtf8(AppVersion::version),
                                     QString::fromUtf8(AppVersion::build), updates_.selfUpdating(),
                                     updates_.lastCheckDate()));
    spinner_->setVisible(status.isBusy());
    check_->setEnabled(updates_.canCheckForUpdates());
    automaticChecks_->follow(updates_.automaticallyChecks());
    automaticInstalls_->follow(updates_.automaticallyInstalls());
    // Installing automatically depends on checking, so the install switch is greyed out while
    // checks are off; its position still mirrors the controller.
    automaticInstalls_->setEnabled(updates_.automaticallyChecks());
}

void UpdateSettings::showWhatsNew() {
    // sheet_ is a QPointer and the sheet deletes itself on close, which nulls sheet_: a click
    // while it is open does nothing, and one after it closes builds a new sheet.
    if (sheet_) return;
    sheet_ = new WhatsNewSheet(model_.desktopPort(), WhatsNewSheet::items(), this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    // open() shows the sheet window-modal and returns at once, unlike exec().
    sheet_->open();
}

} // namespace oskel
