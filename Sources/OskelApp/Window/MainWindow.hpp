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

    // Fits the window, frame and all, into the available area of its screen (the screen less its panels):
    // as large as it is at most, no smaller than the least the content takes unless the screen is, and
    // moved in as far as needed; the page scrolls what the window can't hold. `centre` places a window the
    // desktop hasn't placed yet in the middle of the screen that has the pointer.
    void fitToScreen(bool centre);
    // The frame the desktop draws around the window, or a title bar's worth while the desktop hasn't said.
    QMargins expectedFrame() const;

signals:
    // The first time the window is shown.
    void firstShown();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Before the content: making it sends the window events that `event` reads these in.
    bool shown_ = false;
    // Fitted with a guessed frame: fitted again once the desktop says what it draws.
    bool frameGuessed_ = false;
    RootView* root_;
    OskelCommands* commands_;
};

} // namespace oskel
