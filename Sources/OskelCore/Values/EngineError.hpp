#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace oskel {

// The one error of the sound side. what() is the sentence the user sees.
class EngineError : public std::exception {
public:
    enum class Case {
        couldNotExport,
        modelMissing,
        couldNotStart,
        unreadableFile,
        emptyRecording,
        noAudioTrack,
        noVideoTrack,
        wouldOverwriteOriginal,
        voiceIsolationUnavailable,
        tooLongForMemory,
    };

    static EngineError couldNotExport(std::string text) { return {Case::couldNotExport, std::move(text)}; }
    static EngineError modelMissing() { return EngineError{Case::modelMissing}; }
    static EngineError couldNotStart() { return EngineError{Case::couldNotStart}; }
    static EngineError unreadableFile() { return EngineError{Case::unreadableFile}; }
    static EngineError emptyRecording() { return EngineError{Case::emptyRecording}; }
    static EngineError noAudioTrack() { return EngineError{Case::noAudioTrack}; }
    static EngineError noVideoTrack() { return EngineError{Case::noVideoTrack}; }
    static EngineError wouldOverwriteOriginal() { return EngineError{Case::wouldOverwriteOriginal}; }
    static EngineError voiceIsolationUnavailable() { return EngineError{Case::voiceIsolationUnavailable}; }
    // `fitting`: the longest recording that fits, as spoken text ("2 hr 10 min"); `work`: what Vantor can do
    // with it ("clean", "transcribe").
    static EngineError tooLongForMemory(const std::string& fitting, std::string_view work = "clean");

    explicit EngineError(Case c);

    Case kind() const noexcept { return case_; }
    // The text carried by couldNotExport (and the whole sentence of tooLongForMemory); empty for the others.
    const std::string& exportText() const noexcept { return exportText_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const EngineError& other) const {
        return case_ == other.case_ && exportText_ == other.exportText_;
    }

    // The fixed sentence of a case (for couldNotExport and tooLongForMemory: empty, the text is its own).
    static const char* messageFor(Case c) noexcept;

private:
    EngineError(Case c, std::string text);

    Case case_;
    std::string exportText_;
    std::string message_;
};

} // namespace oskel
