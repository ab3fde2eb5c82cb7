#pragma once

// The About page of Settings: the application's icon, name, version and build, what it does, and its
// acknowledgements.

#include <QWidget>

class QLabel;
class QPushButton;

namespace oskel {

class OskelModel;

class AboutSettings : public QWidget {
    Q_OBJECT

public:
    explicit AboutSettings(OskelModel& model, QWidget* parent = nullptr);

    // "Version 1.2 (build 45)"; an empty text reads "–".
    static QString versionLine(const QString& version, const QString& build);

    // Opens the installed acknowledgements in their default application; nothing when the file is missing.
    void openAcknowledgements();

    QLabel* iconLabel() const { return icon_; }
    QLabel* versionLabel() const { return version_; }
    QPushButton* acknowledgementsButton() const { return acknowledgements_; }

private:
    OskelModel& model_;
    QLabel* icon_;
    QLabel* version_;
    QPushButton* acknowledgements_;
};

} // namespace oskel
