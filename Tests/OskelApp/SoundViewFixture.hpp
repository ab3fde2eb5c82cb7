#pragma once

// The sound view's widgets standalone: a model of the test's own holding a generated recording, and a
// host panel laid out like the sound panel (toolbar above a dark band of canvas and meter).

#include "AppTestEnvironment.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SoundLook.hpp"
#include "Sound/OutputMeter.hpp"
#include "Sound/SoundCanvas.hpp"
#include "Sound/SoundToolbar.hpp"
#include "StoredModel.hpp"

#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace oskel::test {

// Speech-like bursts (4 Hz syllables of shaped noise, 1.6 s of talk in every 2.5 s) over a hiss; the
// cleaned side keeps the bursts and drops the hiss.
inline CleanedAudio speechLikeRecording(double seconds) {
    const int rate = OskelModel::sampleRate;
    std::vector<float> dry(static_cast<std::size_t>(seconds * rate)), wet(dry.size());
    std::mt19937 random(7);
    std::normal_distribution<double> white(0, 1);
    double low = 0;
    for (std::size_t i = 0; i < dry.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        low = 0.95 * low + 0.05 * white(random);
        const double syllables = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        const double voice = std::fmod(t, 2.5) < 1.6 ? 0.5 * syllables * (low * 3 + 0.15 * white(random)) : 0;
        const double hiss = 0.02 * white(random);
        dry[i] = static_cast<float>(voice + hiss);
        wet[i] = static_cast<float>(voice * 0.9);
    }
    return {makeSamples(std::move(dry)), makeSamples(std::move(wet))};
}

// Puts a recording into the model as opening and analysing it would: length, whole-recording window,
// overview profile, detailed waveform and spectrogram (the real analysis).
inline void showRecording(OskelModel& model, const CleanedAudio& audio, bool cleaned) {
    model.setDuration(audio.duration());
    model.setTimeline(SoundTimeline(audio.duration()));
    model.setProfile(WaveformProfile::make(sampleSpan(audio.dry), sampleSpan(audio.wet), 1200));
    auto analysis = ModelServices::real().analyze(audio, {});
    model.setDetail(std::move(analysis.detail));
    model.setSpectrogram(std::move(analysis.spectrogram));
    model.setIsCleaned(cleaned);
    model.setPhase(cleaned ? Phase::ready() : Phase::original());
}

// The band: the skin's darkened window colour under the canvas and the meter column, a faint divider
// between them, and the dark palette inside whatever the application shows.
class BandHost : public QWidget {
public:
    BandHost(OskelModel& model, QWidget* parent = nullptr) : QWidget(parent) {
        setPalette(Palette::qtPalette(SkinStore::shared().preference().skin, true));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        canvas = new SoundCanvas(model, this);
        meter = new OutputMeter(model, this);
        meter->setFixedWidth(58);
        row->addWidget(canvas, 1);
        row->addWidget(meter);
    }
    SoundCanvas* canvas;
    OutputMeter* meter;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), SoundLook::bandBackground());
        p.fillRect(QRect(meter->x(), 0, 1, height()), QColor::fromRgbF(1, 1, 1, 0.05f));
    }
};

// The sound panel's stack: toolbar over the band.
class PanelHost : public QWidget {
public:
    PanelHost(OskelModel& model, bool dark, bool compact = false) {
        setPalette(Palette::qtPalette(SkinStore::shared().preference().skin, dark));
        setAutoFillBackground(true);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        toolbar = new SoundToolbar(model, compact, this);
        band = new BandHost(model, this);
        column->addWidget(toolbar);
        column->addWidget(band, 1);
    }
    SoundToolbar* toolbar;
    BandHost* band;
};

inline int channelDistance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// `top` at `opacity` over `under`, as 8-bit channels.
inline QColor over(const QColor& under, const QColor& top, double opacity) {
    auto mix = [&](double u, double t) { return u + (t - u) * opacity; };
    return QColor::fromRgbF(mix(under.redF(), top.redF()), mix(under.greenF(), top.greenF()),
                            mix(under.blueF(), top.blueF()));
}

inline ::testing::AssertionResult colourNear(const QColor& actual, const QColor& expected, int tolerance = 2) {
    if (channelDistance(actual, expected) <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.name().toStdString() << " is not "
                                         << expected.name().toStdString();
}

// Restores the shared skin preference after a test changes it.
struct SkinScope {
    SkinPreference saved = SkinStore::shared().preference();
    explicit SkinScope(Skin skin) { SkinStore::shared().setPreference({skin, saved.appearance, saved.iconFollowsSkin}); }
    ~SkinScope() { SkinStore::shared().setPreference(saved); }
};

} // namespace oskel::test
