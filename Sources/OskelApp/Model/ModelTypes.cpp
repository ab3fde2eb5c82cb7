/*
 * Maps the workspace pages to and from the names the start-page preference stores, and lists the
 * pages the window may open on. Settings has a storage name but is left out of both restoring and
 * the start choices.
 */
#include "Model/ModelTypes.hpp"

namespace oskel::WorkspacePages {

std::string_view storageName(WorkspacePage page) {
    switch (page) {
    case WorkspacePage::enhance:
        return "enhance";
    case WorkspacePage::compare:
        return "compare";
    case WorkspacePage::batch:
        return "batch";
    case WorkspacePage::library:
        return "library";
    case WorkspacePage::engines:
        return "engines";
    case WorkspacePage::settings:
        return "settings";
    }
    return {};
}

std::optional<WorkspacePage> fromStorageName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    for (WorkspacePage page : allCases<WorkspacePage>())
        if (page != WorkspacePage::settings && storageName(page) == *name) return page;
    return std::nullopt;
}

std::vector<WorkspacePage> startChoices() {
    std::vector<WorkspacePage> pages;
    for (WorkspacePage page : allCases<WorkspacePage>())
        if (page != WorkspacePage::settings) pages.push_back(page);
    return pages;
}

} // namespace oskel::WorkspacePages
