/*
 * Draws the Appearance page: a three-column grid of checkable skin tiles, a light and dark
 * chooser, and a switch for whether the app icon follows the skin. Every control writes by copying
 * SkinStore::shared().preference(), changing one field and passing the copy to update(). The
 * store's changed signal then calls follow(), which pushes the stored preference back into each
 * control, with the tiles' signals blocked. Tiles never toggle themselves, so a tile's checked
 * state changes only through follow().
 */
#include "Settings/AppearanceSettings.hpp"

#include "Kit/QtText.hpp"
#include "Look/Divider.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/LightDarkChooser.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Settings/SettingsBlocks.hpp"

#include <QGridLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace oskel {

namespace {

// The gaps below the preview and below the name; sizeHint and paintEvent both use them, so the
// measured size matches what is drawn.
constexpr int nameSpacing = 1;
constexpr int stackSpacing = 6;
constexpr double subtitlePixels = 10.5;

QFont nameFont(const QFont& base) {
    return pixelFont(base, 12, QFont::Medium);
}

QFont subtitleFont(const QFont& base) {
    return fractionalPixelFont(base, subtitlePixels);
}

// A mid grey at the given opacity, used for the preview border and for the outline of an unchosen
// tile.
QColor grey(double opacity) {
    return QColor::fromRgbF(0.5f, 0.5f, 0.5f, static_cast<float>(opacity));
}

// One half of the preview: the palette's window with a capsule and a small rounded block in its accent.
void paintHalf(QPainter& painter, const QRectF& area, const SkinPalette& colors) {
    painter.fillRect(area, Palette::color(colors.window));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::color(colors.accent));
    // Inside a 7-pixel inset: a 30×4 capsule, then, 4 pixels below it, a 22×10 block.
    painter.drawRoundedRect(QRectF(area.left() + 7, area.top() + 7, 30, 4), 2, 2);
    painter.drawRoundedRect(QRectF(area.left() + 7, area.top() + 7 + 4 + 4, 22, 10), 3, 3);
}

} // namespace

// ---------------------------------------------------------------- SkinTile

SkinTile::SkinTile(Skin skin, QWidget* parent) : QAbstractButton(parent), skin_(skin) {
    setText(qstring(displayName(skin)));
    setAccessibleName(text() + QStringLiteral(", ") + qstring(tagline(skin)));
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusRingRadius(this, 9);
}

QString SkinTile::subtitle() const {
    // sizeHint measures both this and the tagline, so switching to "Selected" doesn't change the
    // width the tile asks for.
    return isChecked() ? QStringLiteral("Selected") : qstring(tagline(skin_));
}

QRect SkinTile::previewRect() const {
    return {padding, padding, width() - 2 * padding, previewHeight};
}

QSize SkinTile::sizeHint() const {
    const QFontMetrics name(nameFont(font()));
    const QFontMetrics sub(subtitleFont(font()));
    // Widest of the name, the current subtitle and the tagline.
    const int textWidth = std::max({name.horizontalAdvance(text()), sub.horizontalAdvance(subtitle()),
                                    sub.horizontalAdvance(qstring(tagline(skin_)))});
    // Content is never narrower than 88 pixels; for example, with padding 6, a tile whose widest
    // text is 60 pixels asks for 100. The height stacks padding, the preview, both gaps and the
    // two text lines.
    return {std::max(textWidth, 2 * 44) + 2 * padding,
            padding + previewHeight + stackSpacing + name.height() + nameSpacing + sub.height() + padding};
}

// The minimum width is only the 88-pixel floor plus padding (100), so the grid may squeeze a tile
// below its text width; paintEvent then elides the text.
QSize SkinTile::minimumSizeHint() const {
    return {2 * 44 + 2 * padding, sizeHint().height()};
}

void SkinTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool chosen = isChecked();

    const QRectF preview(previewRect());
    QPainterPath clip;
    clip.addRoundedRect(preview, 6, 6);
    painter.save();
    // The clip rounds both halves to the preview's corners; restore() drops it before the border
    // and the text are drawn.
    painter.setClipPath(clip);
    // Rounded so the seam between the light and dark halves falls on a whole pixel; for example, a
    // left edge of 6 and a width of 88 give a middle of 50.
    const qreal middle = std::round(preview.left() + preview.width() / 2);
    paintHalf(painter, QRectF(preview.left(), preview.top(), middle - preview.left(), preview.height()),
              oskel::palette(skin_, false));
    paintHalf(painter, QRectF(middle, preview.top(), preview.right() + 1 - middle, preview.height()),
              oskel::palette(skin_, true));
    painter.restore();
    painter.setPen(QPen(grey(0.3), 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the 1-pixel border on whole pixels inside the preview.
    painter.drawRoundedRect(preview.adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);

    const QFont name = nameFont(font());
    const QFont sub = subtitleFont(font());
    const QFontMetrics nameMetrics(name), subMetrics(sub);
    const int textWidth = width() - 2 * padding;
    int y = padding + previewHeight + stackSpacing;
    painter.setFont(name);
    painter.setPen(Palette::text(this));
    painter.drawText(QRect(padding, y, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::TextSingleLine,
                     nameMetrics.elidedText(text(), Qt::ElideRight, textWidth));
    y += nameMetrics.height() + nameSpacing;
    painter.setFont(sub);
    painter.setPen(Palette::secondary(this));
    painter.drawText(QRect(padding, y, textWidth, subMetrics.height()), Qt::AlignLeft | Qt::TextSingleLine,
                     subMetrics.elidedText(subtitle(), Qt::ElideRight, textWidth));

    // The outline, drawn inside the tile's rounded rectangle.
    const qreal line = chosen ? 2 : 1;
    // The chosen outline uses the skin's light-palette accent, whatever the current appearance.
    const QColor outline = chosen ? Palette::color(oskel::palette(skin_, false).accent) : grey(0.25);
    painter.setPen(QPen(outline, line));
    // Inset by half the pen width, with the radius reduced to match, so the stroke stays inside
    // the widget; for example, the 2-pixel chosen outline sits 1 pixel in, at radius 8.
    painter.drawRoundedRect(QRectF(rect()).adjusted(line / 2, line / 2, -line / 2, -line / 2), 9 - line / 2,
                            9 - line / 2);
}

void SkinTile::keyPressEvent(QKeyEvent* event) {
    // Return and Enter click the tile; every other key goes to QAbstractButton's own handling.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// ---------------------------------------------------------------- AppearanceSettings

AppearanceSettings::AppearanceSettings(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("AppearanceSettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);

    auto* skins = new SettingsGroup(QStringLiteral("Skin"), this);
    auto* tileHolder = new QWidget(skins->card());
    auto* grid = new QGridLayout(tileHolder);
    grid->setContentsMargins(0, 14, 0, 14);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    int index = 0;
    // Tiles fill rows of three in allCases order; for example, index 4 lands at row 1, column 1.
    for (Skin skin : allCases<Skin>()) {
        auto* tile = new SkinTile(skin, tileHolder);
        tiles_.push_back(tile);
        grid->addWidget(tile, index / 3, index % 3);
        ++index;
        // A click only asks the store for the new skin; the tile's checked state follows when the
        // store's changed signal reaches follow().
        connect(tile, &QAbstractButton::clicked, this, [skin] {
            SkinPreference next = SkinStore::shared().preference();
            next.skin = skin;
            SkinStore::shared().update(next);
        });
    }
    // Equal stretch keeps the three columns the same width.
    for (int c = 0; c < 3; ++c)
        grid->setColumnStretch(c, 1);
    skins->addRow(tileHolder);
    column->addWidget(skins);

    auto* modes = new SettingsGroup({}, this);
    chooser_ = new LightDarkChooser([](AppearanceMode mode) {
        SkinPreference next = SkinStore::shared().preference();
        next.appearance = mode;
        SkinStore::shared().update(next);
    });
    chooser_->setFixedWidth(280);
    modes->addRow(new SettingsRow(QStringLiteral("Light and dark"), {}, chooser_));
    modes->addRow(new Divider);
    const QString iconTitle = QStringLiteral("App icon follows the skin");
    iconSwitch_ = new SettingsSwitch(iconTitle);
    connect(iconSwitch_, &QAbstractButton::clicked, this, [](bool on) {
        SkinPreference next = SkinStore::shared().preference();
        next.iconFollowsSkin = on;
        SkinStore::shared().update(next);
    });
    modes->addRow(new SettingsRow(iconTitle,
                                  QStringLiteral("The app launcher, taskbar, and window use the selected "
                                                 "skin's icon. Vantor Green uses Vantor's own icon."),
                                  iconSwitch_));
    column->addWidget(modes);

    // Runs once now, so the controls show the stored preference before any change arrives.
    follow();
    connect(&SkinStore::shared(), &SkinStore::changed, this, &AppearanceSettings::follow);
    repaintOnAppearance(this);
}

// Linear search over the tiles; returns nullptr when no tile shows that skin.
SkinTile* AppearanceSettings::tile(Skin skin) const {
    for (SkinTile* tile : tiles_)
        if (tile->skin() == skin) return tile;
    return nullptr;
}

void AppearanceSettings::follow() {
    const SkinPreference& preference = SkinStore::shared().preference();
    for (SkinTile* tile : tiles_) {
        // Blocked so that setting the checked state here emits no clicked or toggled signal.
        const QSignalBlocker quiet(tile);
        tile->setChecked(tile->skin() == preference.skin);
        // Repainted explicitly, because the subtitle and the outline depend on the checked state.
        tile->update();
    }
    chooser_->setSelection(preference.appearance);
    iconSwitch_->follow(preference.iconFollowsSkin);
    update();
}

} // namespace oskel
