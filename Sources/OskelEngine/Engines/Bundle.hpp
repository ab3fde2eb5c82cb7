#pragma once

#include <filesystem>
#include <optional>

namespace oskel {

// Where the application's installed resources live (the model archive, icons, notices).
struct Bundle {
    std::optional<std::filesystem::path> resourcesFolder;

    // $VANTOR_RESOURCES if set, else <executable dir>/../share/vantor.
    static Bundle main();
};

} // namespace oskel
