#pragma once

// The What's New sheet: the release notes installed with this version, one Markdown item a row.

#include <QDialog>
#include <QStringList>
#include <QTextDocument>
#include <QUrl>
#include <QWidget>
#include <array>
#include <utility>

class QPushButton;
class QScrollArea;

namespace oskel {

class Desktop;

// One release-notes item drawn from its Markdown (GitHub's dialect, raw HTML kept as text). It loads no
// image or other resource; a click on a link reports the link and opens nothing itself.
class MarkdownText : public QWidget {
    Q_OBJECT

public:
    explicit MarkdownText(const QString& markdown, QWidget* parent = nullptr);

    QTextDocument* document() const { return document_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void linkActivated(const QUrl& url);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString anchorAt(const QPoint& point) const;
    void applyLook();

    QTextDocument* document_;
    // The heights of the last few widths asked for: width, height.
    mutable std::array<std::pair<int, int>, 4> heights_;
    mutable std::size_t nextHeight_ = 0;
};

// A window-modal dialog, 480 px wide: its title, the items in a list that scrolls past 360 px, and "Done".
class WhatsNewSheet : public QDialog {
    Q_OBJECT

public:
    // Links open through `desktop`, web and mail addresses only.
    WhatsNewSheet(Desktop& desktop, const QStringList& items, QWidget* parent = nullptr);

    // The installed release notes' items, read afresh; none when the file is missing or unreadable.
    static QStringList items();
    // The same of one file's bytes, as UTF-8 (an invalid sequence reads as replacement characters).
    static QStringList itemsOf(const QByteArray& markdown);

    const std::vector<MarkdownText*>& rows() const { return rows_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QPushButton* doneButton() const { return done_; }

private:
    void openLink(const QUrl& url);

    Desktop& desktop_;
    std::vector<MarkdownText*> rows_;
    QScrollArea* scroll_;
    QPushButton* done_;
};

} // namespace oskel
