#pragma once

// The settings column of the Enhance page: preset and engine, the four main sliders, where the shown
// result stands against the settings, and the fine-tune section.

#include "Sound/SoundSettings.hpp"

#include <QWidget>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QToolButton;

namespace oskel {

class AccentButton;
class GroupedSurface;
class OskelModel;
class SoundControl;
class SoundHelpers;

// The engine for the next cleanup, from the engines this computer can run, and the way to the Audio
// engines page. Choosing changes the settings only; nothing is cleaned. Settings that ask for Pro where it
// isn't installed show the engine that runs in its place, with a line under the row that says so.
class EnginePicker : public QWidget {
    Q_OBJECT

public:
    explicit EnginePicker(OskelModel& model, QWidget* parent = nullptr);

    QComboBox* picker() const { return picker_; }
    QToolButton* infoButton() const { return info_; }
    QLabel* substituteNote() const { return substitute_; }
    const std::vector<CleanupEngine>& engines() const { return engines_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void listEngines();
    void follow();
    void choose(int index);
    void recolor();

    OskelModel& model_;
    std::vector<CleanupEngine> engines_;
    QComboBox* picker_;
    QToolButton* info_;
    QLabel* substitute_;
};

// One highlighted line of the panel with a marker, a text and a small accent button.
class StateRow : public QWidget {
    Q_OBJECT

public:
    enum class Kind { pending, notCleaned };

    StateRow(Kind kind, const QString& text, const QString& button, const QString& symbol,
             QWidget* parent = nullptr);

    AccentButton* button() const { return button_; }
    QLabel* label() const { return label_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_;
    QLabel* label_;
    AccentButton* button_;
};

class SoundInspector : public QWidget {
    Q_OBJECT

public:
    explicit SoundInspector(OskelModel& model, QWidget* parent = nullptr);

    bool isCompact() const { return compact_; }
    void setCompact(bool compact);
    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);

    QComboBox* presetPicker() const { return preset_; }
    EnginePicker* enginePicker() const { return engine_; }
    // Where the set-up and request helpers go.
    QWidget* helpersPlace() const { return helpers_; }
    SoundHelpers* soundHelpers() const { return soundHelpers_; }
    const std::vector<SoundControl*>& mainRows() const { return mainRows_; }
    const std::vector<SoundControl*>& fineTuneRows() const { return fineRows_; }
    StateRow* pendingRow() const { return pending_; }
    StateRow* notCleanedRow() const { return notCleaned_; }
    QToolButton* disclosure() const { return disclosure_; }
    QWidget* fineTuneContent() const { return fineContent_; }
    QCheckBox* rumbleToggle() const { return rumble_; }
    QComboBox* loudnessPicker() const { return loudness_; }
    QLabel* summary() const { return summary_; }

    // The preset names the picker offers for these settings.
    static std::vector<QString> presetEntries(const SoundSettings& sound, bool hasCustom);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void listPresets();
    void recolor();

    OskelModel& model_;
    bool compact_ = false;
    bool expanded_ = false;
    QComboBox* preset_;
    EnginePicker* engine_;
    QWidget* helpers_;
    SoundHelpers* soundHelpers_ = nullptr;
    std::vector<SoundControl*> mainRows_;
    std::vector<SoundControl*> fineRows_;
    StateRow* pending_;
    StateRow* notCleaned_;
    QToolButton* disclosure_;
    QWidget* fineContent_;
    QCheckBox* rumble_;
    QComboBox* loudness_;
    QLabel* note_;
    QLabel* summary_;
    std::vector<QLabel*> secondaryLabels_;
    // What the picker was last filled for (preset name, custom sound kept), and its rows then.
    std::optional<std::pair<std::string_view, bool>> listedFor_;
    int listedCount_ = -1;
    int listedIndex_ = -1;
};

} // namespace oskel
