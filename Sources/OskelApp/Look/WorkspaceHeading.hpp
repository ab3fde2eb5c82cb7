#pragma once

// The heading a page opens with: its title over a subtitle.

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace oskel {

// A page's title over its subtitle; the subtitle wraps onto as many lines as it needs.
class WorkspaceHeading : public QWidget {
    Q_OBJECT

public:
    WorkspaceHeading(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    QString title() const;
    QString subtitle() const;

private:
    QLabel* title_;
    QLabel* subtitle_;
};

// The column of a page that opens with `heading`, `action` at its right (aligned to its top); what follows
// is added to the column returned.
QVBoxLayout* headedColumn(QWidget* page, WorkspaceHeading* heading, QWidget* action);

} // namespace oskel
