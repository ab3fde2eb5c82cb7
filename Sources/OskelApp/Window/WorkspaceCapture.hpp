#pragma once

// `vantor --capture-workspace FOLDER`: the run that drives the real window and a capture window of its own
// through every page, size, settings category, skin and sound view with a generated recording, checks the
// window-size rules and writes PNG snapshots; plus the pure checks it applies.

#include "Model/ModelTypes.hpp"
#include "View/Skins.hpp"

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QSize>
#include <QSizeF>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

class OskelModel;
class RootView;
class UpdateController;

namespace WorkspaceCapture {

// The capture's own failures; what() is the text after "WORKSPACE CHECK FAILED: ".
class CaptureError : public std::runtime_error {
public:
    enum class Kind { layout, missingDirectory, notReady, cancelled };

    static CaptureError layout(const std::string& message) { return {Kind::layout, message}; }
    static CaptureError missingDirectory() {
        return {Kind::missingDirectory, "The capture output directory was not provided."};
    }
    static CaptureError notReady() {
        return {Kind::notReady, "The recording or visible workspace did not become ready."};
    }
    static CaptureError cancelled() { return {Kind::cancelled, "The capture was cancelled."}; }

    Kind kind() const { return kind_; }

private:
    CaptureError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

// ---- texts and checks; a check gives the failure message, or nothing when it passes

// "(760.0, 640.0)".
std::string sizeText(QSizeF size);
// "Recent: requested (1120.0, 800.0), actual (1120.0, 800.0)".
std::string sizeLine(std::string_view title, QSizeF requested, QSizeF actual);
// Within 2 px each way; the message is the size line.
std::optional<std::string> sizeFailure(const std::string& line, QSizeF requested, QSizeF actual);
// The main window's content against 760 × 640.
std::optional<std::string> windowFailure(QSizeF content);
// The tab bar's natural width without its margins against the smallest window's 704.
std::optional<std::string> tabsFailure(double width);

struct Preview {
    int key = 0;         // the whole content width the Enhance page records under
    double measured = 0; // what it recorded there; 0 when nothing
    double expected = 0;
};
Preview preview(int windowWidth, const std::map<int, int>& widths);
std::string previewLine(int windowWidth, const Preview& preview);
// Between 20 px narrower and 2 px wider than expected.
std::optional<std::string> previewFailure(int windowWidth, const Preview& preview);
// The Appearance panel's contents against the 268 inside the panel.
std::optional<std::string> panelContentsFailure(double width);

// Two seconds at 48 kHz, mono: a 180 Hz tone with its second harmonic, swelling and fading, below 0.1.
std::vector<float> generatedRecording();
inline constexpr std::string_view recordingName = "Generated interview.wav";
// "audio-engines-1120.png".
std::string pageSnapshotName(WorkspacePage page, int width);

// The window sizes of the page pass, in order.
std::vector<QSize> pageSizes();

// The folder after the first "--capture-workspace" of `arguments` (without the program name).
std::filesystem::path outputFolder(const std::vector<std::string>& arguments);

// ---- the run

// A frameless top-level window that keeps exactly the geometry it is given, whatever its content's limits;
// never mapped on a screen (Qt::WA_DontShowOnScreen), so no window manager moves or shrinks it.
class UnconstrainedWindow : public QWidget {
    Q_OBJECT

public:
    UnconstrainedWindow();

    // Takes `content` as the window's one child, filling it; an earlier content is deleted.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // Light or dark in `skin`, on this window only.
    void setLook(Skin skin, bool dark);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QWidget> content_;
};

// One capture's state between its steps; run() goes through all of them. Tests drive single steps.
class Capture {
public:
    Capture(OskelModel& model, UpdateController& updates, std::filesystem::path folder, std::ostream& out);
    ~Capture();

    // Sleeps on the event loop; throws CaptureError::cancelled once cancel() was called.
    static void sleep(double seconds);
    // Checks, sleeps 0.1 s and repeats, up to `rounds`; whether the condition held at the end.
    static bool poll(int rounds, const std::function<bool()>& condition);
    // The next sleep or poll fails (a stop signal).
    static void cancel();
    static void resetCancel();

    // The steps, in the order run() takes them.
    void makeFolder();
    void writeRecording();
    void openAndClean();
    void checkMainWindow();
    void checkTabs();
    void openCaptureWindow();
    void pagePass();
    void settingsPass();
    void skinPass();
    void soundViewPass();
    void notCleanedPass();
    void appearancePanelPass();

    // Sets the capture window to width × height and lays it out.
    void setFrame(QSize size);
    // One page at the current frame: the size line, its check, the snapshot and the Enhance preview check.
    void pageStep(WorkspacePage page, QSize size);
    // Renders the capture window's content as PNG; throws when it cannot.
    QByteArray render(const std::string& label);
    void write(const std::string& name, const QByteArray& bytes);
    void snapshot(const std::string& name);

    UnconstrainedWindow* window() const { return window_.get(); }
    void hideWindow();

private:
    void setDark(bool dark);
    void print(const std::string& line);

    OskelModel& model_;
    UpdateController& updates_;
    std::filesystem::path folder_;
    std::ostream& out_;
    bool dark_ = false;
    std::unique_ptr<UnconstrainedWindow> window_;
    // Reused from one snapshot to the next: a fresh full-screen picture each time costs more in new pages
    // than the painting itself.
    QImage picture_;
};

// Drops the platform plugin's notices that it cannot do a window manager's work (raise, size hints), which
// the capture never needs, so its standard error holds only its own failure line; every other message
// goes on as before.
void quietPlatformNotices();

// The whole run with `arguments`: it prints its lines to standard output and ends the application: quit
// with status 0 after the CHECK OK line, or standard error's failure line and an immediate exit with 1.
void run(OskelModel& model, UpdateController& updates);

} // namespace WorkspaceCapture

} // namespace oskel
