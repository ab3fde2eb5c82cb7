#pragma once

#include <QMainWindow>

namespace oskel {

class OskelCommands;
class OskelModel;
class RootView;
class UpdateController;

// The one main window: "Vantor", with the desktop's own frame and the menus on top of the root view.
class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(OskelModel& model, UpdateController& updates, QWidget* parent = nullptr);

    RootView* rootView() const { return root_; }
    OskelCommands* commands() const { return commands_; }

    // Resizes the window so the root view (the content under the menus) gets `size`.
    void resizeContent(QSize size);

signals:
    // The first time the window is shown.
    void firstShown();

protected:
    void showEvent(QShowEvent* event) override;

private:
    RootView* root_;
    OskelCommands* commands_;
    bool shown_ = false;
};

} // namespace oskel
