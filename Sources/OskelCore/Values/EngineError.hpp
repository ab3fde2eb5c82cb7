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
    // `reason`: why, in the words a command-line line adds after the banner's sentence ("no such file");
    // a file that was found and opened but whose content cannot be read is "damaged".
    static EngineError unreadableFile(std::string_view reason = damagedReason);
    // unreadableFile with the reason the system gave for `error` (an errno value).
    static EngineError unreadableFile(int error);
    static EngineError emptyRecording() { return EngineError{Case::emptyRecording}; }
    static EngineError noAudioTrack() { return EngineError{Case::noAudioTrack}; }
    static EngineError noVideoTrack() { return EngineError{Case::noVideoTrack}; }
    static EngineError wouldOverwriteOriginal() { return EngineError{Case::wouldOverwriteOriginal}; }
    static EngineError voiceIsolationUnavailable() { return EngineError{Case::voiceIsolationUnavailable}; }
    // `fitting`: the longest recording that fits, as spoken text ("2 hr 10 min"); `work`: what Vantor can do
    // with it ("clean", "transcribe").
    static EngineError tooLongForMemory(const std::string& fitting, std::string_view work = "clean");

    explicit EngineError(Case c);

    // The reasons of unreadableFile besides the system's own.
    static constexpr std::string_view damagedReason = "damaged";
    static constexpr std::string_view noSoundReason = "no sound found in it";
    // The system's reason for `error`, in lower case: "no such file", "permission denied", "it is a folder".
    static std::string systemReason(int error);

    Case kind() const noexcept { return case_; }
    // The text carried by couldNotExport (and the whole sentence of tooLongForMemory); empty for the others.
    const std::string& exportText() const noexcept { return exportText_; }
    const std::string& message() const noexcept { return message_; }
    // Why unreadableFile could not be read; empty for the other cases.
    const std::string& reason() const noexcept { return reason_; }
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
    std::string reason_;
};

} // namespace oskel
