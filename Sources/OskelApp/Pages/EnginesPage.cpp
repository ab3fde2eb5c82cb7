/*
 * Builds the Audio engines page: one card per engine, a card on the voice and output controls, and
 * a privacy footnote. Whether Pro and the built-in engine can run is asked once, while the page is
 * built, and handed to each card as `runs`. A card's button writes only its engine into the
 * model's sound settings. The page listens to the model and asks every card to refresh its button
 * text and enabled state. Secondary text colours are set again on every appearance change through
 * `recolor`.
 */
#include "Pages/EnginesPage.hpp"

#include "Kit/QtText.hpp"
#include "Look/Palette.hpp"
#include "Look/PlainLabel.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/WorkspaceHeading.hpp"
#include "Model/OskelModel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// Fixes the card order: `cards_[i]` is built from `allEngines[i]`, so `cards()` lists clean, pro,
// apple.
constexpr std::array<CleanupEngine, 3> allEngines{CleanupEngine::clean, CleanupEngine::pro,
                                                  CleanupEngine::apple};

struct EngineTexts {
    const char* tagline;
    const char* description;
    const char* note; // none for Pro
};

// The switch names every engine; the closing return only serves a value outside the three, giving
// empty texts and no note.
EngineTexts texts(CleanupEngine engine) {
    switch (engine) {
    case CleanupEngine::clean:
        return {"Fastest, everyday cleanup", "Reduces steady background noise while keeping speech clear.",
                "Good for fan noise, hum, and light hiss."};
    case CleanupEngine::pro:
        return {"Best quality",
                "Vantor Pro is recommended for most recordings. It's the strongest all-round engine and only "
                "takes a little longer than Vantor Clean.",
                nullptr};
    case CleanupEngine::apple:
        return {
            "Built into Vantor",
            "WebRTC's own noise suppression, the same idea as the noise filter in video calls, run over the "
            "whole recording.",
            "Nothing to download. Open-source, from the WebRTC project."};
    }
    return {"", "", nullptr};
}

// An empty function counts as "not available" rather than being called and throwing
// `std::bad_function_call`.
bool ask(const std::function<bool()>& available) {
    return available && available();
}

QLabel* textLabel(const QString& text, int pixels, QFont::Weight weight, bool wraps, QWidget* parent) {
    // Starts from the parent's font and sets only pixel size and weight, so every label follows
    // the parent's family.
    QLabel* label = plainLabel(text, parent->font(), pixels, weight, parent);
    label->setWordWrap(wraps);
    return label;
}

} // namespace

// ---------------------------------------------------------------- EngineBadge

EngineBadge::EngineBadge(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // Plain text keeps a badge string from being read as rich text.
    setTextFormat(Qt::PlainText);
    setFont(pixelFont(font(), 10, QFont::DemiBold));
    // The 7 px side margins pad the capsule beyond the text; the fixed size policy keeps the
    // layout from stretching it.
    setContentsMargins(7, 2, 7, 2);
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    repaintOnAppearance(this);
}

void EngineBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = Palette::accent(this);
    QColor fill = accent;
    // The same accent at 14% opacity, so the fill stays faint behind the full-strength text.
    fill.setAlphaF(0.14f);
    const QRectF box = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // A radius of half the height turns both short ends into full semicircles.
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setPen(accent);
    painter.setFont(font());
    // Drawing into `contentsRect()` rather than `rect()` keeps the margins set in the constructor
    // as padding.
    painter.drawText(contentsRect(), Qt::AlignCenter, text());
}

// ---------------------------------------------------------------- EngineCard

EngineCard::EngineCard(OskelModel& model, CleanupEngine engine, bool runs, QWidget* parent)
    : GroupedSurface(parent), model_(model), engine_(engine) {
    const EngineTexts words = texts(engine);
    const std::string_view name = title(engine);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    // For example "name · Best quality": the engine's title, a middle dot, then the tagline.
    title_ = textLabel(qstring(name) + QStringLiteral(" \u00B7 ") + QString::fromUtf8(words.tagline), 14,
                       QFont::Medium, false, this);
    header->addWidget(title_, 0, Qt::AlignVCenter);
    // Recommending an engine that isn't installed would point at nothing.
    if (engine == CleanupEngine::pro && runs) {
        badge_ = new EngineBadge(QStringLiteral("Recommended"), this);
        header->addWidget(badge_, 0, Qt::AlignVCenter);
    }
    header->addStretch(1);
    if (runs) {
        button_ = new QPushButton(this);
        header->addWidget(button_, 0, Qt::AlignVCenter);
        // Copies the current settings and changes only the engine, so every other setting
        // survives; the label updates when the page hears the sound change.
        connect(button_, &QPushButton::clicked, this, [this] {
            SoundSettings sound = model_.sound();
            sound.engine = engine_;
            model_.setSound(sound);
        });
    } else {
        // Pro alone reads "Not installed"; a non-running clean or apple reads "Not available".
        unavailable_ =
            textLabel(engine == CleanupEngine::pro ? QStringLiteral("Not installed on this computer")
                                                   : QStringLiteral("Not available on this computer"),
                      11, QFont::Normal, false, this);
        header->addWidget(unavailable_, 0, Qt::AlignVCenter);
    }
    stack->addLayout(header);

    description_ = textLabel(QString::fromUtf8(words.description), 13, QFont::Normal, true, this);
    stack->addWidget(description_);
    if (words.note) {
        note_ = textLabel(QString::fromUtf8(words.note), 11, QFont::Normal, true, this);
        stack->addWidget(note_);
    }
    followAppearance(this, [this] { recolor(); });
    // Sets the button's first text and state; later calls come from the page's model listener.
    refresh();
}

void EngineCard::refresh() {
    // A card whose engine can't run has no button, so there is nothing to update.
    if (!button_) return;
    const bool selected = model_.sound().engine == engine_;
    button_->setText(selected ? QStringLiteral("Selected") : QStringLiteral("Use this engine"));
    // Disabled both when this engine is already chosen and while the model is busy, so the engine
    // can't change mid-run.
    button_->setEnabled(!selected && !model_.isBusy());
}

void EngineCard::recolor() {
    const QColor secondary = Palette::secondary(this);
    // `unavailable_` and `note_` may be null on a given card; nulls are skipped.
    for (QLabel* label : {unavailable_, description_, note_})
        if (label) setTextColor(label, secondary);
}

// ---------------------------------------------------------------- EngineWorkspace

EngineWorkspace::EngineWorkspace(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    // Asked afresh for every page: a Pro model installed meanwhile shows the next time the page is built.
    const bool pro = ask(model_.services.proAvailable);
    const bool webrtc = ask(model_.services.voiceIsolationAvailable);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);
    // The count depends only on Pro: with `pro` false the text starts "Two", whatever `webrtc`
    // says.
    heading_ = new WorkspaceHeading(
        QStringLiteral("How audio cleanup works"),
        (pro ? QStringLiteral("Three") : QStringLiteral("Two")) +
            QStringLiteral(
                " on-device engines for clearer speech. Pick one here or on Enhance. Not sure which "
                "suits a recording? Try the blind test on Compare."),
        this);
    column->addWidget(heading_);

    for (std::size_t i = 0; i < allEngines.size(); ++i) {
        const CleanupEngine engine = allEngines[i];
        // Clean always runs; pro follows `pro` and apple follows `webrtc`. With pro false and
        // webrtc true, the Pro card gets "Not installed on this computer" and no button.
        const bool runs = engine == CleanupEngine::clean || (engine == CleanupEngine::pro ? pro : webrtc);
        cards_[i] = new EngineCard(model_, engine, runs, this);
        column->addWidget(cards_[i]);
    }

    auto* controls = new GroupedSurface(this);
    controls_ = controls;
    auto* stack = new QVBoxLayout(controls);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(9);
    stack->addWidget(
        textLabel(QStringLiteral("Voice and output controls"), 14, QFont::Medium, true, controls));
    controlsDetail_ =
        textLabel(QStringLiteral("Shape speech clarity and level, soften sharp S sounds, add warmth "
                                 "and quieten pauses. Room echo is reduced with a separate "
                                 "late-reflection filter."),
                  13, QFont::Normal, true, controls);
    controlsHint_ = textLabel(QStringLiteral("Adjust each control independently to suit the recording."), 11,
                              QFont::Normal, true, controls);
    stack->addWidget(controlsDetail_);
    stack->addWidget(controlsHint_);
    column->addWidget(controls);

    auto* privacy = new QHBoxLayout;
    privacy->setContentsMargins(0, 0, 0, 0);
    privacy->setSpacing(5);
    privacy->addWidget(new SymbolMark(QStringLiteral("checkmark.shield"), 12, Palette::secondary, this), 0,
                       Qt::AlignVCenter);
    footnote_ = textLabel(QStringLiteral("Audio stays on your computer. No uploads, downloads or processing "
                                         "credits."),
                          10, QFont::Normal, true, this);
    privacy->addWidget(footnote_, 1, Qt::AlignVCenter);
    column->addLayout(privacy);
    followAppearance(this, [this] { recolor(); });

    // Only changes to sound, phase or export state reach the cards; any other property is ignored.
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        const auto which = static_cast<Prop>(prop);
        if (which != Prop::sound && which != Prop::phase && which != Prop::isExporting) return;
        for (EngineCard* card : cards_)
            card->refresh();
    });
}

// A linear search over the three cards; nullptr only for an engine the constructor never made a
// card for.
EngineCard* EngineWorkspace::card(CleanupEngine engine) const {
    for (EngineCard* card : cards_)
        if (card->engine() == engine) return card;
    return nullptr;
}

void EngineWorkspace::recolor() {
    const QColor secondary = Palette::secondary(this);
    // These three labels are always made in the constructor, so no null check is needed here.
    for (QLabel* label : {controlsDetail_, controlsHint_, footnote_})
        setTextColor(label, secondary);
}

} // namespace oskel
