/*
 * Each EngineError case takes its fixed user sentence from messageFor(). The exceptions are
 * couldNotExport and tooLongForMemory, whose own text is both exportText and message.
 * unreadableFile also carries a short lower-case reason; when it is given an errno value,
 * systemReason() supplies that reason.
 */
#include "Values/EngineError.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace oskel {

EngineError::EngineError(Case c) : case_(c), message_(messageFor(c)) {}

// Members initialise in declaration order (case_, exportText_, message_). exportText_ therefore
// copies `text` before message_ takes it by move, so both end up holding the full sentence.
EngineError::EngineError(Case c, std::string text) : case_(c), exportText_(text), message_(std::move(text)) {}

EngineError EngineError::unreadableFile(std::string_view reason) {
    EngineError error{Case::unreadableFile};
    error.reason_ = reason;
    return error;
}

EngineError EngineError::unreadableFile(int error) {
    return unreadableFile(systemReason(error));
}

// Common errno values get fixed short words. Any other value takes strerror's text with its first
// letter lowered, so a sentence-case system message fits after the banner's sentence.
std::string EngineError::systemReason(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "it is a folder";
    default:
        break;
    }
    std::string text = std::strerror(error);
    // The first character is lowered only when the text is non-empty, so an empty strerror result
    // stays empty.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

EngineError EngineError::tooLongForMemory(const std::string& fitting, std::string_view work) {
    return {Case::tooLongForMemory, "That recording is too long for this computer's memory. Vantor can " +
                                        std::string(work) + " up to " + fitting + " here."};
}

const char* EngineError::messageFor(Case c) noexcept {
    switch (c) {
    case Case::couldNotExport: return "";
    case Case::modelMissing: return "Vantor's noise-removal model is missing from the app.";
    case Case::couldNotStart: return "Vantor couldn't start its noise-removal engine.";
    case Case::unreadableFile: return "That file couldn't be opened.";
    case Case::emptyRecording: return "That recording is empty.";
    case Case::noAudioTrack: return "That video has no sound to clean.";
    case Case::noVideoTrack: return "That file has no picture, so it can't be saved as a video.";
    case Case::wouldOverwriteOriginal: return "Choose a different name, so your original isn't replaced.";
    case Case::voiceIsolationUnavailable: return "WebRTC Noise Suppression isn't available on this computer.";
    case Case::tooLongForMemory:
        return "";
    }
    // This is reached only by a value outside the enumeration.
    return "";
}

} // namespace oskel
