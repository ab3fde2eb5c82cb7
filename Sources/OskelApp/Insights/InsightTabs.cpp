// Which content each insight tab shows.

#include "Insights/CaptionsTab.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Insights/ShowNotesTab.hpp"
#include "Insights/SoundsTab.hpp"
#include "Insights/TightenTab.hpp"
#include "Insights/WordCheckTab.hpp"
#include "Insights/WordsTab.hpp"
#include "Model/OskelModel.hpp"

namespace oskel {

// Each tab gets a fresh widget built on the model; the caller takes ownership (rebuildContent
// reparents it into the panel).
QWidget* InsightsPanel::makeContent(InsightTab tab, OskelModel& model) {
    switch (tab) {
    case InsightTab::words:
        return new WordsTab(model);
    case InsightTab::check:
        return new WordCheckTab(model);
    case InsightTab::sounds:
        return new SoundsTab(model);
    case InsightTab::tighten:
        return new TightenTab(model);
    case InsightTab::notes:
        return new ShowNotesTab(model);
    case InsightTab::captions:
        return new CaptionsTab(model);
    }
    // Reached only for a value outside the listed cases; an empty widget keeps the result
    // non-null.
    return new QWidget;
}

} // namespace oskel
