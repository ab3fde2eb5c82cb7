// A video's picture: decoding a 10-second 1080p30 H.264 clip and fitting each frame to a 1,000 × 260 pane on
// one thread (as a multiple of real time), the GUI thread's share per shown frame (wrapping the frame and
// painting the pane), and the bytes the decoder's queue holds. The clip is made once per run by ffmpeg.
#include "Media/PictureDecoder.hpp"
#include "Model/PlaybackPorts.hpp"
#include "QtBenchMain.hpp"
#include "Sound/VideoPane.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace oskel;

namespace {

constexpr double clipSeconds = 10;
constexpr int paneWidth = 1000, paneHeight = 260;

struct Folder {
    fs::path path = fs::temp_directory_path() / ("vantor-bench-picture-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

fs::path clip() {
    static Folder folder;
    const fs::path file = folder.path / "clip.mp4";
    if (!fs::exists(file) &&
        std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -c:v libx264 "
                     "-preset veryfast -pix_fmt yuv420p -an '" + file.string() + "' >/dev/null 2>&1")
                        .c_str()) != 0)
        return {};
    return file;
}

void BM_DecodeAndFit(benchmark::State& state) {
    const fs::path file = clip();
    if (file.empty()) return state.SkipWithError("ffmpeg with libx264 is needed");
    std::size_t frames = 0, frameBytes = 0;
    for (auto _ : state) {
        frames = 0;
        decodeWholePicture(file, paneWidth, paneHeight, [&](const PictureFrame& f) {
            ++frames;
            frameBytes = f.pixels.size() * sizeof(std::uint32_t);
            benchmark::DoNotOptimize(f.pixels.data());
        });
    }
    // Seconds of picture per second of work: the multiple of real time.
    state.counters["x_real_time"] =
        benchmark::Counter(clipSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["queue_bytes"] = static_cast<double>(frameBytes * PictureDecoder::queueLength);
}
BENCHMARK(BM_DecodeAndFit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Hands the pane one fitted frame after another, as a playing picture does.
class StillPicture final : public VideoPicture {
public:
    void play() override {}
    void pause() override {}
    void seek(double, std::function<void()> onDone) override {
        if (onDone) onDone();
    }
    double rate() const override { return 1; }
    double currentTime() const override { return 0; }
    QImage frame() const override { return image; }
    QImage image;
};

void BM_ShowFrame(benchmark::State& state) {
    const fs::path file = clip();
    if (file.empty()) return state.SkipWithError("ffmpeg with libx264 is needed");
    std::vector<PictureFrameRef> frames;
    decodeWholePicture(file, paneWidth, paneHeight, [&](const PictureFrame& f) {
        if (frames.size() < 8) frames.push_back(std::make_shared<PictureFrame>(f));
    });
    QWidget host;
    auto* place = new QWidget(&host);
    auto* layout = new QHBoxLayout(&host);
    layout->setContentsMargins(12, 10, 12, 0);
    layout->addWidget(place);
    host.resize(paneWidth + 24, paneHeight + 10);
    VideoPane pane(place);
    host.show();
    auto picture = std::make_shared<StillPicture>();
    pane.setPicture(picture);
    QImage target(pane.size(), QImage::Format_ARGB32_Premultiplied);
    std::size_t i = 0;
    for (auto _ : state) {
        // What the GUI does per frame: wrap the decoded pixels, then paint the pane.
        const PictureFrameRef& f = frames[i++ % frames.size()];
        picture->image = QImage(reinterpret_cast<const uchar*>(f->pixels.data()), f->width, f->height,
                                f->width * 4, QImage::Format_RGB32);
        // Only the picture's rectangle is repainted when a frame changes.
        pane.render(&target, QPoint(), QRegion(pane.pictureRect()));
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_ShowFrame)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return oskel::bench::runWithWidgets(argc, argv);
}
