/*
 * Shows and manages the disk space taken by cleaned audio and the Recent list. The constructor
 * builds two cards: the usage figures with their bar, the limit pop-up and the folder button, then
 * the Recent row with its clear button; the figures start at zero and the real ones are read after
 * the first show. Usage is read on the user job pool through usageReader_, after a trim to a new
 * limit when there is one, and each reading carries a generation number so that only the newest
 * may set usage_. showFigures redraws everything from usage_ and limitGB_, while showRecent keeps
 * the Recent title and the clear button in step with the model's sessions. Clearing asks first in
 * a window-modal box, then refreshes once the model reports the sessions cleared.
 */
#include "Settings/StorageSettings.hpp"

#include "Kit/AppArgs.hpp"
#include "Kit/Desktop.hpp"
#include "Look/Divider.hpp"
#include "Look/Palette.hpp"
#include "Model/CleanedSoundLimit.hpp"
#include "Model/OskelModel.hpp"
#include "Settings/SettingsBlocks.hpp"
#include "Speech/ModelFiles.hpp"
#include "Values/ByteCountText.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// The bar's range: fractions show to a thousandth, a quarter full being 250.
constexpr int barSteps = 1000;

// Whether a stored limit is one of the pop-up's choices; refresh replaces any other with the
// default.
bool offered(int gigabytes) {
    const auto& choices = CleanedSoundCachePolicy::limitChoicesGB;
    return std::find(choices.begin(), choices.end(), gigabytes) != choices.end();
}

QString sizeText(std::int64_t bytes) {
    // Sizes use the system locale's decimal point.
    return QString::fromStdString(ByteCountText::file(bytes, QLocale::system().decimalPoint().toStdString()));
}

QPushButton* fixedButton(const QString& title) {
    auto* button = new QPushButton(title);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

} // namespace

// ---------------------------------------------------------------- StorageUsageBar

StorageUsageBar::StorageUsageBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, barSteps);
    setValue(0);
    setTextVisible(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StorageUsageBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track(rect());
    const qreal radius = track.height() / 2;
    painter.setBrush(Palette::text(this, 0.1));
    painter.drawRoundedRect(track, radius, radius);
    // At least 1, so a range of zero width still divides and shows empty.
    const int span = std::max(maximum() - minimum(), 1);
    // With the range 0 to 1000 and a value of 250, fraction is 0.25; values outside the range are
    // clamped.
    const qreal fraction = std::clamp(static_cast<qreal>(value() - minimum()) / span, 0.0, 1.0);
    if (fraction <= 0) return;
    // A sliver still shows as a dot rather than vanishing.
    const qreal width = std::max(track.width() * fraction, track.height());
    painter.setBrush(Palette::accent(this));
    painter.drawRoundedRect(QRectF(track.left(), track.top(), width, track.height()), radius, radius);
}

// ---------------------------------------------------------------- StorageSettings

StorageSettings::StorageSettings(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("StorageSettings"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(22);

    // Cleaned audio: the usage block, then Limit and Where it's kept.
    auto* cleaned = new SettingsGroup(QStringLiteral("Cleaned audio"));
    auto* usageBlock = new QWidget;
    auto* usageStack = new QVBoxLayout(usageBlock);
    usageStack->setContentsMargins(0, 14, 0, 14);
    usageStack->setSpacing(8);
    auto* figures = new QHBoxLayout;
    figures->setContentsMargins(0, 0, 0, 0);
    figures->setSpacing(12);
    usageLine_ = new SettingsLabel({}, 13);
    filesLine_ = new SettingsLabel({}, 11, QFont::Normal, SettingsLabel::Tone::secondary);
    figures->addWidget(usageLine_, 0, Qt::AlignVCenter);
    figures->addStretch(1);
    figures->addWidget(filesLine_, 0, Qt::AlignVCenter);
    usageStack->addLayout(figures);
    bar_ = new StorageUsageBar;
    bar_->setAccessibleName(QStringLiteral("Cleaned audio"));
    usageStack->addWidget(bar_);
    auto* note = new SettingsLabel(
        QStringLiteral("This helps recordings in Recent open without being cleaned again. At the limit, "
                       "Vantor removes the oldest cached audio first. Your recordings and exports are never "
                       "touched."),
        11, QFont::Normal, SettingsLabel::Tone::secondary);
    note->setWordWrap(true);
    usageStack->addWidget(note);
    cleaned->addRow(usageBlock);

    limit_ = new QComboBox;
    limit_->setAccessibleName(QStringLiteral("Limit"));
    limit_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    limit_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Each item carries its gigabytes as data, which setLimit receives and showFigures looks up
    // with findData.
    for (const int gigabytes : CleanedSoundCachePolicy::limitChoicesGB)
        limit_->addItem(QStringLiteral("%1 GB").arg(gigabytes), gigabytes);
    // activated comes only from the user's choice, so showFigures setting the index never stores a
    // limit.
    connect(limit_, &QComboBox::activated, this,
            [this](int index) { setLimit(limit_->itemData(index).toInt()); });
    cleaned->addRow(new Divider);
    cleaned->addRow(new SettingsRow(QStringLiteral("Limit"),
                                    QStringLiteral("About 11 MB per minute of recording."), limit_));

    showInFolder_ = fixedButton(QStringLiteral("Show in Folder"));
    connect(showInFolder_, &QPushButton::clicked, this,
            [this] { model_.desktopPort().reveal(CleanedSoundStore::folder()); });
    cleaned->addRow(new Divider);
    cleaned->addRow(new SettingsRow(QStringLiteral("Where it's kept"),
                                    QStringLiteral("Vantor keeps it in its cache folder in your home folder. "
                                                   "You can delete it; Vantor will clean the recordings "
                                                   "again."),
                                    showInFolder_));
    stack->addWidget(cleaned);

    // Recent: its count, live, and clearing it with the cache.
    auto* recent = new SettingsGroup(QStringLiteral("Recent"));
    clear_ = fixedButton(QStringLiteral("Clear Recent…"));
    connect(clear_, &QPushButton::clicked, this, &StorageSettings::askToClear);
    recentRow_ = new SettingsRow({},
                                 QStringLiteral("Recent keeps up to 50 recordings with their last-used "
                                                "settings. Clearing Recent also deletes their cached audio."),
                                 clear_);
    recent->addRow(recentRow_);
    stack->addWidget(recent);

    // Draws the starting zero figures; the stored limit and the disk usage arrive with refresh
    // after the first show.
    showFigures();
    connect(&model_, &ObservableState::changed, this, &StorageSettings::modelChanged);
}

QString StorageSettings::recordingsText(std::size_t count) {
    return count == 1 ? QStringLiteral("1 recording") : QStringLiteral("%1 recordings").arg(count);
}

QString StorageSettings::filesText(std::size_t recordings, std::int64_t speechModelBytes) {
    // The model's copy is no recording: named, so a size beside "0 recordings" explains itself.
    if (speechModelBytes <= 0) return recordingsText(recordings);
    // With 0 recordings and a model copy of some size, this reads "0 recordings and the speech
    // model (size)".
    return recordingsText(recordings) + QStringLiteral(" and the speech model (") +
           sizeText(speechModelBytes) + QStringLiteral(")");
}

QString StorageSettings::usageText(std::int64_t bytes, int limitGB) {
    // The limit is shown as maxBytes of the chosen gigabytes, in the same size format as the
    // usage.
    return sizeText(bytes) + QStringLiteral(" of ") + sizeText(CleanedSoundCachePolicy::maxBytes(limitGB));
}

void StorageSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first show reads the figures; later shows keep what was read.
    if (shownBefore_) return;
    shownBefore_ = true;
    // The first paint shows the starting figures; the real ones follow at once.
    QTimer::singleShot(0, this, &StorageSettings::refresh);
}

void StorageSettings::refresh() {
    // Counts each refresh.
    ++refreshes_;
    const PrefStore* preferences = model_.preferences();
    // Without preferences the stored value is 0, which, unless it is one of the choices, becomes
    // the default limit like any value the pop-up does not offer.
    const int stored = preferences ? CleanedSoundLimit::read(*preferences) : 0;
    limitGB_ = offered(stored) ? stored : CleanedSoundCachePolicy::defaultLimitGB;
    if (AppArgs::capturing()) {
        // Nothing on disk is shown; whatever was still being read is dropped.
        ++generation_;
        reading_ = false;
        usage_ = {};
    } else {
        // An empty function: read only, no trim.
        readUsage({});
    }
    showFigures();
}

void StorageSettings::setLimit(int gigabytes) {
    limitGB_ = gigabytes;
    PrefStore* preferences = model_.preferences();
    // Under the workspace capture, or with nowhere to store it, only the pop-up changes.
    if (!AppArgs::capturing() && preferences) {
        // Stored first: the trim reads the limit from the store, and so does any cleanup saving meanwhile.
        CleanedSoundLimit::store(*preferences, gigabytes);
        // The trim runs in the job before the reading, so the figures shown afterwards are those
        // after trimming.
        readUsage(CleanedSoundStore::trimToLimit);
    }
    showFigures();
}

void StorageSettings::setUsageReader(UsageReader reader) {
    // An empty reader brings back cacheUsage.
    usageReader_ = reader ? std::move(reader) : UsageReader(cacheUsage);
}

CleanedSoundStore::Usage StorageSettings::cacheUsage() {
    CleanedSoundStore::Usage usage = CleanedSoundStore::usage();
    // The speech model's copies count in the total and also apart in otherBytes, so filesText can
    // name them: 300 MB of cleaned audio and a 150 MB copy give bytes of 450 MB and otherBytes of
    // 150 MB.
    usage.otherBytes = whisper::modelCopiesBytes();
    usage.bytes += usage.otherBytes;
    return usage;
}

void StorageSettings::readUsage(std::function<void()> trim) {
    // A reading numbered 5 that finishes after setLimit has started reading 6 sees 5 != 6 and is
    // dropped; only reading 6 sets the figures.
    const Generation generation = ++generation_;
    reading_ = true;
    // The user waits for these figures, so the user pool. A trim is never cancelled: the limit is already
    // stored, and leaving the page must not leave the cache above it.
    runJob(
        Jobs::user(), this,
        [trim = std::move(trim), read = usageReader_](std::stop_token) {
            // The reader was copied into the job, so a setUsageReader call in the meantime does
            // not change this reading; the trim runs first, so the reading sees the cache after
            // it.
            if (trim) trim();
            return read();
        },
        [this, generation](Expected<CleanedSoundStore::Usage> result) {
            if (generation != generation_) return;
            reading_ = false;
            // A failed reading shows as zero bytes and zero files.
            usage_ = result.hasValue() ? *result : CleanedSoundStore::Usage{};
            showFigures();
        });
}

void StorageSettings::modelChanged(int prop) {
    if (prop == static_cast<int>(Prop::sessions)) showRecent();
}

void StorageSettings::showFigures() {
    usageLine_->setText(usageText(usage_.bytes, limitGB_));
    // A negative file count shows as 0.
    filesLine_->setText(filesText(static_cast<std::size_t>(std::max(usage_.files, 0)), usage_.otherBytes));
    // At least 1 byte, so the division below is defined even if maxBytes gives 0.
    const std::int64_t limitBytes = std::max<std::int64_t>(CleanedSoundCachePolicy::maxBytes(limitGB_), 1);
    // Usage at half the limit sets the bar to 500; usage above the limit stays at 1000, and
    // negative bytes count as 0.
    const double fraction = std::min(
        static_cast<double>(std::max<std::int64_t>(usage_.bytes, 0)) / static_cast<double>(limitBytes), 1.0);
    bar_->setValue(static_cast<int>(fraction * barSteps));
    {
        // Keeps the index set from code from emitting the pop-up's signals.
        const QSignalBlocker quiet(limit_);
        limit_->setCurrentIndex(limit_->findData(limitGB_));
    }
    // The folder can be shown only once a cleaned file is counted.
    showInFolder_->setEnabled(usage_.files > 0);
    showRecent();
}

void StorageSettings::showRecent() {
    // The title follows the session count: one reads "1 recording", three read "3 recordings".
    recentRow_->setTitle(recordingsText(model_.sessions().size()));
    // The model's copy alone is still something to clear.
    clear_->setEnabled(!model_.sessions().empty() || usage_.files > 0 || usage_.bytes > 0);
}

void StorageSettings::askToClear() {
    // While confirmation_ holds a box, further clicks open no other.
    if (confirmation_) return;
    auto* box = new QMessageBox(this);
    // Window modal and opened with open() rather than exec(), so this call returns at once and the
    // answer arrives through finished.
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setText(QStringLiteral("Clear your recent recordings?"));
    box->setInformativeText(
        QStringLiteral("This clears the list and deletes the cleaned audio Vantor kept so "
                       "recordings open faster. Your original recordings and exported "
                       "copies stay where they are."));
    QPushButton* confirm = box->addButton(QStringLiteral("Clear Recent"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setEscapeButton(cancel);
    // Return and Escape both pick Cancel, so only a click on the destructive button clears.
    box->setDefaultButton(cancel);
    confirmation_ = box;
    confirmingClear_ = true;
    // Every way of closing it ends here; only the destructive button clears.
    connect(box, &QDialog::finished, this, [this, box, confirm] {
        confirmingClear_ = false;
        const bool confirmed = box->clickedButton() == confirm;
        // deleteLater, because the box is still emitting finished.
        box->deleteLater();
        if (!confirmed) return;
        // The figures are read once the files are gone; until then they count as being read, and a reading
        // already under way is dropped.
        ++generation_;
        reading_ = true;
        // The page can be deleted while the clearing runs, for instance when another category is
        // chosen; the guarded pointer then lets the callback skip the refresh.
        QPointer<StorageSettings> self(this);
        // refresh rereads the limit and starts a new reading, whose result ends the reading state
        // set above.
        model_.clearSessions([self] {
            if (self) self->refresh();
        });
    });
    box->open();
}

} // namespace oskel
