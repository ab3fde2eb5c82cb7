// The sound helpers box: rows shown and enabled from the model's help state, actions handed to the model.

#include "Enhance/SoundHelpers.hpp"

#include "Kit/QtText.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/Palette.hpp"
#include "Look/PlainLabel.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// A label for text from the model or the language model: never read as rich text, wrapping.
QLabel* wrappingLabel(QWidget* parent, int pixels) {
    // Plain text only, so markup in a note or failure message shows as written.
    QLabel* label = plainLabel({}, pixels, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Minimum vertically lets a wrapped label grow taller than its one-line hint.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

// True for an empty string too, so Send stays disabled until something other than spaces and tabs
// is typed.
bool blankOfSpacesAndTabs(const QString& text) {
    for (const QChar c : text)
        if (c != u' ' && c != u'\t') return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------- HelpNoteCard

HelpNoteCard::HelpNoteCard(QWidget* parent)
    : QWidget(parent), note_(wrappingLabel(this, 11)), changes_(wrappingLabel(this, 10)) {
    setObjectName(QStringLiteral("helpNoteCard"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(8, 8, 8, 8);
    stack->setSpacing(3);
    stack->addWidget(note_);
    stack->addWidget(changes_);
    note_->setObjectName(QStringLiteral("helpNote"));
    changes_->setObjectName(QStringLiteral("helpChanges"));
}

// The card has no border: a rounded fill of the accent colour made faint by tintOpacity, redrawn
// on appearance change by the owner's update.
void HelpNoteCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor tint = Palette::accent(this);
    tint.setAlphaF(static_cast<float>(tintOpacity));
    painter.setBrush(tint);
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

// ---------------------------------------------------------------- SoundHelpers

SoundHelpers::SoundHelpers(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), music_(new QWidget(this)), musicText_(wrappingLabel(music_, 11)),
      setUp_(new QPushButton(QStringLiteral("Set up for me"), this)),
      undo_(new QPushButton(QStringLiteral("Undo"), this)), field_(new QLineEdit(this)),
      send_(new QToolButton(this)), spinner_(new BusySpinner(this)), failure_(wrappingLabel(this, 11)),
      card_(new HelpNoteCard(this)) {
    setObjectName(QStringLiteral("soundHelpers"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    // 1. Music warning.
    auto* musicRow = new QHBoxLayout(music_);
    musicRow->setContentsMargins(0, 0, 0, 0);
    musicRow->setSpacing(5);
    // Takes the palette function rather than a colour, so the note mark can pick its own colour
    // for the appearance it is drawn in.
    auto* note = new SymbolMark(QStringLiteral("music.note"), 12, &Palette::warningText, music_);
    musicRow->addWidget(note, 0, Qt::AlignTop);
    musicText_->setText(
        QStringLiteral("Music detected. Vantor is made for voices and may treat music as noise."));
    // Stretch 1 gives the warning text all width left of the note mark, so it wraps there.
    musicRow->addWidget(musicText_, 1);
    stack->addWidget(music_);

    // 2. Set up for me and Undo, centred.
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    setUp_->setToolTip(QStringLiteral("Choose settings for this recording from its measured noise, room echo "
                                      "and sounds. Undo puts yours back."));
    // Equal stretches on both sides centre the two buttons, whether or not Undo is shown.
    buttons->addStretch(1);
    buttons->addWidget(setUp_);
    buttons->addWidget(undo_);
    buttons->addStretch(1);
    stack->addLayout(buttons);
    connect(setUp_, &QPushButton::clicked, this, [this] { model_.setUpForMe(); });
    connect(undo_, &QPushButton::clicked, this, [this] { model_.undoHelp(); });

    // 3. The request row.
    auto* request = new QHBoxLayout;
    request->setContentsMargins(0, 0, 0, 0);
    request->setSpacing(6);
    field_->setFont(pixelFont(field_->font(), 12));
    field_->setClearButtonEnabled(false);
    field_->setAccessibleName(QStringLiteral("Sound request"));
    request->addWidget(field_, 1);
    send_->setAutoRaise(true);
    send_->setCursor(Qt::PointingHandCursor);
    send_->setIconSize(QSize(20, 20));
    send_->setToolTip(
        QStringLiteral("The on-device language model moves the sliders to match. Undo puts them back."));
    send_->setAccessibleName(QStringLiteral("Change the settings"));
    send_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    request->addWidget(send_, 0, Qt::AlignVCenter);
    request->addWidget(spinner_, 0, Qt::AlignVCenter);
    stack->addLayout(request);
    // textEdited fires only for the user's own edits, not for setText, so followAskText never
    // echoes back into the model.
    connect(field_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setAskText(text.toStdString()); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { model_.askForSound(); });
    connect(send_, &QToolButton::clicked, this, [this] { model_.askForSound(); });

    // 4. Failure text.
    failure_->setObjectName(QStringLiteral("askFailure"));
    stack->addWidget(failure_);

    // 5. Note card.
    stack->addWidget(card_);

    // Only these properties change what refresh shows; any other change is ignored.
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        switch (static_cast<Prop>(prop)) {
        case Prop::askText:
            // askText needs refresh too, because whether Send is enabled depends on the text.
            followAskText();
            refresh();
            break;
        case Prop::sounds:
        case Prop::recordingProfile:
        case Prop::soundBeforeHelp:
        case Prop::askStatus:
        case Prop::helpNote:
        case Prop::helpChanges:
            refresh();
            break;
        default:
            break;
        }
    });
    // Fills the field from the model before the first refresh, with its signals blocked so nothing
    // is sent back.
    followAskText();
    followAppearance(this, [this] {
        recolor();
        // The repaint picks up the new accent colour, which the card paints with its own tint.
        update();
    });
    refresh();
}

void SoundHelpers::setCompact(bool compact) {
    if (compact_ == compact) return;
    compact_ = compact;
    refresh();
}

void SoundHelpers::followAskText() {
    const QString text = qstring(model_.askText());
    if (field_->text() == text) return;
    // Only a change from elsewhere gets here; the user's own typing already matches.
    const QSignalBlocker quiet(field_);
    field_->setText(text);
}

void SoundHelpers::refresh() {
    const auto& sounds = model_.sounds();
    // The music warning is left out of the compact layout, like the card's list of changes.
    music_->setVisible(sounds && sounds->hasMusic() && !compact_);

    // Set up for me needs a measured recording profile to choose settings from.
    setUp_->setEnabled(model_.recordingProfile().has_value());
    // Undo is shown only while there are earlier settings to put back.
    undo_->setVisible(model_.soundBeforeHelp().has_value());

    field_->setPlaceholderText(compact_
                                   ? QStringLiteral("Say what you want")
                                   : QStringLiteral("Say what you want, like \u201Cless hiss, warmer\u201D"));
    const InsightStatus& status = model_.askStatus();
    // While a request runs, the spinner takes the place of the send button, so a second request
    // cannot be started from it.
    const bool working = status.kind == InsightStatus::Kind::working;
    spinner_->setVisible(working);
    send_->setVisible(!working);
    send_->setEnabled(!blankOfSpacesAndTabs(qstring(model_.askText())));

    const bool failed = status.kind == InsightStatus::Kind::failed;
    failure_->setVisible(failed);
    // The text is cleared as well as hidden, so an old failure is never shown again when the
    // status next fails.
    failure_->setText(failed ? qstring(status.text) : QString());

    const auto& note = model_.helpNote();
    card_->setVisible(note.has_value());
    // The label is emptied when there is no note, matching the hidden card.
    card_->note()->setText(note ? qstring(*note) : QString());
    const auto& changes = model_.helpChanges();
    QStringList parts;
    for (const auto& line : changes)
        parts << qstring(line);
    // The change lines are joined into one wrapping line, split by a middle dot: "less hiss ·
    // warmer".
    card_->changes()->setText(parts.join(QStringLiteral(" \u00B7 ")));
    // The list of changes shows only inside a visible card, outside compact mode, and when there
    // is at least one change.
    card_->changes()->setVisible(note && !compact_ && !changes.empty());
}

void SoundHelpers::recolor() {
    const QColor orange = Palette::warningText(this);
    setTextColor(musicText_, orange);
    setTextColor(failure_, orange);
    setTextColor(card_->changes(), Palette::secondary(this));
    const QColor accent = Palette::accent(this);
    // Icons are rendered with their colour baked in, so each appearance change builds them again.
    send_->setIcon(Symbols::icon(QStringLiteral("arrow.up.circle.fill"), accent));
    // The two push buttons take their icon colour from the palette's button text colour.
    const QColor text = palette().color(QPalette::ButtonText);
    setUp_->setIcon(Symbols::icon(QStringLiteral("wand.and.sparkles"), text));
    undo_->setIcon(Symbols::icon(QStringLiteral("arrow.uturn.backward"), text));
}

} // namespace oskel
