#include "Window/SectionTabs.hpp"

#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "View/WindowLayout.hpp"
#include "Window/AppearanceMenu.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace oskel {

namespace {
using Palette::secondary;
} // namespace

PageTab::PageTab(WorkspacePage page, QWidget* parent) : RowTab(parent), page_(page) {
    setText(QString::fromUtf8(rawValue(page).data(), static_cast<int>(rawValue(page).size())));
    setFont(pixelFont(font(), 12, QFont::Medium));
    setCursor(Qt::ArrowCursor);
    setAccessibleName(text());
    // Assistive technologies can toggle a checkable button without a click: the current tab checks again.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        if (on != current_) setChecked(current_);
    });
}

void PageTab::setCurrent(bool current) {
    if (current == current_) return;
    current_ = current;
    // Assistive technologies read the current tab as the selected one.
    setCheckable(current);
    setChecked(current);
    update();
}

QSize PageTab::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return {metrics.horizontalAdvance(text()) + 22, metrics.height() + 14};
}

void PageTab::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (current_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::surface(this));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    painter.setPen(current_ ? palette().color(QPalette::Active, QPalette::WindowText) : secondary(this));
    painter.drawText(rect(), Qt::AlignCenter, text());
}

SectionTabs::SectionTabs(OskelModel& model, QWidget* parent) : WindowDragArea(parent), model_(model) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The tabs line up with the page column below: as wide as it, centred.
    auto* column = new QWidget(this);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column->setMaximumWidth(
        static_cast<int>(WindowLayout::maximumContentWidth + 2 * WindowLayout::sideMargin));
    // A layout's alignment would hold the column at its size hint: free space on either side instead.
    outer->addStretch(0);
    outer->addWidget(column, 1);
    outer->addStretch(0);

    auto* row = new QHBoxLayout(column);
    row->setContentsMargins(static_cast<int>(WindowLayout::sideMargin), 12,
                            static_cast<int>(WindowLayout::sideMargin), 12);
    row->setSpacing(5);

    auto* title = new QWidget(column);
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 18, 0);
    titleRow->setSpacing(6);
    auto* symbol = new QLabel(title);
    auto* name = new QLabel(QStringLiteral("Vantor"), title);
    name->setFont(pixelFont(font(), 19, QFont::Medium));
    auto paintTitle = [this, symbol, name] {
        const QColor accent = Palette::accent(this);
        const int side = name->fontMetrics().height();
        symbol->setPixmap(Symbols::icon(QStringLiteral("waveform"), accent).pixmap(side, side));
        setTextColor(name, accent);
    };
    followAppearance(this, paintTitle);
    titleRow->addWidget(symbol);
    titleRow->addWidget(name);
    // Presses on the title move the window too.
    symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(title);

    for (const auto& [page, _] : RawValues<WorkspacePage>::cases) {
        auto* tab = new PageTab(page, column);
        tabs_[page] = tab;
        // Setting the page shown already changes nothing and notifies nobody.
        connect(tab, &QAbstractButton::clicked, this, [this, p = page] { model_.setPage(p); });
        row->addWidget(tab);
    }
    row->addStretch(1);
    appearance_ = new AppearanceButton(model_, column);
    row->addWidget(appearance_);
    refresh();
}

void SectionTabs::refresh() {
    for (auto& [page, tab] : tabs_)
        tab->setCurrent(page == model_.page());
}

} // namespace oskel
