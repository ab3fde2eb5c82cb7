/*
 * Builds the Enhance settings column and keeps it in step with the model. The rumble toggle,
 * loudness picker and engine picker each copy model_.sound(), change one field and hand the copy
 * back through setSound; presets go through choosePreset. The model's changed signal then brings
 * the state back: SoundInspector::refresh() for the column, EnginePicker::follow() for the engine
 * row. Each write back into a widget runs under a QSignalBlocker. The preset and engine lists are
 * rebuilt on a show that is not spontaneous, and listPresets keeps a small cache so that most
 * refreshes only reselect a row.
 */
#include "Enhance/SoundInspector.hpp"

#include "Enhance/EnhanceBars.hpp"
#include "Enhance/SoundControl.hpp"
#include "Enhance/SoundHelpers.hpp"
#include "Kit/QtText.hpp"
#include "Look/FramedCheckBox.hpp"
#include "Look/Palette.hpp"
#include "Look/ScrollingPage.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;
using Palette::secondary;
using Palette::systemOrange;

// The colour is taken by value, so the caller's colour is left alone. The alpha runs from 0 to 1,
// so withAlpha(orange, 0.45) gives orange at 45 % opacity.
QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// The filled dot of pending changes or the empty ring of a recording not cleaned yet.
class Marker final : public QWidget {
public:
    // The pending dot is 7 px and the ring is 8 px. The ring is only stroked, so it gets one pixel
    // more to read at about the same weight.
    Marker(StateRow::Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
        const int side = kind == StateRow::Kind::pending ? 7 : 8;
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The pending kind is a solid orange disc with no outline; the other kind is a hollow ring
        // drawn in the secondary colour.
        if (kind_ == StateRow::Kind::pending) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(systemOrange(this));
            painter.drawEllipse(QRectF(rect()));
        } else {
            painter.setPen(QPen(secondary(this), 1.5));
            painter.setBrush(Qt::NoBrush);
            // The 1.5 px pen is centred on the ellipse edge, so the rect is inset by half its
            // width (0.75) on each side to keep the stroke inside the widget.
            painter.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
        }
    }

private:
    // This is fixed at construction and is the only thing that chooses between the dot and the
    // ring.
    StateRow::Kind kind_;
};

} // namespace

// ---------------------------------------------------------------- EnginePicker

EnginePicker::EnginePicker(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), picker_(new QComboBox(this)), info_(new QToolButton(this)),
      substitute_(new QLabel(this)) {
    // The combo row sits above the substitute note in a vertical stack. The note starts hidden,
    // and follow() shows it only while Pro is asked for but another engine runs.
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    stack->addLayout(row);
    substitute_->setFont(pixelFont(font(), 11));
    substitute_->setWordWrap(true);
    substitute_->hide();
    stack->addWidget(substitute_);
    auto* label = new QLabel(QStringLiteral("Engine"), this);
    label->setFont(pixelFont(font(), 12));
    picker_->setAccessibleName(QStringLiteral("Engine"));
    picker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    info_->setAutoRaise(true);
    info_->setToolTip(QStringLiteral("About the engines"));
    info_->setAccessibleName(QStringLiteral("About the engines"));
    info_->setFocusPolicy(Qt::TabFocus);
    row->addWidget(label, 0, Qt::AlignVCenter);
    row->addWidget(picker_, 1, Qt::AlignVCenter);
    row->addWidget(info_, 0, Qt::AlignVCenter);
    // recolor() is handed to followAppearance. changeEvent also calls it on enable changes,
    // because the info icon's tint depends on isEnabled().
    followAppearance(this, [this] { recolor(); });
    // listEngines() fills the combo and calls follow(), so the current engine is selected before
    // any of the connections below exist.
    listEngines();

    // QComboBox::activated fires only on user choices, not on setCurrentIndex. follow() can
    // therefore select rows without calling choose() back.
    connect(picker_, &QComboBox::activated, this, &EnginePicker::choose);
    connect(info_, &QToolButton::clicked, this, [this] { model_.setPage(WorkspacePage::engines); });
    // Only changes to the sound property move this row; every other property is ignored.
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        if (static_cast<Prop>(prop) == Prop::sound) follow();
    });
}

// engines_ holds the combo's rows in order, so combo row i is engines_[i]; choose() and follow()
// both depend on this. The blocker keeps the clear and refill quiet until follow() reselects.
void EnginePicker::listEngines() {
    engines_ = model_.availableEngines();
    const QSignalBlocker quiet(picker_);
    picker_->clear();
    for (CleanupEngine engine : engines_)
        picker_->addItem(qstring(title(engine)));
    follow();
}

void EnginePicker::follow() {
    // Settings that ask for Pro where it isn't installed run on Clean: the row shows the engine that runs
    // and says why.
    const CleanupEngine wanted = model_.sound().engine;
    const CleanupEngine runs = model_.engineThatRuns(wanted);
    const bool substituted = wanted == CleanupEngine::pro && runs != wanted;
    // Worked cases: if Pro is wanted and Clean runs, then substituted is true and the Clean row is
    // selected. If any other engine is wanted, the wanted one is searched for even when a
    // different one runs. When it is absent, `at` is end().
    const auto at = std::find(engines_.begin(), engines_.end(), substituted ? runs : wanted);
    {
        const QSignalBlocker quiet(picker_);
        // An index of -1 leaves the combo with no selection, which happens when the searched
        // engine isn't offered on this computer.
        picker_->setCurrentIndex(at == engines_.end() ? -1 : static_cast<int>(at - engines_.begin()));
    }
    // substitutionNote is only asked for while substituting; otherwise the note is emptied and
    // hidden.
    substitute_->setText(substituted ? qstring(substitutionNote(wanted, runs)) : QString());
    substitute_->setVisible(substituted);
}

// This guards -1 (no selection) and stale indices beyond engines_. It does a copy, edit and write
// of the whole settings struct; the model's sound change then runs follow().
void EnginePicker::choose(int index) {
    if (index < 0 || index >= static_cast<int>(engines_.size())) return;
    SoundSettings sound = model_.sound();
    sound.engine = engines_[static_cast<std::size_t>(index)];
    model_.setSound(sound);
}

void EnginePicker::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window coming back from the task bar is not the picker coming on screen.
    if (event->spontaneous()) return;
    // availableEngines() is read again on every show that is not spontaneous, and the combo is
    // rebuilt from it.
    listEngines();
    const CleanupEngine wanted = model_.sound().engine;
    // Pro without its model runs on Clean and stays asked for, so Studio stays Studio (follow() says so).
    if (wanted == CleanupEngine::pro || std::find(engines_.begin(), engines_.end(), wanted) != engines_.end())
        return;
    // Stored settings name WebRTC where it can't be made. Pro takes its place where it is installed;
    // otherwise Clean, which is what would run.
    const bool hasPro = std::find(engines_.begin(), engines_.end(), CleanupEngine::pro) != engines_.end();
    SoundSettings sound = model_.sound();
    // Example: the stored engine is neither Pro nor in engines_. If engines_ contains Pro the
    // settings switch to Pro, otherwise to Clean. setSound then triggers follow(), which selects
    // the new row.
    sound.engine = hasPro ? CleanupEngine::pro : CleanupEngine::clean;
    model_.setSound(sound);
}

void EnginePicker::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Only enable changes matter here, since the icon tint is picked from isEnabled() in
    // recolor().
    if (event->type() == QEvent::EnabledChange) recolor();
}

void EnginePicker::recolor() {
    QPalette p = substitute_->palette();
    p.setColor(QPalette::WindowText, secondary(this));
    substitute_->setPalette(p);
    // The info icon uses the accent colour while the picker is usable and the secondary colour
    // while it is disabled. The substitute note always uses the secondary colour.
    const QColor tint = isEnabled() ? Palette::accent(this) : secondary(this);
    info_->setIcon(Symbols::icon(QStringLiteral("info.circle"), tint));
    info_->setIconSize(QSize(14, 14));
}

// ---------------------------------------------------------------- StateRow

StateRow::StateRow(Kind kind, const QString& text, const QString& button, const QString& symbol, QWidget* parent)
    : QWidget(parent), kind_(kind), label_(new QLabel(text, this)), button_(new AccentButton(button, this)) {
    // The 12 px and 9 px margins keep the marker, text and button inside the rounded frame that
    // paintEvent draws around the whole row.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(8);
    label_->setFont(pixelFont(font(), 12));
    button_->setSmall(true);
    button_->setSymbol(symbol);
    // The marker gets the row's own kind, so the orange dot goes with the orange frame and the
    // ring with the accent frame.
    row->addWidget(new Marker(kind, this), 0, Qt::AlignVCenter);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    // The expanding spacer pushes the button to the right edge, whatever the row's width.
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(button_, 0, Qt::AlignVCenter);
    repaintOnAppearance(this);
}

void StateRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool pending = kind_ == Kind::pending;
    const QColor tint = pending ? systemOrange(this) : Palette::accent(this);
    // A half-pixel inset puts the 1 px pen on pixel centres, so the outline is crisp and not
    // clipped at the widget edge.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The pending row's border is orange at 45 % and the not-cleaned row's border is accent at 30
    // %. Both fills are their tint at 10 %.
    painter.setPen(QPen(withAlpha(tint, pending ? 0.45 : 0.30), 1));
    painter.setBrush(withAlpha(tint, 0.10));
    painter.drawRoundedRect(frame, 10, 10);
}

// ---------------------------------------------------------------- SoundInspector

SoundInspector::SoundInspector(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), preset_(new QComboBox(this)), engine_(new EnginePicker(model, this)),
      helpers_(new QWidget(this)),
      pending_(new StateRow(StateRow::Kind::pending, QStringLiteral("Settings changed"),
                            QStringLiteral("Update preview"), QStringLiteral("play.fill"), this)),
      notCleaned_(new StateRow(StateRow::Kind::notCleaned, QStringLiteral("Not cleaned yet"),
                               QStringLiteral("Clean audio"), QStringLiteral("wand.and.stars"), this)),
      disclosure_(new QToolButton(this)), fineContent_(new QWidget(this)),
      rumble_(new FramedCheckBox(QStringLiteral("Remove low rumble · 80 Hz"), this)),
      loudness_(new QComboBox(this)),
      note_(new QLabel(
          QStringLiteral("Short peaks are turned down smoothly so the voice reaches the target, and "
                         "nothing goes over −1 dB. Natural pauses are always preserved."),
          this)),
      summary_(new QLabel(
          QStringLiteral("Sharp S sounds, voice tone, quieter pauses, low rumble, and loudness"), this)) {
    setObjectName(QStringLiteral("soundInspector"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    // Header: title and preset picker.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    auto* heading = new QLabel(QStringLiteral("Cleanup settings"), this);
    heading->setFont(pixelFont(font(), 12, QFont::Medium));
    preset_->setAccessibleName(QStringLiteral("Preset"));
    // The fixed width keeps the header from reflowing when preset names of different lengths are
    // selected.
    preset_->setFixedWidth(125);
    header->addWidget(heading, 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(preset_, 0, Qt::AlignVCenter);
    stack->addLayout(header);
    stack->addWidget(engine_);

    // The helpers box, under the engine picker.
    helpers_->setObjectName(QStringLiteral("soundHelpersPlace"));
    auto* place = new QVBoxLayout(helpers_);
    place->setContentsMargins(0, 0, 0, 0);
    // The helpers box gets its own holder widget, so it keeps its place in the stack under the
    // engine picker.
    soundHelpers_ = new SoundHelpers(model, helpers_);
    place->addWidget(soundHelpers_);
    stack->addWidget(helpers_);

    // Main card.
    auto* card = new GroupedSurface(this);
    auto* cardStack = new QVBoxLayout(card);
    cardStack->setContentsMargins(14, 0, 14, 0);
    cardStack->setSpacing(0);
    // Each row's key is built from a pointer to the SoundSettings field it controls. The row's
    // title and hint are kept next to it in one table.
    const struct {
        const char* title;
        const char* hint;
        SoundControl::Key key;
    } mainRows[] = {
        {"Background noise", "Reduce fan hum and hiss.", &SoundSettings::noise},
        {"Room echo", "Reduce late room reflections.", &SoundSettings::echo},
        {"Speech clarity", "Give words more definition.", &SoundSettings::clarity},
        {"Volume balance", "Bring quiet and loud parts closer.", &SoundSettings::level},
    };
    for (const auto& r : mainRows) {
        // A divider goes only between rows: none before the first because mainRows_ is still
        // empty, so four rows get three dividers.
        if (!mainRows_.empty()) cardStack->addWidget(new Divider(card));
        auto* row = new SoundControl(model_, QString::fromUtf8(r.title), QString::fromUtf8(r.hint), r.key, true, card);
        mainRows_.push_back(row);
        cardStack->addWidget(row);
    }
    stack->addWidget(card);
    // The two state rows sit between the main card and the fine-tune card. refresh() decides
    // whether either one shows.
    stack->addWidget(pending_);
    stack->addWidget(notCleaned_);

    // Fine-tune card.
    auto* fine = new GroupedSurface(this);
    auto* fineStack = new QVBoxLayout(fine);
    fineStack->setContentsMargins(14, 14, 14, 14);
    fineStack->setSpacing(8);
    disclosure_->setText(QStringLiteral("Fine-tune the sound"));
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setAutoRaise(true);
    disclosure_->setFont(pixelFont(font(), 12, QFont::Medium));
    // The card starts collapsed with a right arrow; refresh() switches it to a down arrow while
    // expanded_ is set.
    disclosure_->setArrowType(Qt::RightArrow);
    fineStack->addWidget(disclosure_);

    auto* content = new QVBoxLayout(fineContent_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    const struct {
        const char* title;
        const char* hint;
        SoundControl::Key key;
    } fineRows[] = {
        {"Reduce sharp S sounds", "Soften harsh sibilance.", &SoundSettings::sibilance},
        {"Voice tone", "Add a little fullness.", &SoundSettings::warmth},
        {"Quieter pauses", "Lower the leftover background between sentences.", &SoundSettings::pauses},
    };
    for (const auto& r : fineRows) {
        // The same rule as the main card applies: three fine rows get two dividers.
        if (!fineRows_.empty()) content->addWidget(new Divider(fineContent_));
        auto* row = new SoundControl(model_, QString::fromUtf8(r.title), QString::fromUtf8(r.hint), r.key, true,
                                     fineContent_);
        fineRows_.push_back(row);
        content->addWidget(row);
    }
    rumble_->setFont(pixelFont(font(), 11));
    // rumble_ was created with this as its parent. Moving it under fineContent_ means hiding the
    // content in refresh() hides the toggle too; loudness_ and note_ are moved the same way.
    rumble_->setParent(fineContent_);
    auto* rumblePad = new QVBoxLayout;
    rumblePad->setContentsMargins(0, 9, 0, 9);
    rumblePad->addWidget(rumble_);
    content->addLayout(rumblePad);

    auto* loudnessRow = new QHBoxLayout;
    loudnessRow->setContentsMargins(0, 0, 0, 0);
    loudnessRow->setSpacing(6);
    auto* loudnessLabel = new QLabel(QStringLiteral("Target loudness"), fineContent_);
    loudnessLabel->setFont(pixelFont(font(), 11));
    loudness_->setParent(fineContent_);
    loudness_->setFont(pixelFont(font(), 11));
    loudness_->setAccessibleName(QStringLiteral("Target loudness"));
    loudness_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    loudness_->setMinimumContentsLength(8);
    loudness_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The combo rows follow the order of RawValues<OutputLoudness>::cases, so a row index is an
    // index into cases. Both the loudness handler and refresh() map through it.
    for (const auto& [output, raw] : RawValues<OutputLoudness>::cases)
        loudness_->addItem(qstring(title(output)));
    loudnessRow->addWidget(loudnessLabel, 0, Qt::AlignVCenter);
    loudnessRow->addWidget(loudness_, 1, Qt::AlignVCenter);
    content->addLayout(loudnessRow);

    note_->setParent(fineContent_);
    note_->setFont(pixelFont(font(), 11));
    note_->setWordWrap(true);
    content->addSpacing(7);
    content->addWidget(note_);
    fineStack->addWidget(fineContent_);

    summary_->setFont(pixelFont(font(), 11));
    summary_->setWordWrap(true);
    fineStack->addWidget(summary_);
    stack->addWidget(fine);
    stack->addStretch(1);
    // These two labels are the only ones recolor() paints in the secondary colour.
    secondaryLabels_ = {note_, summary_};

    connect(preset_, &QComboBox::activated, this,
            [this](int index) { model_.choosePreset(preset_->itemText(index).toStdString()); });
    connect(pending_->button(), &QPushButton::clicked, this, [this] { model_.updatePreview(); });
    connect(notCleaned_->button(), &QPushButton::clicked, this, [this] { model_.cleanAudio(); });
    connect(disclosure_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
    // QCheckBox::clicked fires only on user clicks, so refresh()'s setChecked doesn't write the
    // setting back, and the blocker covers it as well.
    connect(rumble_, &QCheckBox::clicked, this, [this](bool on) {
        SoundSettings sound = model_.sound();
        sound.removeRumble = on;
        model_.setSound(sound);
    });
    connect(loudness_, &QComboBox::activated, this, [this](int index) {
        // This drops -1 and any index beyond cases before it is used to index the table.
        if (index < 0 || index >= static_cast<int>(RawValues<OutputLoudness>::cases.size())) return;
        SoundSettings sound = model_.sound();
        sound.output = RawValues<OutputLoudness>::cases[static_cast<std::size_t>(index)].first;
        model_.setSound(sound);
    });
    // Only the phase, export, sound, custom-sound and preview-settings properties affect what this
    // column shows; everything else is ignored.
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        switch (static_cast<Prop>(prop)) {
        case Prop::phase:
        case Prop::isExporting:
        case Prop::sound:
        case Prop::customSound:
        case Prop::previewSettings:
            refresh();
            break;
        default:
            break;
        }
    });
    // The column scrolls: a wheel turned over a slider or picker on the way down must not change the sound.
    guardWheel(this);
    followAppearance(this, [this] {
        recolor();
        update();
    });
    // The initial refresh sets visibility, enabled state and the picker values before the first
    // change arrives.
    refresh();
}

// Style names are offered in their listed order. "Custom" is dropped only when no custom sound is
// kept and the current preset isn't Custom. Example: with no custom sound and the preset "Studio",
// Custom is left out. With the preset "Custom", it stays, so the combo can select the current
// name.
std::vector<QString> SoundInspector::presetEntries(const SoundSettings& sound, bool hasCustom) {
    const QString name = qstring(sound.presetName());
    std::vector<QString> entries;
    for (std::string_view style : SoundSettings::styleNames) {
        const QString entry = qstring(style);
        // Studio is always offered: without Pro it runs on Clean, and the engine row says so.
        if (entry == QLatin1String("Custom") && !hasCustom && name != entry) continue;
        entries.push_back(entry);
    }
    return entries;
}

void SoundInspector::setCompact(bool compact) {
    // Setting the same value again is a no-op, so neither the helpers nor refresh() run.
    if (compact_ == compact) return;
    compact_ = compact;
    soundHelpers_->setCompact(compact);
    refresh();
}

void SoundInspector::setExpanded(bool expanded) {
    // There is no equality check here, so every call refreshes, including a call with the current
    // value.
    expanded_ = expanded;
    refresh();
}

void SoundInspector::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    listPresets();
}

void SoundInspector::listPresets() {
    // The entries follow only the preset's name and whether a custom sound is kept: unchanged, the picker
    // is left as it is but for the chosen row.
    const std::string_view presetName = model_.sound().presetName();
    const bool hasCustom = model_.customSound().has_value();
    const QSignalBlocker quiet(preset_);
    // Fast path: the same preset name, the same custom flag and an untouched row count mean the
    // list is already right. Only the selection is restored, in case something moved it.
    if (listedFor_ && listedFor_->first == presetName && listedFor_->second == hasCustom &&
        preset_->count() == listedCount_) {
        if (preset_->currentIndex() != listedIndex_) preset_->setCurrentIndex(listedIndex_);
        return;
    }
    const auto entries = presetEntries(model_.sound(), hasCustom);
    const QString name = qstring(presetName);
    // The existing rows are compared with the wanted entries, and the combo is cleared only when
    // they differ. A changed name alone then just moves the selection.
    bool same = preset_->count() == static_cast<int>(entries.size());
    for (int i = 0; same && i < preset_->count(); ++i)
        same = preset_->itemText(i) == entries[static_cast<std::size_t>(i)];
    if (!same) {
        preset_->clear();
        for (const QString& entry : entries)
            preset_->addItem(entry);
    }
    // findText gives -1 for a name that isn't listed, which leaves the combo with no selection
    // instead of a wrong one.
    preset_->setCurrentIndex(preset_->findText(name));
    // The cache records the inputs and the resulting rows, so the fast path above can trust them
    // next time.
    listedFor_.emplace(presetName, hasCustom);
    listedCount_ = preset_->count();
    listedIndex_ = preset_->currentIndex();
}

void SoundInspector::refresh() {
    // The whole column, children included, is disabled while the model reports busy.
    setEnabled(!model_.isBusy());
    listPresets();
    for (SoundControl* row : mainRows_)
        row->setShowsHint(!compact_);
    // Example: in compact mode both state rows stay hidden, even with unsaved changes or an
    // uncleaned recording.
    pending_->setVisible(model_.hasChanges() && !compact_);
    notCleaned_->setVisible(model_.phase().kind == Phase::Kind::original && !compact_);
    disclosure_->setArrowType(expanded_ ? Qt::DownArrow : Qt::RightArrow);
    fineContent_->setVisible(expanded_);
    // The summary stands in for the hidden content, so it shows only while collapsed and not
    // compact.
    summary_->setVisible(!expanded_ && !compact_);
    const SoundSettings& sound = model_.sound();
    {
        const QSignalBlocker quiet(rumble_);
        rumble_->setChecked(sound.removeRumble);
    }
    const auto& outputs = RawValues<OutputLoudness>::cases;
    // The current output is looked up in cases; when it isn't found, the index is -1 and the
    // picker shows nothing.
    const auto at = std::ranges::find_if(outputs, [&](const auto& c) { return c.first == sound.output; });
    const QSignalBlocker quiet(loudness_);
    loudness_->setCurrentIndex(at == outputs.end() ? -1 : static_cast<int>(at - outputs.begin()));
}

void SoundInspector::recolor() {
    // Each label's palette is copied, the window text colour is changed, and the palette is set
    // back, so the label's other palette roles stay as they were.
    for (QLabel* label : secondaryLabels_) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, secondary(this));
        label->setPalette(p);
    }
}

} // namespace oskel
