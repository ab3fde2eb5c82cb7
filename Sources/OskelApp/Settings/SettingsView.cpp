/*
 * Builds the Settings page and keeps it on the model's chosen category. The constructor lays out
 * the heading, a fixed-width sidebar with one SettingsSidebarRow per category, and a holder column
 * capped at 720 px; clicking a row only asks the model to change its category. The model's changed
 * signal, filtered to settingsCategory, drives showCategory, which checks the matching row and
 * replaces the detail page with a fresh one from makeDetail. The rows paint themselves, and their
 * size hint uses the same insets and symbol side as their paint.
 */
#include "Settings/SettingsView.hpp"

#include "Kit/QtText.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/Symbols.hpp"
#include "Look/WorkspaceHeading.hpp"
#include "Model/OskelModel.hpp"
#include "Settings/AboutSettings.hpp"
#include "Settings/AppearanceSettings.hpp"
#include "Settings/GeneralSettings.hpp"
#include "Settings/StorageSettings.hpp"
#include "Settings/UpdateSettings.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

constexpr int sidebarWidth = 160;
constexpr int detailMaximumWidth = 720;
constexpr int symbolSide = 15;

// Names the symbol painted for each category; a value outside the listed cases gets an empty name.
const char* symbolOf(SettingsCategory category) {
    switch (category) {
    case SettingsCategory::general:
        return "gearshape";
    case SettingsCategory::appearance:
        return "paintpalette";
    case SettingsCategory::updates:
        return "arrow.triangle.2.circlepath";
    case SettingsCategory::storage:
        return "internaldrive";
    case SettingsCategory::about:
        return "info.circle";
    }
    return "";
}

} // namespace

// ---------------------------------------------------------------- SettingsSidebarRow

SettingsSidebarRow::SettingsSidebarRow(SettingsCategory category, QWidget* parent)
    : QAbstractButton(parent), category_(category) {
    setText(qstring(rawValue(category)));
    setAccessibleName(text());
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString SettingsSidebarRow::symbol() const {
    return QString::fromLatin1(symbolOf(category_));
}

QSize SettingsSidebarRow::sizeHint() const {
    const QFont shown = pixelFont(font(), 13, QFont::Medium);
    const QFontMetrics metrics(shown);
    // The symbol and the text share a line, so the taller of the two sets the height, plus 7 px
    // above and below. With a 16 px line: max(16, 15) + 14 = 30.
    const int height = std::max(metrics.height(), symbolSide) + 2 * 7;
    // Measured in the medium weight the selected row draws with: 10 px inset, 15 px symbol, 7 px
    // gap, the text, 10 px inset. A 60 px title asks for 102 px.
    return {10 + symbolSide + 7 + metrics.horizontalAdvance(text()) + 10, height};
}

void SettingsSidebarRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    if (selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::surface(this));
        painter.drawRoundedRect(QRectF(rect()), 7, 7);
    }
    const QColor ink = selected ? Palette::accent(this) : Palette::secondary(this);
    // The same 10 and 7 px insets that sizeHint counts.
    const QRect content = rect().adjusted(10, 7, -10, -7);
    // The symbol is centred on the row's middle line and moved half a pixel down.
    Symbols::paint(
        painter,
        QRectF(content.left(), content.center().y() - symbolSide / 2.0 + 0.5, symbolSide, symbolSide),
        symbol(), ink);
    painter.setFont(pixelFont(font(), 13, selected ? QFont::Medium : QFont::Normal));
    painter.setPen(ink);
    // The text starts after the symbol and its 7 px gap.
    painter.drawText(content.adjusted(symbolSide + 7, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---------------------------------------------------------------- SettingsWorkspace

SettingsWorkspace::SettingsWorkspace(OskelModel& model, UpdateController* updates, QWidget* parent)
    : QWidget(parent), model_(model), updates_(updates), column_(new QVBoxLayout) {
    setObjectName(QStringLiteral("SettingsWorkspace"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(22);
    stack->addWidget(
        new WorkspaceHeading(QStringLiteral("Settings"),
                             QStringLiteral("Choose how Vantor looks and opens, manage updates, and set "
                                            "where it saves cleaned files. Cleanup settings are in Enhance."),
                             this));

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(28);
    auto* sidebar = new QWidget(this);
    sidebar->setFixedWidth(sidebarWidth);
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(2);
    // One row per case of SettingsCategory, kept in rows_ in that order for showCategory and
    // sidebar().
    for (SettingsCategory category : allCases<SettingsCategory>()) {
        auto* row = new SettingsSidebarRow(category, sidebar);
        sidebarLayout->addWidget(row);
        rows_.push_back(row);
        // The click does not check the row itself, since nextCheckState does nothing; the model's
        // change comes back through modelChanged, which checks it. Clicking the row already shown
        // changes nothing.
        connect(row, &QAbstractButton::clicked, this, [this, category] {
            if (model_.settingsCategory() != category) model_.setSettingsCategory(category);
        });
    }
    sidebarLayout->addStretch(1);
    body->addWidget(sidebar, 0, Qt::AlignTop);

    auto* detailHolder = new QWidget(this);
    detailHolder->setMaximumWidth(detailMaximumWidth);
    detailHolder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // column_ was made without a parent; setLayout installs it on the holder, which then owns it.
    column_->setParent(nullptr);
    detailHolder->setLayout(column_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(22);
    body->addWidget(detailHolder, 1, Qt::AlignTop);
    // Width beyond the holder's maximum goes to this stretch rather than to the holder.
    body->addStretch(0);
    stack->addLayout(body);
    stack->addStretch(1);

    connect(&model_, &ObservableState::changed, this, &SettingsWorkspace::modelChanged);
    // Builds the first page here, before any change of the model has arrived.
    showCategory();
}

QWidget* SettingsWorkspace::makeDetail(SettingsCategory category, OskelModel& model,
                                       UpdateController* updates) {
    switch (category) {
    case SettingsCategory::general:
        return new GeneralSettings(model);
    case SettingsCategory::about:
        return new AboutSettings(model);
    case SettingsCategory::updates:
        // Without an UpdateController the Updates category breaks out to the empty page below.
        if (updates) return new UpdateSettings(model, *updates);
        break;
    case SettingsCategory::storage:
        return new StorageSettings(model);
    case SettingsCategory::appearance:
        return new AppearanceSettings;
    }
    // Reached for Updates without a controller and for any value outside the cases; the object
    // name tells the empty page apart.
    auto* empty = new QWidget;
    empty->setObjectName(QStringLiteral("SettingsEmptyPage"));
    return empty;
}

void SettingsWorkspace::modelChanged(int prop) {
    // Every other property is ignored: the page is rebuilt only for a change of category.
    if (prop == static_cast<int>(Prop::settingsCategory)) showCategory();
}

void SettingsWorkspace::showCategory() {
    const SettingsCategory category = model_.settingsCategory();
    // Only the row of the model's category stays checked.
    for (SettingsSidebarRow* row : rows_)
        row->setChecked(row->category() == category);
    // A page's own state (typed texts, figures read) lives only while its category is shown.
    if (detail_) {
        // Taken out of the layout and hidden at once, so it neither holds space nor shows while
        // deleteLater waits for the event loop; deleting later lets any of its handlers still
        // running finish first.
        column_->removeWidget(detail_);
        detail_->hide();
        detail_->deleteLater();
    }
    // A fresh page each time, so a category shown again starts from the model, not from what was
    // typed before.
    detail_ = makeDetail(category, model_, updates_);
    // setParent leaves a widget hidden, hence the show once it has its place in the column.
    detail_->setParent(column_->parentWidget());
    column_->addWidget(detail_);
    detail_->show();
}

} // namespace oskel
