/*
 * Shows this version's release notes as a modal sheet of bulleted items. items() reads the bundled
 * markdown with a size cap and lets ReleaseNotes split it into items. Each item gets a bullet and
 * a MarkdownText, which lays the markdown out in a document that loads no resources. MarkdownText
 * caches heights per width, colours links in the accent and emits linkActivated when a link is
 * clicked. The sheet passes those links to openLink, which hands only http, https and mailto URLs
 * to the desktop. The list scrolls once it grows past 360 px.
 */
#include "Settings/WhatsNewSheet.hpp"

#include "Cache/Paths.hpp"
#include "Files/ReleaseNotes.hpp"
#include "Kit/AppVersion.hpp"
#include "Kit/Desktop.hpp"
#include "Kit/QtText.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Media/StateFile.hpp"
#include "Settings/SettingsBlocks.hpp"

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>
#include <cmath>

namespace oskel {

namespace {

constexpr int sheetWidth = 480;
constexpr int padding = 20;
constexpr int listMaximumHeight = 360;
// 1 << 20 = 1,048,576 bytes, the most read from the notes file.
constexpr std::size_t largestNotes = 1 << 20;

// A document that never fetches what its text names: no file, no image, no style sheet.
class SealedDocument final : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    // Every resource lookup yields an empty QVariant, so images and other referenced files in the
    // notes come up empty.
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

} // namespace

// ---------------------------------------------------------------- MarkdownText

MarkdownText::MarkdownText(const QString& markdown, QWidget* parent)
    : QWidget(parent), document_(new SealedDocument(this)) {
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    document_->setDocumentMargin(0);
    // MarkdownNoHTML keeps raw HTML in the notes as literal text rather than markup.
    document_->setMarkdown(markdown, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                                     QTextDocument::MarkdownNoHTML));
    followAppearance(this, [this] { applyLook(); });
}

// heights_ is a small ring of (width, height) pairs: a match returns at once, while a miss lays
// the text out and overwrites the slot after the one written last, wrapping to slot 0.
int MarkdownText::heightForWidth(int width) const {
    // Layouts ask again and again for a few widths; each new width lays the text out anew.
    for (const auto& [known, height] : heights_)
        if (known == width) return height;
    // The document sits behind a pointer, so this const method can still change its text width;
    // paintEvent and resizeEvent set it back to the widget's own width.
    document_->setTextWidth(width);
    // Rounds up so a height such as 37.2 px becomes 38 and the last line isn't clipped.
    const int height = static_cast<int>(std::ceil(document_->size().height()));
    heights_[nextHeight_] = {width, height};
    nextHeight_ = (nextHeight_ + 1) % heights_.size();
    return height;
}

QSize MarkdownText::sizeHint() const {
    // Until a layout gives a width, the sheet's text column is assumed: 480 − 2 × 20 = 440 px.
    const int width = this->width() > 0 ? this->width() : sheetWidth - 2 * padding;
    return {width, heightForWidth(width)};
}

QSize MarkdownText::minimumSizeHint() const {
    // Never reports less than 40 px wide; the height is taken at the current width, or at 40 px if
    // the widget is narrower.
    return {40, heightForWidth(std::max(width(), 40))};
}

void MarkdownText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // heightForWidth may have left the document at some other width, so it is reset before
    // drawing.
    document_->setTextWidth(width());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, Palette::text(this));
    document_->documentLayout()->draw(&painter, context);
}

void MarkdownText::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    document_->setTextWidth(width());
}

QString MarkdownText::anchorAt(const QPoint& point) const {
    return document_->documentLayout()->anchorAt(point);
}

void MarkdownText::mouseMoveEvent(QMouseEvent* event) {
    // The cursor turns into a pointing hand only over a link.
    if (anchorAt(event->position().toPoint()).isEmpty())
        unsetCursor();
    else
        setCursor(Qt::PointingHandCursor);
}

void MarkdownText::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QString anchor = anchorAt(event->position().toPoint());
    // Only the left button activates a link; the receiver decides what to do with the URL.
    if (!anchor.isEmpty()) emit linkActivated(QUrl(anchor));
}

void MarkdownText::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A font change alters the layout, so the font, cached heights and link colours are all
    // renewed.
    if (event->type() == QEvent::FontChange) applyLook();
}

void MarkdownText::applyLook() {
    document_->setDefaultFont(pixelFont(font(), 13));
    // The new font makes the cached heights stale; -1 marks empty slots that no real width
    // matches.
    heights_.fill({-1, 0});
    // Links in the accent, which follows light, dark and the skin.
    const QColor link = Palette::accent(this);
    // Walks every fragment of every block and recolours the ones that are links.
    for (QTextBlock block = document_->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().isAnchor()) continue;
            QTextCursor cursor(document_);
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            QTextCharFormat format;
            format.setForeground(link);
            // Merging changes only the colour; the link target and any other format of the
            // fragment stay.
            cursor.mergeCharFormat(format);
        }
    }
    // updateGeometry makes the layouts ask for heights again at the new font.
    updateGeometry();
    update();
}

// ---------------------------------------------------------------- WhatsNewSheet

WhatsNewSheet::WhatsNewSheet(Desktop& desktop, const QStringList& items, QWidget* parent)
    : QDialog(parent), desktop_(desktop) {
    setObjectName(QStringLiteral("WhatsNewSheet"));
    setWindowTitle(QStringLiteral("What's New"));
    // Window-modal blocks only the window that opened the sheet, not the whole app.
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(14);
    // The dialog takes the layout's size and can't be resized by the user.
    column->setSizeConstraint(QLayout::SetFixedSize);

    column->addWidget(
        new SettingsLabel(QStringLiteral("What's new in Vantor ") + QString::fromUtf8(AppVersion::version),
                          13, QFont::DemiBold));

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* list = new QWidget;
    list->setAutoFillBackground(false);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    for (const QString& item : items) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* bullet = new SettingsLabel(QStringLiteral("•"), 13, QFont::Normal, SettingsLabel::Tone::accent);
        row->addWidget(bullet, 0, Qt::AlignTop);
        auto* text = new MarkdownText(item);
        connect(text, &MarkdownText::linkActivated, this, &WhatsNewSheet::openLink);
        rows_.push_back(text);
        row->addWidget(text, 1);
        rows->addLayout(row);
    }
    rows->addStretch(1);
    scroll_->setWidget(list);
    // As tall as the list, up to 360 px; the rest scrolls.
    const int listWidth = sheetWidth - 2 * padding;
    // Sums the rows' heights at the 440 px column through MarkdownText::heightForWidth. For
    // example, 500 px gives a 360 px scroll area with its bar always on, and 200 px gives 200 px
    // with no bar.
    const int listHeight = list->heightForWidth(listWidth);
    if (listHeight > listMaximumHeight) scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // A layout without height-for-width reports -1, which the clamp turns into 0.
    scroll_->setFixedSize(listWidth, std::clamp(listHeight, 0, listMaximumHeight));
    column->addWidget(scroll_);

    done_ = new QPushButton(QStringLiteral("Done"));
    done_->setDefault(true);
    done_->setAutoDefault(true);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(done_);
    column->addLayout(buttons);
}

QStringList WhatsNewSheet::items() {
    // No resource file gives an empty list, which leaves the What's New button disabled.
    const auto file = Paths::resource("WhatsNew.md");
    if (!file) return {};
    // Release notes are a few kilobytes; whatever else lies there is neither waited on nor read whole.
    const auto notes = StateFile::read(*file, largestNotes);
    // Any result other than a completed read gives no items.
    if (notes.found != StateFile::Found::read) return {};
    return itemsOf(QByteArray(notes.bytes.data(), static_cast<qsizetype>(notes.bytes.size())));
}

QStringList WhatsNewSheet::itemsOf(const QByteArray& markdown) {
    QStringList result;
    // ReleaseNotes does the splitting; each item is converted to a QString in order.
    for (const std::string& item :
         ReleaseNotes::items(std::string_view(markdown.constData(), markdown.size())))
        result.push_back(qstring(item));
    return result;
}

void WhatsNewSheet::openLink(const QUrl& url) {
    // The scheme is lowercased before the check, so "HTTPS" passes just like "https".
    const QString scheme = url.scheme().toLower();
    // Invalid URLs and every other scheme, such as file, are dropped without a message.
    if (!url.isValid() || (scheme != u"http" && scheme != u"https" && scheme != u"mailto")) return;
    desktop_.openUrl(url);
}

} // namespace oskel
