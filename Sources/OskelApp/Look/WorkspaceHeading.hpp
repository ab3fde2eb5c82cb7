#pragma once

// The heading a page opens with: its title over a subtitle.

#include <QWidget>

class QLabel;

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

} // namespace oskel
