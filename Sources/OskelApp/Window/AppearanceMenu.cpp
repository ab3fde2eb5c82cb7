/*
 * Implements the Appearance button and the popover it toggles. `open` builds a fresh popover
 * parented to the window; it holds a panel that pads the content. Closing emits `closed` once and
 * deletes the popover later, and the button answers that in `popoverClosed` by dropping its
 * pointer and restoring focus. Each control copies the store's current preference, changes one
 * field and hands it to the store. The store's `changed` signal runs `follow`, which sets the
 * controls to match.
 */
#include "Window/AppearanceMenu.hpp"

#include "Kit/QtText.hpp"
#include "Look/Divider.hpp"
#include "Look/LightDarkChooser.hpp"
#include "Look/Palette.hpp"
#include "Look/RowTab.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Model/OskelModel.hpp"
#include "Settings/SettingsBlocks.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

namespace oskel {

namespace {

constexpr int discSide = 30;
constexpr int ringSide = 36; // the disc padded 3 px, the ring drawn inside it
constexpr int dotSpacing = 6;
constexpr int namePixels = 11;
// Names may shrink to 0.8 × 11 = 8.8 px before they are elided.
constexpr double nameLeastScale = 0.8;
// Vertical gap between the anchor's bottom and the popover's top.
constexpr int popoverGap = 4;

// `pixels` as it is, else made smaller until `text` fits `width`, but never below `least` × pixels;
// what still does not fit is elided by the caller. Qt has no minimum scale factor of its own.
QFont shrunkToFit(const QFont& base, int pixels, double least, const QString& text, int width) {
    QFont font = pixelFont(base, pixels);
    const int advance = QFontMetrics(font).horizontalAdvance(text);
    // The zero-advance check keeps the division below from ever having a zero divisor.
    if (advance <= width || advance == 0) return font;
    // For example, a name 80 px wide at 11 px in a 70 px cell gives a scale of 0.875 (9.625 px).
    // In a 60 px cell the scale would be 0.75, which is raised to 0.8 (8.8 px) and then elided by
    // the caller.
    const double scale = std::max(least, static_cast<double>(width) / advance);
    return fractionalPixelFont(base, pixels * scale);
}

// Return and keypad Enter click the button. Any other key is left unaccepted, so callers can pass
// it on to QAbstractButton's own handling, Space included.
void pressOnReturn(QAbstractButton* button, QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        button->click();
        event->accept();
    } else {
        event->ignore();
    }
}

// A text in the accent that acts as a button, without a button look of its own.
class PlainTextButton final : public QAbstractButton {
public:
    PlainTextButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setAccessibleName(text);
        setFont(pixelFont(font(), 12));
        // Reached by Tab only; a mouse click does not give it focus.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics = fontMetrics();
        // One extra pixel on each side of the text's advance and line height.
        return {metrics.horizontalAdvance(text()) + 2, metrics.height() + 2};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor ink = Palette::accent(this);
        // Pressed, the accent is drawn at 70% opacity.
        if (isDown()) ink.setAlphaF(0.7f);
        painter.setPen(ink);
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    void keyPressEvent(QKeyEvent* event) override {
        pressOnReturn(this, event);
        if (!event->isAccepted()) QAbstractButton::keyPressEvent(event);
    }
};

} // namespace

// ---------------------------------------------------------------- SkinDot

SkinDot::SkinDot(Skin skin, QWidget* parent) : QAbstractButton(parent), skin_(skin) {
    setText(qstring(displayName(skin)));
    setAccessibleName(text());
    // Checkable only so it can show the chosen skin: the empty `nextCheckState` means a click
    // never toggles it, and only `follow` sets the checked state.
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    // Expands horizontally, so the three grid columns share the panel's width.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QColor SkinDot::color() const {
    // The skin's accent, taken from its light or dark palette as this widget resolves it.
    return Palette::color(oskel::palette(skin_, Palette::isDark(this)).accent);
}

QPointF SkinDot::discCenter() const {
    // Horizontally centred, and vertically in the middle of the 36 px ring band.
    return {width() / 2.0, ringSide / 2.0};
}

QSize SkinDot::sizeHint() const {
    // As narrow as the name at its smallest: the grid's columns share the panel's width.
    const QFontMetrics least(fractionalPixelFont(font(), namePixels * nameLeastScale));
    const QFontMetrics name(pixelFont(font(), namePixels));
    return {std::max(ringSide, least.horizontalAdvance(text())), ringSide + dotSpacing + name.height()};
}

void SkinDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = color();
    const QRectF ring(width() / 2.0 - ringSide / 2.0, 0, ringSide, ringSide);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    // Inset 3 px on each side: the 30 px disc.
    painter.drawEllipse(ring.adjusted(3, 3, -3, -3));
    if (isChecked()) {
        painter.setPen(QPen(ink, 2));
        painter.setBrush(Qt::NoBrush);
        // A 2 px pen on a 1 px inset keeps the ring's stroke inside the 36 px square, 1 px clear
        // of the disc.
        painter.drawEllipse(ring.adjusted(1, 1, -1, -1));
    }
    const QRect nameRect(0, ringSide + dotSpacing, width(), height() - ringSide - dotSpacing);
    const QFont font = shrunkToFit(this->font(), namePixels, nameLeastScale, text(), width());
    painter.setFont(font);
    painter.setPen(Palette::text(this));
    // Whatever still does not fit at the smallest scale is cut with an ellipsis on the right.
    painter.drawText(nameRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                     QFontMetrics(font).elidedText(text(), Qt::ElideRight, width()));
}

void SkinDot::keyPressEvent(QKeyEvent* event) {
    pressOnReturn(this, event);
    if (!event->isAccepted()) QAbstractButton::keyPressEvent(event);
}

// ---------------------------------------------------------------- AppearancePanelContent

AppearancePanelContent::AppearancePanelContent(std::function<void()> close,
                                               std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), close_(std::move(close)), openSettings_(std::move(openSettings)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    stack->addWidget(new SettingsLabel(QStringLiteral("Appearance"), 13, QFont::DemiBold,
                                       SettingsLabel::Tone::primary, this));

    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(12);
    int index = 0;
    for (Skin skin : allCases<Skin>()) {
        auto* dot = new SkinDot(skin, this);
        dots_.push_back(dot);
        // Three columns: the fifth skin (index 4) lands at row 1, column 1.
        grid->addWidget(dot, index / 3, index % 3);
        ++index;
        connect(dot, &QAbstractButton::clicked, this, [this, skin] {
            // The current preference is copied and only the skin changed, so the other choices are
            // kept.
            SkinPreference next = SkinStore::shared().preference();
            next.skin = skin;
            choose(next);
        });
    }
    for (int column = 0; column < 3; ++column)
        grid->setColumnStretch(column, 1);
    stack->addLayout(grid);
    stack->addWidget(new Divider(this));

    auto* modes = new QVBoxLayout;
    modes->setContentsMargins(0, 0, 0, 0);
    modes->setSpacing(7);
    modes->addWidget(new SettingsLabel(QStringLiteral("Light and dark"), 11, QFont::Normal,
                                       SettingsLabel::Tone::secondary, this));
    chooser_ = new LightDarkChooser(
        [this](AppearanceMode mode) {
            SkinPreference next = SkinStore::shared().preference();
            next.appearance = mode;
            choose(next);
        },
        this);
    modes->addWidget(chooser_);
    stack->addLayout(modes);

    const QString iconTitle = QStringLiteral("App icon follows the skin");
    auto* iconRow = new QHBoxLayout;
    iconRow->setContentsMargins(0, 0, 0, 0);
    iconRow->setSpacing(10);
    iconRow->addWidget(new SettingsLabel(iconTitle, 12, QFont::Normal, SettingsLabel::Tone::primary, this));
    iconRow->addStretch(1);
    iconSwitch_ = new SettingsSwitch(iconTitle, this);
    iconRow->addWidget(iconSwitch_, 0, Qt::AlignVCenter);
    // `clicked` carries the switch's new checked state.
    connect(iconSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        SkinPreference next = SkinStore::shared().preference();
        next.iconFollowsSkin = on;
        choose(next);
    });
    stack->addLayout(iconRow);
    stack->addWidget(new Divider(this));

    moreSettings_ = new PlainTextButton(QStringLiteral("More settings…"), this);
    connect(moreSettings_, &QAbstractButton::clicked, this, [this] {
        // The popover may be gone once close() returns: keep what is needed on the stack.
        auto openSettings = openSettings_;
        if (close_) close_();
        if (openSettings) openSettings();
    });
    stack->addWidget(moreSettings_, 0, Qt::AlignLeft);

    // Sets the controls to the stored preference before the store's `changed` signal is connected.
    follow();
    SkinStore& store = SkinStore::shared();
    connect(&store, &SkinStore::changed, this, &AppearancePanelContent::follow);
    repaintOnAppearance(this);
}

SkinDot* AppearancePanelContent::dot(Skin skin) const {
    // Linear search over the dots; returns null for a skin that has no dot.
    for (SkinDot* dot : dots_)
        if (dot->skin() == skin) return dot;
    return nullptr;
}

void AppearancePanelContent::follow() {
    const SkinPreference& preference = SkinStore::shared().preference();
    for (SkinDot* dot : dots_) {
        // Blocked, so matching the store emits nothing back from the dot.
        const QSignalBlocker quiet(dot);
        dot->setChecked(dot->skin() == preference.skin);
    }
    chooser_->setSelection(preference.appearance);
    iconSwitch_->follow(preference.iconFollowsSkin);
    update();
}

void AppearancePanelContent::choose(const SkinPreference& preference) {
    // An equal preference writes and applies nothing: the store decides.
    SkinStore::shared().update(preference);
}

// ---------------------------------------------------------------- AppearancePanel

AppearancePanel::AppearancePanel(std::function<void()> close, std::function<void()> openSettings,
                                 QWidget* parent)
    : QWidget(parent), content_(new AppearancePanelContent(std::move(close), std::move(openSettings), this)) {
    // 300 px minus 16 px padding on each side leaves 268 px for the content.
    setFixedWidth(panelWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    layout->addWidget(content_);
}

// ---------------------------------------------------------------- AppearancePopover

AppearancePopover::AppearancePopover(std::function<void()> close, std::function<void()> openSettings,
                                     QWidget* window)
    : QWidget(window, Qt::Popup),
      panel_(new AppearancePanel(std::move(close), std::move(openSettings), this)) {
    // A press outside only closes it: the one on the Appearance button must not open it again.
    setAttribute(Qt::WA_NoMouseReplay);
    setAccessibleName(QStringLiteral("Appearance"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The popover takes the panel's size.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(panel_);
    connect(&SkinStore::shared(), &SkinStore::changed, this, [this] { update(); });
    repaintOnAppearance(this);
}

void AppearancePopover::placeBelow(const QWidget* anchor) {
    // Sizing first, because the frame below is built from `width()` and `size()`.
    adjustSize();
    // The anchor's bottom-right corner in global coordinates, 4 px lower.
    const QPoint corner = anchor->mapToGlobal(QPoint(anchor->width(), anchor->height() + popoverGap));
    // The frame's left edge is `corner.x() - width()`, so its right edge (left + width − 1) falls
    // on the anchor's right pixel.
    QRect frame(QPoint(corner.x() - width(), corner.y()), size());
    if (const QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        // The right edge is clamped before the left edge, so a frame wider than the area ends up
        // aligned to its left. Likewise the bottom is clamped before the top, so the top wins.
        frame.moveRight(std::min(frame.right(), area.right()));
        frame.moveLeft(std::max(frame.left(), area.left()));
        frame.moveBottom(std::min(frame.bottom(), area.bottom()));
        frame.moveTop(std::max(frame.top(), area.top()));
    }
    setGeometry(frame);
}

void AppearancePopover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::window(this));
    painter.setPen(Palette::text(this, 0.16));
    // A half-pixel inset puts the 1 px border on pixel centres, so it is drawn crisp.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void AppearancePopover::keyPressEvent(QKeyEvent* event) {
    // Escape closes the popover; every other key goes to QWidget's default handling.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AppearancePopover::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // Guards against a second `closeEvent`, so `closed` is emitted and deletion scheduled only
    // once.
    if (closed_) return;
    closed_ = true;
    emit closed();
    // Closing may start in one of its own buttons: it goes once control is back in the event loop.
    deleteLater();
}

// ---------------------------------------------------------------- AppearanceButton

AppearanceButton::AppearanceButton(OskelModel& model, QWidget* parent)
    : QAbstractButton(parent), model_(model) {
    setText(QStringLiteral("Appearance"));
    setAccessibleName(text());
    setToolTip(QStringLiteral("Skins, light and dark, and the app icon"));
    setFont(pixelFont(font(), 12, QFont::Medium));
    setFocusPolicy(Qt::TabFocus);
    // Like the page buttons beside it.
    markPressedByReturn(this);
    // An arrow cursor, not the pointing hand the dots and the text button use.
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (isOpen())
            closePopover();
        else
            open();
    });
    connect(&SkinStore::shared(), &SkinStore::changed, this, [this] { update(); });
    repaintOnAppearance(this);
}

AppearanceButton::~AppearanceButton() {
    // The popover belongs to the window; it must not call back into a button being destroyed.
    if (popover_) {
        // Disconnected first, so deleting the popover cannot reach `popoverClosed` on this
        // half-destroyed button.
        disconnect(popover_, nullptr, this, nullptr);
        delete popover_.data();
    }
}

void AppearanceButton::open() {
    // At most one popover exists at a time.
    if (isOpen()) return;
    // Whether the button had focus when the popover opened; `popoverClosed` gives focus back only
    // then.
    refocus_ = hasFocus();
    // The popover's callbacks can outlive the button; through this guarded pointer they do nothing
    // once it is gone.
    QPointer<AppearanceButton> self(this);
    auto* popover = new AppearancePopover(
        [self] {
            if (self) self->closePopover();
        },
        [self] {
            if (self) self->openSettings();
        },
        window());
    popover_ = popover;
    connect(popover, &AppearancePopover::closed, this, &AppearanceButton::popoverClosed);
    popover->placeBelow(this);
    popover->show();
    // Focus starts on the first skin dot, so the keyboard can move through the panel at once.
    if (SkinDot* first = popover->panel()->content()->dots().front()) first->setFocus(Qt::PopupFocusReason);
    update();
    emit openChanged(true);
}

void AppearanceButton::closePopover() {
    // `close` runs the popover's `closeEvent`, whose `closed` signal reaches `popoverClosed`.
    if (popover_) popover_->close();
}

void AppearanceButton::popoverClosed() {
    // Null once the popover has already been handled or destroyed, so a second report changes
    // nothing.
    if (!popover_) return;
    popover_ = nullptr;
    // After a click the focus goes back where it was, so Space plays again.
    if (refocus_) setFocus(Qt::PopupFocusReason);
    update();
    emit openChanged(false);
}

void AppearanceButton::openSettings() {
    // The category and the page are each written only when they differ from the model's current
    // values.
    if (model_.settingsCategory() != SettingsCategory::appearance)
        model_.setSettingsCategory(SettingsCategory::appearance);
    if (model_.page() != WorkspacePage::settings) model_.setPage(WorkspacePage::settings);
}

QSize AppearanceButton::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // 11 px of padding on each side of the text, and 7 px above and below.
    return {metrics.horizontalAdvance(text()) + 2 * 11, metrics.height() + 2 * 7};
}

void AppearanceButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = Palette::accent(this);
    // While open or hovered, a 12% accent fill is drawn under the text in a rounded rectangle with
    // 6 px corners.
    if (isOpen() || hovered_) {
        QColor fill = accent;
        fill.setAlphaF(0.12f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    painter.setPen(accent);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

void AppearanceButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // Tracked here because the tint depends on hover as well as on being open.
    hovered_ = true;
    update();
}

void AppearanceButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovered_ = false;
    update();
}

void AppearanceButton::keyPressEvent(QKeyEvent* event) {
    pressOnReturn(this, event);
    if (!event->isAccepted()) QAbstractButton::keyPressEvent(event);
}

bool AppearanceButton::hitButton(const QPoint& pos) const {
    // The rounded rectangle is the hit area; its corners are not.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    // The pixel's centre is tested against the shape, so edge pixels count the way they are
    // painted.
    return shape.contains(QPointF(pos) + QPointF(0.5, 0.5));
}

} // namespace oskel
