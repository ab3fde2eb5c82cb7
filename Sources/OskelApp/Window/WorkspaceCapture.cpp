// The workspace capture's run: folder, recording, open and clean, the main window and tab bar checks, then
// the capture window's passes over pages, settings, skins, sound views, the uncleaned recording and the
// Appearance panel. It waits in nested event loops, so the model's results land and the views paint.

#include "Window/WorkspaceCapture.hpp"

#include "Enhance/EnhancePage.hpp"
#include "Files/WAVWriter.hpp"
#include "Kit/AppArgs.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Media/AtomicFile.hpp"
#include "Model/OskelModel.hpp"
#include "Values/NumberText.hpp"
#include "View/WindowLayout.hpp"
#include "Window/AppearanceMenu.hpp"
#include "Window/RootView.hpp"
#include "Window/SectionTabs.hpp"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QImageWriter>
#include <QLayout>
#include <QMainWindow>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace oskel::WorkspaceCapture {

namespace fs = std::filesystem;

namespace {

// Shared by the static sleep() and poll(): cancel() sets it and resetCancel() clears it, and both
// waits test it before and after waiting, so a stop raised during a nested event loop ends the
// capture at its next wait.
bool cancelled = false; // GUI thread only

// Posted events, then every layout below `widget`, then whatever they posted.
void settle(QWidget* widget) {
    // Order matters: posted events first so pending show and resize events reach the widgets, then
    // every layout below is activated, then a last pass runs what those layouts posted.
    QCoreApplication::sendPostedEvents();
    if (widget) {
        for (QLayout* layout : widget->findChildren<QLayout*>())
            layout->activate();
        if (widget->layout()) widget->layout()->activate();
    }
    QCoreApplication::processEvents();
}

// The first visible top-level QMainWindow named "main" that has a central widget, or null; every
// caller turns null into CaptureError::notReady.
QMainWindow* visibleMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<QMainWindow*>(widget);
            window && window->objectName() == "main" && window->isVisible() && window->centralWidget())
            return window;
    return nullptr;
}

std::string lightOrDark(bool dark) {
    return dark ? "dark" : "light";
}

// Each byte is cast to unsigned char before std::tolower, because a negative char value would be
// outside the range tolower accepts.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// ---------------------------------------------------------------- the capture window

UnconstrainedWindow::UnconstrainedWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
    // Shown for Qt (layouts, show events, visibility) but never mapped: it never covers the user's screen.
    setAttribute(Qt::WA_DontShowOnScreen);
    setAutoFillBackground(true);
}

void UnconstrainedWindow::setContent(QWidget* content) {
    // The QPointer is null when the old content was already deleted elsewhere, so only a live
    // earlier content is deleted here.
    if (content_) delete content_.data();
    content_ = content;
    content->setParent(this);
    // Fills the window now; resizeEvent keeps it filling the window after each later setGeometry.
    content->setGeometry(rect());
    content->show();
}

void UnconstrainedWindow::setLook(Skin skin, bool dark) {
    // Set on this window only, so its content inherits the skin's palette while the main window
    // keeps its own.
    setPalette(Palette::qtPalette(skin, dark));
}

void UnconstrainedWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (content_) content_->setGeometry(rect());
}

// ---------------------------------------------------------------- waits

void Capture::sleep(double seconds) {
    // Tested first, so a cancel before the wait throws without waiting at all.
    if (cancelled) throw CaptureError::cancelled();
    QEventLoop loop;
    // The milliseconds are truncated: 0.1 s gives 100 ms and 0.2 s gives 200 ms. The timer quits
    // the loop, and until then the nested loop keeps delivering the model's results and paint
    // events.
    QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    if (cancelled) throw CaptureError::cancelled();
}

// The condition is tested up to rounds + 1 times with 0.1 s between tests, so poll(300, …) waits
// about 30 s at most and returns as soon as it holds. Cancelling throws from the inner sleep.
bool Capture::poll(int rounds, const std::function<bool()>& condition) {
    for (int round = 0; round < rounds; ++round) {
        if (condition()) return true;
        sleep(0.1);
    }
    return condition();
}

void Capture::cancel() {
    cancelled = true;
}

void Capture::resetCancel() {
    cancelled = false;
}

// ---------------------------------------------------------------- steps

Capture::Capture(OskelModel& model, UpdateController& updates, fs::path folder, std::ostream& out)
    : model_(model), updates_(updates), folder_(std::move(folder)), out_(out) {}

// Hides the capture window before unique_ptr destroys it, on normal ends and on exceptions alike.
Capture::~Capture() {
    hideWindow();
}

// Flushed after each line so every line already printed reaches standard output before run() ends
// the process with _exit on a failure.
void Capture::print(const std::string& line) {
    out_ << line << '\n';
    out_.flush();
}

void Capture::hideWindow() {
    if (window_) window_->hide();
}

void Capture::makeFolder() {
    std::error_code error;
    // The error_code form reports failure without throwing; a folder that already exists is not an
    // error.
    fs::create_directories(folder_, error);
    if (error)
        throw std::runtime_error("The folder “" + folder_.filename().string() +
                                 "” couldn't be created: " + error.message());
}

void Capture::write(const std::string& name, const QByteArray& bytes) {
    // A plain write, replacing any file of the name: a half-written snapshot is as good as none.
    const fs::path target = folder_ / name;
    // O_TRUNC replaces an earlier snapshot of the same name; O_CLOEXEC keeps the descriptor out of
    // any child process.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw SaveError(target, errno);
    qsizetype done = 0;
    // write() may write fewer bytes than asked, so this loops until every byte is out. EINTR is
    // retried, and a write of zero bytes is reported as EIO.
    while (done < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            throw SaveError(target, error);
        }
        done += n;
    }
    // A failing close is reported as well, since the data may not have reached the file.
    if (::close(fd) != 0) throw SaveError(target, errno);
}

void Capture::writeRecording() {
    const std::vector<float> samples = generatedRecording();
    // The generated samples become a mono 24-bit WAV at the model's own sample rate, so the model
    // opens it without resampling.
    const std::vector<std::uint8_t> bytes = WAVWriter::encode24(samples, OskelModel::sampleRate, 1);
    write(std::string(recordingName),
          QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
}

void Capture::openAndClean() {
    model_.open(folder_ / recordingName);
    // Waits up to about 30 s for the opened file to settle in the original phase; the next line
    // checks the result, since the return value is not used here.
    poll(300, [&] { return model_.phase().kind == Phase::Kind::original; });
    if (model_.phase().kind != Phase::Kind::original || model_.isCleaned())
        throw CaptureError::layout("The recording did not wait for Clean audio after opening");
    print("WORKSPACE OPEN: waiting for Clean audio, playable");
    model_.cleanAudio();
    // Cleaning may take up to about 60 s before the model reports ready.
    if (!poll(600, [&] { return model_.phase().kind == Phase::Kind::ready; })) throw CaptureError::notReady();
}

void Capture::checkMainWindow() {
    if (!visibleMainWindow()) throw CaptureError::notReady();
    // 100 rounds of 0.1 s are the 10 seconds the message names.
    if (!poll(100, [&] { return model_.detail().has_value() && model_.spectrogram().has_value(); }))
        throw CaptureError::layout(
            "The detailed waveform and the spectrogram were not ready after 10 seconds");
    print("WORKSPACE SOUND: detailed waveform " + std::to_string(model_.detail()->bucketCount()) +
          " buckets, spectrogram " + std::to_string(model_.spectrogram()->frameCount()) + " blocks");

    model_.showCaptureInsights();
    // The loop spans 0.6 s to 1.3 s of the two-second recording, and the seek at 0.9 s puts the
    // playhead inside it.
    model_.setLoop(0.6, 1.3);
    model_.seekToSeconds(0.9);
    if (!model_.isLooping() || !model_.loop()) throw CaptureError::layout("The loop could not be marked");

    QSize content;
    // The resize adds the frame's overhead to the target. With a window of 800 × 700 around a
    // central widget of 780 × 660 it asks for 780 × 680, so the central widget becomes 760 × 640.
    // A second round measures again and corrects whatever the first left over.
    for (int round = 0; round < 2; ++round) {
        QMainWindow* window = visibleMainWindow();
        if (!window) throw CaptureError::notReady();
        const QSize now = window->centralWidget()->size();
        window->resize(window->size() + QSize(760, 640) - now);
        sleep(0.1);
        settle(window);
    }
    QMainWindow* window = visibleMainWindow();
    if (!window) throw CaptureError::notReady();
    content = window->centralWidget()->size();
    const QSizeF requested(760, 640);
    print("WORKSPACE WINDOW: requested " + sizeText(requested) + ", content " + sizeText(content));
    if (auto failure = windowFailure(content)) throw CaptureError::layout(*failure);
}

void Capture::checkTabs() {
    // Never shown: its natural width alone, as the smallest window would have to hold it.
    SectionTabs tabs(model_);
    // Both side margins are taken off, so the check compares only what the tabs need inside the
    // smallest window.
    const double width = tabs.sizeHint().width() - 2 * WindowLayout::sideMargin;
    print("SECTION TABS: " + NumberText::shortest(width) + " wide, room " +
          NumberText::shortest(WindowLayout::minimumWidth - 2 * WindowLayout::sideMargin));
    if (auto failure = tabsFailure(width)) throw CaptureError::layout(*failure);
}

void Capture::openCaptureWindow() {
    window_ = std::make_unique<UnconstrainedWindow>();
    // setContent parents the RootView to the capture window, which then owns and deletes it.
    window_->setContent(new RootView(model_, updates_));
    setDark(false);
    window_->setGeometry(0, 0, 760, 640);
    window_->show();
    settle(window_.get());
}

void Capture::setDark(bool dark) {
    dark_ = dark;
    // Uses the skin currently stored in the shared preference, so skinPass changes the preference
    // first and then calls this.
    window_->setLook(SkinStore::shared().preference().skin, dark);
}

void Capture::setFrame(QSize size) {
    window_->setGeometry(0, 0, size.width(), size.height());
    settle(window_.get());
}

namespace {

// Reads every pixel as a 32-bit QRgb, which matches the ARGB32 premultiplied format render() keeps
// picture_ in; a single alpha below 255 makes the picture non-opaque.
bool opaque(const QImage& picture) {
    for (int y = 0; y < picture.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            if (qAlpha(line[x]) != 255) return false;
    }
    return true;
}

} // namespace

QByteArray Capture::render(const std::string& label) {
    settle(window_.get());
    QWidget* content = window_->content();
    // What grab() does, into a picture kept between snapshots.
    const qreal scale = content ? content->devicePixelRatioF() : 1;
    // The size is in device pixels: 760 × 640 content at a ratio of 2 gives a 1520 × 1280 picture.
    const QSize size = content ? content->size() * scale : QSize();
    if (size.isEmpty()) throw CaptureError::layout("Could not create bitmap for " + label);
    // A new picture is made only when the size or format changed, so a run of snapshots at one
    // frame size reuses one buffer.
    if (picture_.size() != size || picture_.format() != QImage::Format_ARGB32_Premultiplied)
        picture_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
    if (picture_.isNull()) throw CaptureError::layout("Could not create bitmap for " + label);
    picture_.setDevicePixelRatio(scale);
    // Cleared first so no part of the previous snapshot shows where the content paints nothing.
    picture_.fill(Qt::transparent);
    content->render(&picture_, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // zlib's fastest level: a full-screen picture encodes far faster than at the default, a little larger.
    writer.setQuality(80);
    // An opaque picture is written without an alpha channel: nothing to unpremultiply, a quarter fewer bytes.
    // (Reinterpreted in place: the picture is not shared, so nothing is copied.)
    const bool rgb = opaque(picture_) && picture_.reinterpretAsFormat(QImage::Format_RGB32);
    const bool written = writer.write(picture_);
    // Restores the kept format, so the next render does not see a format change and allocate a new
    // picture.
    if (rgb) picture_.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
    if (!written || bytes.isEmpty()) throw CaptureError::layout("Could not encode PNG for " + label);
    return bytes;
}

void Capture::snapshot(const std::string& name) {
    write(name, render(name));
}

void Capture::pageStep(WorkspacePage page, QSize size) {
    model_.setPage(page);
    // Each page starts on the general settings category, so the Settings snapshot at every size
    // shows the same part.
    model_.setSettingsCategory(SettingsCategory::general);
    sleep(0.2);
    settle(window_.get());
    const QSizeF actual = window_->content()->size();
    const std::string line = sizeLine(rawValue(page), QSizeF(size), actual);
    print("WORKSPACE SIZE: " + line);
    if (auto failure = sizeFailure(line, QSizeF(size), actual)) throw CaptureError::layout(*failure);
    // Rendered before the preview check, written after it: a failed check leaves no file.
    const QByteArray png = render(line);
    // The preview is measured only on Enhance and only at widths of 1120 or more.
    if (page == WorkspacePage::enhance && size.width() >= 1120) {
        const Preview measured = preview(size.width(), previewWidths());
        print(previewLine(size.width(), measured));
        if (auto failure = previewFailure(size.width(), measured)) throw CaptureError::layout(*failure);
    }
    write(pageSnapshotName(page, size.width()), png);
}

void Capture::pagePass() {
    // Every page at each size, with the sizes taken in pageSizes() order.
    for (const QSize size : pageSizes()) {
        setFrame(size);
        sleep(0.1);
        settle(window_.get());
        for (const WorkspacePage page : allCases<WorkspacePage>())
            pageStep(page, size);
    }
}

void Capture::settingsPass() {
    const auto categories = allCases<SettingsCategory>();
    model_.setPage(WorkspacePage::settings);
    setFrame(QSize(760, 640));
    model_.setSettingsCategory(categories.front());
    sleep(0.2);
    const QSize sizes[] = {QSize(760, 640), QSize(1120, 800)};
    for (std::size_t s = 0; s < std::size(sizes); ++s) {
        // Each new size starts again on the first category before that category's snapshot is
        // taken.
        if (s > 0) {
            setFrame(sizes[s]);
            model_.setSettingsCategory(categories.front());
            sleep(0.2);
        }
        for (std::size_t c = 0; c < categories.size(); ++c) {
            if (c > 0) {
                model_.setSettingsCategory(categories[c]);
                sleep(0.2);
            }
            // The file name is the category's raw value in lower case plus the frame width.
            const std::string name = "settings-" + lowered(rawValue(categories[c])) + "-" +
                                     std::to_string(sizes[s].width()) + ".png";
            snapshot(name);
            print("WORKSPACE SETTINGS: " + name);
        }
    }
}

void Capture::skinPass() {
    setFrame(QSize(1120, 800));
    model_.setPage(WorkspacePage::enhance);
    SkinStore& store = SkinStore::shared();
    // Every skin is snapshotted in light and then dark at 1120 × 800 on the Enhance page.
    for (const Skin skin : allCases<Skin>()) {
        for (const bool dark : {false, true}) {
            SkinPreference preference = store.preference();
            preference.skin = skin;
            store.setPreference(preference);
            setDark(dark);
            sleep(0.2);
            const std::string name =
                "enhance-" + std::string(rawValue(skin)) + "-" + lightOrDark(dark) + ".png";
            snapshot(name);
            print("WORKSPACE SKIN: " + name);
        }
    }
    // Ends with green in light, so the passes after this one do not depend on which skin came
    // last.
    SkinPreference preference = store.preference();
    preference.skin = Skin::green;
    store.setPreference(preference);
    setDark(false);
}

void Capture::soundViewPass() {
    const QSize sizes[] = {QSize(760, 640), QSize(1120, 800), QSize(1680, 1050)};
    const auto modes = allCases<SoundViewMode>();
    setFrame(sizes[0]);
    model_.setSoundView(SoundViewMode::waveform);
    sleep(0.2);
    // 2 looks × 3 sizes × every sound view mode; each change of look or size first goes back to
    // the waveform and waits before the first mode's snapshot.
    for (const bool dark : {false, true}) {
        if (dark) {
            setDark(true);
            setFrame(sizes[0]);
            model_.setSoundView(SoundViewMode::waveform);
            sleep(0.2);
        }
        for (std::size_t s = 0; s < std::size(sizes); ++s) {
            if (s > 0) {
                setFrame(sizes[s]);
                model_.setSoundView(SoundViewMode::waveform);
                sleep(0.2);
            }
            for (std::size_t m = 0; m < modes.size(); ++m) {
                if (m > 0) {
                    model_.setSoundView(modes[m]);
                    sleep(0.2);
                }
                const std::string name = "enhance-" + std::string(rawValue(modes[m])) + "-" +
                                         std::to_string(sizes[s].width()) + "-" + lightOrDark(dark) + ".png";
                snapshot(name);
                print("WORKSPACE SOUND VIEW: " + name);
            }
        }
    }
}

void Capture::notCleanedPass() {
    model_.setSoundView(SoundViewMode::waveform);
    // Opening the recording again puts the model back in the original phase, which the poll waits
    // for together with its waveform detail.
    model_.open(folder_ / recordingName);
    if (!poll(300,
              [&] { return model_.phase().kind == Phase::Kind::original && model_.detail().has_value(); }))
        throw CaptureError::layout("The reopened recording did not wait for Clean audio with its waveform");
    const QSize sizes[] = {QSize(760, 640), QSize(1120, 800)};
    setDark(false);
    setFrame(sizes[0]);
    sleep(0.2);
    for (const bool dark : {false, true}) {
        if (dark) {
            setDark(true);
            setFrame(sizes[0]);
            sleep(0.2);
        }
        for (std::size_t s = 0; s < std::size(sizes); ++s) {
            if (s > 0) {
                setFrame(sizes[s]);
                sleep(0.2);
            }
            const std::string name =
                "enhance-not-cleaned-" + std::to_string(sizes[s].width()) + "-" + lightOrDark(dark) + ".png";
            snapshot(name);
            print("WORKSPACE NOT CLEANED: " + name);
        }
    }
}

void Capture::appearancePanelPass() {
    setFrame(QSize(1120, 800));
    double width = 0;
    {
        // Never shown, as in the popover's room.
        AppearancePanelContent contents([] {});
        width = contents.sizeHint().width();
    }
    print("APPEARANCE PANEL: contents " + NumberText::shortest(width) + " wide, room " +
          NumberText::shortest(268));
    if (auto failure = panelContentsFailure(width)) throw CaptureError::layout(*failure);
    int height = 0;
    {
        AppearancePanel measured([] {});
        height = measured.sizeHint().height();
    }
    window_->setContent(new AppearancePanel([] {}));
    // At least 200 px high, whatever height the panel asks for.
    setFrame(QSize(AppearancePanel::panelWidth, std::max(200, height)));
    for (const bool dark : {false, true}) {
        setDark(dark);
        sleep(0.2);
        snapshot("appearance-panel-" + lightOrDark(dark) + ".png");
    }
}

// ---------------------------------------------------------------- the run

namespace {
// Kept at namespace scope because the handler must be a plain function pointer, so the lambda
// cannot capture it and reads it from here.
QtMessageHandler previousHandler = nullptr;
} // namespace

void quietPlatformNotices() {
    previousHandler =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            // Only warnings that begin with this text are dropped; everything else goes on to the
            // earlier handler, if there was one.
            if (type == QtWarningMsg && text.startsWith(QLatin1String("This plugin does not support")))
                return;
            if (previousHandler) previousHandler(type, context, text);
        });
}

void run(OskelModel& model, UpdateController& updates) {
    // Empty until construction succeeds, so the catch hides a window only when a Capture exists.
    std::optional<Capture> capture;
    try {
        const fs::path folder = outputFolder(AppArgs::processArguments());
        capture.emplace(model, updates, folder, std::cout);
        capture->makeFolder();
        capture->writeRecording();
        capture->openAndClean();
        capture->checkMainWindow();
        capture->checkTabs();
        capture->openCaptureWindow();
        capture->pagePass();
        capture->settingsPass();
        capture->skinPass();
        capture->soundViewPass();
        capture->notCleanedPass();
        capture->appearancePanelPass();
    } catch (const std::exception& error) {
        if (capture) capture->hideWindow();
        std::cout.flush();
        std::fflush(stdout);
        std::fprintf(stderr, "WORKSPACE CHECK FAILED: %s\n", error.what());
        std::fflush(stderr);
        // At once: no static destructor races the pools' workers.
        ::_exit(1);
    }
    std::cout
        << "WORKSPACE CHECK OK: six sections at minimum, standard, large and full-screen sizes, the preview "
           "growing with the window, every part of Settings, Enhance in every skin, Waveform and Analysis "
           "with a loop, a recording waiting for Clean audio, and the Appearance panel\n";
    std::cout.flush();
    std::fflush(stdout);
    // Hidden and destroyed before quit() so the capture window is gone when the event loop ends
    // with status 0.
    capture->hideWindow();
    capture.reset();
    QCoreApplication::quit();
}

} // namespace oskel::WorkspaceCapture
