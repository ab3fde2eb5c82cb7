/*
 * Builds the two rows of the enhance screen from the model: a file row with the recording's name,
 * its details, a status pill and a choose button, and a bottom bar with a status icon, headline
 * and detail, the measured loudness, progress and the clean, update, stop and export actions, plus
 * the export outcome. Both rows listen to the model's `changed` signal, skip members `readsProp`
 * does not list, and otherwise rebuild every text, visibility and enabled state from the model in
 * `refresh`. Colours taken from the palette are set apart in `recolor`, which runs when the
 * appearance changes. The texts come from helpers that read only the model.
 */
#include "Enhance/EnhanceBars.hpp"

#include "Enhance/StatusPill.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "Values/NumberText.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;
using Palette::secondary;
using Palette::systemOrange;

// The members the two rows read; anything else leaves them as they are.
bool readsProp(int prop) {
    // A member missing from this list never triggers `refresh`, so when either row starts reading
    // another member, it must be added here or the row shows stale state.
    switch (static_cast<Prop>(prop)) {
    case Prop::phase:
    case Prop::fileName:
    case Prop::duration:
    case Prop::isVideo:
    case Prop::isCleaned:
    case Prop::isExporting:
    case Prop::measuredLoudness:
    case Prop::exportOutcome:
    case Prop::sound:
    case Prop::previewSettings:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------- FileRow

namespace {

// The waveform symbol in the accent on a faint accent tile, 32 × 32.
class IconTile final : public QWidget {
public:
    explicit IconTile(QWidget* parent) : QWidget(parent) { setFixedSize(32, 32); }

protected:
    // The tile is the accent at 10 % opacity; the 15 × 15 symbol sits at 8.5, so 8.5 + 15 + 8.5 =
    // 32 centres it in the fixed size.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor tint = Palette::accent(this);
        tint.setAlphaF(0.1f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
        Symbols::paint(painter, QRectF(8.5, 8.5, 15, 15), QStringLiteral("waveform"), Palette::accent(this));
    }
};

} // namespace

// `refresh` runs last, once the layout, signals and button text are in place, so the row shows the
// model's current state before any change arrives.
FileRow::FileRow(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), tile_(new IconTile(this)), title_(new ElidedLabel(Qt::ElideMiddle, this)),
      subtitle_(new ElidedLabel(Qt::ElideRight, this)), pill_(new StatusPill(this)),
      choose_(new QPushButton(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 11, 16, 11);
    row->setSpacing(12);
    title_->setFont(pixelFont(font(), 13, QFont::DemiBold));
    subtitle_->setFont(pixelFont(font(), 11));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addWidget(tile_);
    // The texts give way first: they take what is left and are cut, the rest keeps its size.
    row->addLayout(texts, 1);
    // The spacer is 8 minus the row's spacing (−4 with the 12 set above), so it follows any change
    // to `setSpacing`.
    row->addSpacing(8 - row->spacing());
    row->addWidget(pill_);
    row->addWidget(choose_);
    choose_->setToolTip(QStringLiteral("Choose a recording or a video"));
    choose_->setAccessibleName(QStringLiteral("Choose a recording"));
    choose_->setCursor(Qt::ArrowCursor);
    connect(choose_, &QPushButton::clicked, this, [this] { model_.presentOpenPanel(); });
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        if (readsProp(prop)) refresh();
    });
    // Sets the button's text; the compact form drops the text and keeps the icon and accessible
    // name.
    setCompact(false);
    followAppearance(this, [this] { recolor(); });
    refresh();
}

QString FileRow::title(const OskelModel& model) {
    return model.fileName().empty() ? QStringLiteral("Your next recording") : QString::fromStdString(model.fileName());
}

QString FileRow::subtitle(const OskelModel& model) {
    if (model.fileName().empty()) return QStringLiteral("Drop an audio or video file here");
    // The " · Mono · 48 kHz" part is fixed text, not read from the file.
    return QString::fromStdString(model.metaLine()) + QStringLiteral(" · Mono · 48 kHz");
}

void FileRow::setCompact(bool compact) {
    compact_ = compact;
    choose_->setText(compact ? QString() : QStringLiteral("Choose a recording"));
}

void FileRow::refresh() {
    title_->setText(title(model_));
    subtitle_->setText(subtitle(model_));
    pill_->setState(model_.phase(), model_.hasChanges());
    // A new file can't be chosen while an export runs.
    choose_->setEnabled(!model_.isExporting());
}

void FileRow::recolor() {
    subtitle_->setColor(secondary(this));
    // The plus icon is tinted with the active button-text colour, so it has to be made again
    // whenever the palette changes.
    choose_->setIcon(Symbols::icon(QStringLiteral("plus"), palette().color(QPalette::Active, QPalette::ButtonText)));
    tile_->update();
}

// ---------------------------------------------------------------- StatusIcon

StatusIcon::Kind StatusIcon::kind(const Phase& phase, bool hasChanges) {
    // The order decides ties: busy beats pending changes, and changes beat ready, so ready with
    // changes shows the orange dot, ready without shows the checkmark, and any other idle phase
    // shows nothing.
    if (phase.kind == Phase::Kind::original) return Kind::ring;
    if (phase.isBusy()) return Kind::accentRing;
    if (hasChanges) return Kind::orangeDot;
    if (phase.kind == Phase::Kind::ready) return Kind::checkmark;
    return Kind::none;
}

StatusIcon::StatusIcon(QWidget* parent) : QWidget(parent) {
    setFixedSize(18, 18);
    repaintOnAppearance(this);
}

void StatusIcon::setKind(Kind kind) {
    // An unchanged kind causes no repaint, since `refresh` calls this on every model change.
    if (kind == kind_) return;
    kind_ = kind;
    update();
}

void StatusIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    switch (kind_) {
    case Kind::none:
        return;
    case Kind::ring:
    case Kind::accentRing: {
        // 9 × 9, stroked inside its edge.
        painter.setPen(QPen(kind_ == Kind::ring ? secondary(this) : Palette::accent(this), 1.5));
        painter.setBrush(Qt::NoBrush);
        // Radius 4.5 − 0.75 = 3.75; the 1.5 px pen reaches 0.75 further, so the outer edge is at
        // 4.5.
        painter.drawEllipse(centre, 4.5 - 0.75, 4.5 - 0.75);
        return;
    }
    case Kind::orangeDot:
        painter.setPen(Qt::NoPen);
        painter.setBrush(systemOrange(this));
        painter.drawEllipse(centre, 4, 4);
        return;
    case Kind::checkmark:
        // 16 × 16 at (1, 1) centres the symbol in the 18 × 18 widget.
        Symbols::paint(painter, QRectF(1, 1, 16, 16), QStringLiteral("checkmark.circle"), Palette::accent(this));
        return;
    }
}

// ---------------------------------------------------------------- EnhanceBottomBar

EnhanceBottomBar::EnhanceBottomBar(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), icon_(new StatusIcon(this)),
      headline_(new ElidedLabel(Qt::ElideRight, this)), detail_(new ElidedLabel(Qt::ElideRight, this)),
      loudness_(new QLabel(this)), progress_(new ProgressLine(this)),
      stop_(new QPushButton(QStringLiteral("Stop"), this)),
      clean_(new AccentButton(QStringLiteral("Clean audio"), this)),
      updateAccent_(new AccentButton(QStringLiteral("Update preview"), this)),
      updatePlain_(new QPushButton(QStringLiteral("Update preview"), this)),
      export_(new AccentButton(QString(), this)), outcome_(new QWidget(this)), failure_(new QLabel(outcome_)),
      reveal_(new QPushButton(QStringLiteral("Saved · Show in Folder"), outcome_)) {
    // A row of status and actions on top, the export outcome below it, aligned right.
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    stack->addLayout(row);
    stack->addWidget(outcome_, 0, Qt::AlignRight);

    headline_->setFont(pixelFont(font(), 12, QFont::Medium));
    detail_->setFont(pixelFont(font(), 11));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(headline_);
    texts->addWidget(detail_);
    row->addWidget(icon_);
    row->addLayout(texts, 1);
    // With spacing 12 this spacer is 0; it keeps the gap before the loudness at 12 if the spacing
    // changes.
    row->addSpacing(12 - row->spacing());
    loudness_->setFont(pixelFont(font(), 11));
    loudness_->setToolTip(QStringLiteral("How loud the whole cleaned-up recording is"));
    // Fixed width keeps the loudness text whole; the stretch of 1 on the texts makes them the ones
    // that are cut.
    loudness_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    row->addWidget(loudness_);

    progress_->setFixedHeight(6);
    stop_->setToolTip(QStringLiteral("Stop cleaning. Your original file isn't changed."));
    clean_->setSymbol(QStringLiteral("wand.and.stars"));
    clean_->setToolTip(
        QStringLiteral("Clean the sound with these settings (Ctrl+Return). Your original file isn't changed."));
    updateAccent_->setSymbol(QStringLiteral("play"));
    export_->setSymbol(QStringLiteral("arrow.up.right"));
    // All six action widgets stay in the layout; `refresh` only shows and hides them.
    for (QWidget* w : std::initializer_list<QWidget*>{progress_, stop_, clean_, updateAccent_, updatePlain_, export_})
        row->addWidget(w, 0, Qt::AlignVCenter);
    for (QPushButton* b : {stop_, updatePlain_, reveal_})
        b->setCursor(Qt::ArrowCursor);

    auto* outcomeRow = new QHBoxLayout(outcome_);
    outcomeRow->setContentsMargins(0, 0, 0, 0);
    // Failures stay readable and can be copied into a support request.
    failure_->setFont(pixelFont(font(), 10));
    failure_->setTextFormat(Qt::PlainText);
    failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reveal_->setFont(pixelFont(font(), 10));
    outcomeRow->addWidget(failure_);
    outcomeRow->addWidget(reveal_);

    connect(stop_, &QPushButton::clicked, this, [this] { model_.stopCleaning(); });
    connect(clean_, &QPushButton::clicked, this, [this] { model_.cleanAudio(); });
    connect(updateAccent_, &QPushButton::clicked, this, [this] { model_.updatePreview(); });
    connect(updatePlain_, &QPushButton::clicked, this, [this] { model_.updatePreview(); });
    connect(export_, &QPushButton::clicked, this, [this] { model_.exportResult(); });
    connect(reveal_, &QPushButton::clicked, this, [this] { model_.revealExportedFile(); });
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        if (readsProp(prop)) refresh();
    });
    followAppearance(this, [this] { recolor(); });
    refresh();
}

QString EnhanceBottomBar::headline(const OskelModel& model) {
    const Phase& phase = model.phase();
    if (phase.kind == Phase::Kind::loading) return QStringLiteral("Reading the recording…");
    if (phase.kind == Phase::Kind::cleaning) {
        // Truncated: 99.9 % reads 99 until the result is there.
        const double percent = std::isfinite(phase.progress) ? std::trunc(phase.progress * 100) : 0;
        return QStringLiteral("Cleaning the sound… ") + QString::number(static_cast<long long>(percent)) +
               QLatin1Char('%');
    }
    const std::string_view preset = model.sound().presetName();
    // The view's size is passed because a `string_view` need not end in a null.
    return QString::fromUtf8(preset.data(), static_cast<int>(preset.size())) + QStringLiteral(" settings");
}

QString EnhanceBottomBar::detail(const OskelModel& model) {
    // A busy phase wins over both an untouched original and pending changes.
    if (model.phase().isBusy()) return QStringLiteral("Stop keeps your original as it is");
    if (model.phase().kind == Phase::Kind::original)
        return QStringLiteral("Not cleaned yet · Choose your settings, then Clean audio");
    if (model.hasChanges()) return QStringLiteral("Settings changed · Update preview to hear them");
    return QStringLiteral("Original file stays untouched · Processed on your computer");
}

QString EnhanceBottomBar::loudnessText(const std::optional<double>& loudness) {
    if (!loudness) return {};
    // The value is written with one decimal place by `NumberText::fixed`; no measurement gives an
    // empty text, which hides the label.
    return QString::fromStdString("Measured output " + NumberText::fixed(*loudness, 1) + " LUFS");
}

void EnhanceBottomBar::setCompact(bool compact) {
    compact_ = compact;
    // The progress bar is 70 px wide when compact, 120 px otherwise.
    progress_->setFixedWidth(compact ? 70 : 120);
    // Compact mode also decides whether the loudness shows, so the texts are rebuilt.
    refresh();
}

void EnhanceBottomBar::refresh() {
    const Phase& phase = model_.phase();
    const bool changes = model_.hasChanges();
    const bool exporting = model_.isExporting();
    icon_->setKind(StatusIcon::kind(phase, changes));
    headline_->setText(headline(model_));
    detail_->setText(detail(model_));

    // An empty text hides the label, in compact mode or before a measurement.
    const QString loudness = compact_ ? QString() : loudnessText(model_.measuredLoudness());
    loudness_->setText(loudness);
    loudness_->setVisible(!loudness.isEmpty());

    // The action group: progress with Stop while busy, Update preview once cleaned, else Clean audio.
    const bool isBusy = phase.isBusy();
    // A busy phase never counts as cleaned, so the clean and update buttons stay hidden while the
    // progress shows.
    const bool cleaned = !isBusy && model_.isCleaned();
    progress_->setVisible(isBusy);
    stop_->setVisible(isBusy);
    if (isBusy) {
        // Only cleaning gives a fraction; loading and a non-finite progress show an empty bar.
        const double p = phase.kind == Phase::Kind::cleaning && std::isfinite(phase.progress) ? phase.progress : 0;
        progress_->setFraction(p);
    }
    // Exactly one update button shows once cleaned: the accent one with pending changes, the plain
    // one without.
    updateAccent_->setVisible(cleaned && changes);
    updatePlain_->setVisible(cleaned && !changes);
    // This requires changes, so the plain button, shown only without changes, is disabled whenever
    // it is visible.
    const bool canUpdate = phase.kind == Phase::Kind::ready && !exporting && changes;
    updateAccent_->setEnabled(canUpdate);
    updatePlain_->setEnabled(canUpdate);
    clean_->setVisible(!isBusy && !cleaned);
    // Clean is only enabled in the original phase and not during an export.
    clean_->setEnabled(phase.kind == Phase::Kind::original && !exporting);

    export_->setText(model_.isVideo() ? QStringLiteral("Export video") : QStringLiteral("Export recording"));
    // Export waits for a ready result that matches the current settings: pending changes must be
    // applied with Update preview first.
    export_->setEnabled(phase.kind == Phase::Kind::ready && !exporting && !changes);

    const auto& outcome = model_.exportOutcome();
    // A failed outcome shows its message, a saved one the reveal button; with no outcome the whole
    // row below is hidden.
    failure_->setVisible(outcome && outcome->kind == ExportOutcome::Kind::failed);
    reveal_->setVisible(outcome && outcome->kind == ExportOutcome::Kind::saved);
    if (outcome && outcome->kind == ExportOutcome::Kind::failed)
        failure_->setText(QString::fromStdString(outcome->message));
    outcome_->setVisible(outcome.has_value());
}

void EnhanceBottomBar::recolor() {
    detail_->setColor(secondary(this));
    // The loudness is a plain `QLabel`, so its secondary colour goes through the palette's
    // window-text role.
    QPalette p = loudness_->palette();
    p.setColor(QPalette::WindowText, secondary(this));
    loudness_->setPalette(p);
    p = failure_->palette();
    // The failure text is coloured through the label's palette as well, in `failureRed`.
    p.setColor(QPalette::WindowText, failureRed());
    failure_->setPalette(p);
    updatePlain_->setIcon(
        Symbols::icon(QStringLiteral("play"), palette().color(QPalette::Active, QPalette::ButtonText)));
    icon_->update();
}

} // namespace oskel
