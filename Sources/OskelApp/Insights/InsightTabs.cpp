// Which content each insight tab shows: Word check's own, and for the tabs still to come a body over
// their status with their idle text.

#include "Insights/CaptionsTab.hpp"
#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Insights/ShowNotesTab.hpp"
#include "Insights/SoundsTab.hpp"
#include "Insights/TightenTab.hpp"
#include "Insights/WordCheckTab.hpp"
#include "Insights/WordsTab.hpp"
#include "Model/OskelModel.hpp"

#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// A tab whose content is not there yet: its status, or nothing once ready.
class StatusOnlyTab final : public QWidget {
public:
    using Status = const InsightStatus& (OskelModel::*)() const;

    StatusOnlyTab(OskelModel& model, Status status, Prop prop, const char* idle)
        : body_(new InsightBody((model.*status)(), QString::fromUtf8(idle), nullptr, this)) {
        auto* stack = new QVBoxLayout(this);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->addWidget(body_);
        connect(&model, &ObservableState::changed, this, [this, &model, status, prop](int changed) {
            if (changed == static_cast<int>(prop)) body_->setStatus((model.*status)());
        });
    }

private:
    InsightBody* body_;
};

} // namespace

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
    return new QWidget;
}

} // namespace oskel
