/*
 * Builds the parts every insight tab uses: InsightBody stacks an InsightNote above a content
 * widget and shows only one of them, chosen by the status kind; TimeButton draws a clock time as
 * accent text that runs a callback when pressed; oneLine and smallButton are small helpers.
 * setStatus and setContent each end in showStatus, so visibility always follows the latest status,
 * whatever order they are called in. The body takes ownership of its content by reparenting it and
 * defers deletion of any content it replaces.
 */
#include "Insights/InsightBlocks.hpp"

#include "Insights/InsightNote.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Transcript/TimeFormat.hpp"

#include <QFontDatabase>
#include <QPainter>
#include <QVBoxLayout>

namespace oskel {

// ---------------------------------------------------------------- InsightBody

InsightBody::InsightBody(InsightStatus status, QString idle, QWidget* content, QWidget* parent)
    : QWidget(parent), status_(std::move(status)), idle_(std::move(idle)),
      note_(new InsightNote({}, false, false, this)) {
    // The note goes in first, so any content sits below it.
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(note_);
    setContent(content);
    // Needed even though setContent ends in showStatus: with null content, setContent returns
    // early, because content_ starts null.
    showStatus();
}

void InsightBody::setStatus(const InsightStatus& status) {
    // An equal status touches nothing on screen.
    if (status == status_) return;
    status_ = status;
    showStatus();
}

void InsightBody::setContent(QWidget* content) {
    // Passing the current widget again returns early, so it isn't deleted.
    if (content_ == content) return;
    if (content_) {
        layout()->removeWidget(content_);
        content_->hide();
        // It leaves the layout and is hidden at once; deletion waits for the event loop.
        content_->deleteLater();
    }
    content_ = content;
    if (content_) {
        // Reparenting makes the body own the content, so it goes when the body goes.
        content_->setParent(this);
        layout()->addWidget(content_);
    }
    // New content takes the visibility the current status calls for.
    showStatus();
}

void InsightBody::showStatus() {
    using Kind = InsightStatus::Kind;
    const bool ready = status_.kind == Kind::ready;
    // Idle shows the caller's idle text; every other kind shows the status's own text, converted
    // from std::string.
    note_->setText(status_.kind == Kind::idle ? idle_ : QString::fromStdString(status_.text));
    note_->setWorking(status_.kind == Kind::working);
    note_->setWarning(status_.kind == Kind::failed);
    // setVisible rather than show(): a body not yet on screen must not show its parts as windows.
    note_->setVisible(!ready);
    // content_ is a QPointer, so content deleted elsewhere reads as null here.
    if (content_) content_->setVisible(ready);
}

// ---------------------------------------------------------------- TimeButton

namespace {

QFont timeFont(const QFont& base) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(11);
    // Only the style strategy (for example the antialiasing preference) comes from the base font;
    // the family is the system fixed-pitch one, so digits keep equal widths.
    f.setStyleStrategy(base.styleStrategy());
    return f;
}

} // namespace

TimeButton::TimeButton(double seconds, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), seconds_(seconds) {
    setText(QString::fromStdString(TimeFormat::clock(seconds)));
    setFont(timeFont(font()));
    setToolTip(QStringLiteral("Listen from here"));
    setCursor(Qt::PointingHandCursor);
    // Reachable with Tab; a click doesn't take focus.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The action is moved into the lambda; an empty std::function is skipped rather than called.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

QSize TimeButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // The text's own extent plus 2 px each way, so the glyphs aren't clipped at the edges.
    return {metrics.horizontalAdvance(text()) + 2, metrics.height() + 2};
}

void TimeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor ink = Palette::accent(this);
    // While pressed, the ink drops to 60% alpha.
    if (isDown()) ink.setAlphaF(0.6f);
    painter.setPen(ink);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

TimeButton* timeButton(double seconds, std::function<void()> action, QWidget* parent) {
    return new TimeButton(seconds, std::move(action), parent);
}

QString oneLine(const std::string& text) {
    QString line = QString::fromStdString(text);
    // Each character is replaced in place, so the length never changes: "a\r\nb" becomes "a  b",
    // with two spaces.
    for (QChar& c : line)
        if (c == u'\n' || c == u'\r' || c == u'\t' || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = u' ';
    return line;
}

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFont(pixelFont(button->font(), 11));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Not auto-default, so in a dialog Return doesn't press it.
    button->setAutoDefault(false);
    return button;
}

} // namespace oskel
