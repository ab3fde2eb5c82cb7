/*
 * Turns a stored exception into the sentence shown to the user by rethrowing it and matching its
 * type, first match winning.
 */
#include "Kit/Expected.hpp"

#include "Insights/SoundLabels.hpp"
#include "Speech/SpeechWords.hpp"
#include "Values/DecodingError.hpp"
#include "Values/EngineError.hpp"

#include <filesystem>
#include <new>

namespace oskel {

std::string failureMessage(const std::exception_ptr& failure) {
    // A null pointer gives an empty string.
    if (!failure) return {};
    try {
        // Rethrowing is the only way to learn the stored exception's type.
        std::rethrow_exception(failure);
    } catch (const EngineError& error) {
        return error.message();
    } catch (const SpeechWords::Failure& failure) {
        return failure.what();
    } catch (const SoundClassifierError&) {
        // Its what() names the classifier's files.
        return "The sound classifier couldn't be loaded.";
    } catch (const std::filesystem::filesystem_error& error) {
        // Its what() quotes the paths; the file at hand is already named by the window.
        if (error.code() == std::errc::no_space_on_device)
            return "There isn't enough free space on the disk.";
        // Any of these three codes means access was refused, not that the disk failed.
        if (error.code() == std::errc::permission_denied ||
            error.code() == std::errc::operation_not_permitted ||
            error.code() == std::errc::read_only_file_system)
            return "Vantor isn't allowed to use that file or folder.";
        // Every other filesystem error code lands here.
        return "That file couldn't be read or written.";
    } catch (const DecodingError&) {
        return "That file couldn't be read, because it isn't in the right format.";
    } catch (const std::bad_alloc&) {
        return "There isn't enough memory to finish.";
    } catch (...) {
        // Any type not matched above gets this general sentence.
        return "Vantor couldn't finish that.";
    }
}

} // namespace oskel
