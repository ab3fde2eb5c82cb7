// The workspace capture's texts, checks, generated recording and file names: pure functions.

#include "Files/WAVWriter.hpp"
#include "Values/NumberText.hpp"
#include "View/WindowLayout.hpp"
#include "Window/WorkspaceCapture.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

namespace oskel::WorkspaceCapture {

namespace {

// Each dimension may differ from the request by up to 2 and still pass, because sizeFailure tests
// for strictly more than this; for example, 762 against a requested 760 passes and 763 fails.
constexpr double sizeTolerance = 2;
// This is the width the section tabs get in the smallest window, with one side margin taken off
// each edge; tabsFailure allows half a point beyond it.
constexpr double tabsRoom = WindowLayout::minimumWidth - 2 * WindowLayout::sideMargin; // 704
// This is the width available inside the appearance panel; panelContentsFailure allows half a
// point beyond it.
constexpr double panelRoom = 268;

} // namespace

// Renders a size as "(width, height)" with each number in NumberText::shortest form, for use in
// sizeLine and windowFailure.
std::string sizeText(QSizeF size) {
    std::string text = "(";
    text += NumberText::shortest(size.width());
    text += ", ";
    text += NumberText::shortest(size.height());
    text += ")";
    return text;
}

std::string sizeLine(std::string_view title, QSizeF requested, QSizeF actual) {
    return std::string(title) + ": requested " + sizeText(requested) + ", actual " + sizeText(actual);
}

// Returns the caller's line unchanged as the failure text when either dimension is off by more
// than sizeTolerance; a size within tolerance gives nothing.
std::optional<std::string> sizeFailure(const std::string& line, QSizeF requested, QSizeF actual) {
    if (std::fabs(actual.width() - requested.width()) > sizeTolerance ||
        std::fabs(actual.height() - requested.height()) > sizeTolerance)
        return line;
    return std::nullopt;
}

// The window's content area is checked against WindowLayout's minimum size, so the message labels
// the measured size "content" rather than "actual".
std::optional<std::string> windowFailure(QSizeF content) {
    const QSizeF requested(WindowLayout::minimumWidth, WindowLayout::minimumHeight);
    return sizeFailure("Window: requested " + sizeText(requested) + ", content " + sizeText(content),
                       requested, content);
}

// A width of 704.5 still passes and 704.6 fails.
std::optional<std::string> tabsFailure(double width) {
    if (width > tabsRoom + 0.5)
        return "The section tabs are " + NumberText::shortest(width) + " wide, more than the " +
               NumberText::shortest(tabsRoom) + " in the smallest window";
    return std::nullopt;
}

// The map holds measured preview widths keyed by whole content width. A window whose key has no
// entry reads as measured 0, which previewFailure reports unless the expected width is 20 or less.
Preview preview(int windowWidth, const std::map<int, int>& widths) {
    Preview p;
    // The cast truncates toward zero, so the widths map must use the same truncated content widths
    // as its keys.
    p.key = static_cast<int>(WindowLayout::contentWidth(windowWidth));
    const auto found = widths.find(p.key);
    p.measured = found == widths.end() ? 0 : found->second;
    p.expected = WindowLayout::previewWidth(windowWidth);
    return p;
}

std::string previewLine(int windowWidth, const Preview& p) {
    return "WORKSPACE PREVIEW: window " + std::to_string(windowWidth) + " wide, preview " +
           NumberText::shortest(p.measured) + ", expected " + NumberText::shortest(p.expected);
}

std::optional<std::string> previewFailure(int windowWidth, const Preview& p) {
    // The accepted band is lopsided: up to 20 below the expected width but only 2 above. With an
    // expected 400, anything from 380 through 402 passes.
    if (p.measured < p.expected - 20 || p.measured > p.expected + 2)
        return "Enhance preview is " + NumberText::shortest(p.measured) + " wide in a " +
               std::to_string(windowWidth) + " pt window; expected about " + NumberText::shortest(p.expected);
    return std::nullopt;
}

std::optional<std::string> panelContentsFailure(double width) {
    if (width > panelRoom + 0.5)
        return "Appearance panel contents are " + NumberText::shortest(width) + " wide, more than the " +
               NumberText::shortest(panelRoom) + " inside the panel";
    return std::nullopt;
}

// Returns two seconds of mono sound at 48 kHz (96,000 samples): a 180 Hz tone plus its 360 Hz
// octave at 0.3, under a slow swell.
std::vector<float> generatedRecording() {
    constexpr int rate = 48'000;
    std::vector<float> samples(2 * rate);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // The swell moves between 0.2 and 1.0 with a period of 2/3 s, so it rises and falls three
        // times over the two seconds.
        const double swell = 0.6 + 0.4 * std::sin(3 * std::numbers::pi * t);
        const double tone =
            std::sin(2 * std::numbers::pi * 180 * t) + 0.3 * std::sin(2 * std::numbers::pi * 360 * t);
        // The tone's magnitude stays under 1.3, so no sample exceeds 0.08 × 1.3 = 0.104.
        samples[i] = static_cast<float>(swell * 0.08 * tone);
    }
    return samples;
}

// A raw value such as "Sound Shape" at width 1120 becomes "sound-shape-1120.png".
std::string pageSnapshotName(WorkspacePage page, int width) {
    std::string name(rawValue(page));
    // Each char is cast to unsigned char first, because std::tolower is undefined for negative
    // values other than EOF.
    for (char& c : name)
        c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name + "-" + std::to_string(width) + ".png";
}

// Four capture sizes in increasing order, from 760×640 to 2560×1440.
std::vector<QSize> pageSizes() {
    return {QSize(760, 640), QSize(1120, 800), QSize(1680, 1050), QSize(2560, 1440)};
}

// Takes the argument right after the first "--capture-workspace" as it stands, even if it looks
// like another option. A missing option, or one with nothing after it, throws
// CaptureError::missingDirectory.
std::filesystem::path outputFolder(const std::vector<std::string>& arguments) {
    const auto option = std::find(arguments.begin(), arguments.end(), "--capture-workspace");
    if (option == arguments.end() || option + 1 == arguments.end()) throw CaptureError::missingDirectory();
    return *(option + 1);
}

} // namespace oskel::WorkspaceCapture
