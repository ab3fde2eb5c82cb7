#pragma once

#include <QDialog>

class QLabel;

namespace oskel {

// The About dialog: the application's icon, name, version and credits.
class AboutDialog final : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);

    static QString versionText();
    static QString creditsText();

    QLabel* credits() const { return credits_; }

protected:
private:
    void recolor();

    QLabel* credits_;
};

namespace AboutPanel {
// Shows the one About dialog, made on first use, without a nested event loop; a second call brings the
// shown one forward.
AboutDialog* show(QWidget* parent = nullptr);
} // namespace AboutPanel

} // namespace oskel
