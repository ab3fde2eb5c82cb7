#include "AppTestEnvironment.hpp"
#include "Enhance/EnhanceBars.hpp"
#include "Enhance/EnhancePage.hpp"
#include "Insights/InsightsPanel.hpp"
#include "WindowFixture.hpp"

#include <QLayout>
#include <gtest/gtest.h>

using namespace oskel;

// The window's Enhance page ends with the insights panel, under the bottom bar; a page made again (after
// a visit to another page) gets a panel of its own.
TEST(EnhanceInsights, ThePanelIsTheLastElementOfTheEnhancePage) {
    test::TestApp app;
    ASSERT_TRUE(app.showAt(QSize(1200, 860)));
    for (int visit = 0; visit < 2; ++visit) {
        SCOPED_TRACE(visit);
        auto* page = qobject_cast<EnhancePage*>(app.root().page());
        ASSERT_NE(page, nullptr);
        auto* panel = qobject_cast<InsightsPanel*>(page->insights());
        ASSERT_NE(panel, nullptr);
        QLayout* stack = page->layout();
        EXPECT_EQ(stack->indexOf(panel), stack->count() - 1);
        EXPECT_GT(stack->indexOf(panel), stack->indexOf(page->bottomBar()));
        EXPECT_TRUE(test::waitFor([&] { return panel->isVisible(); }));
        app.model().setPage(WorkspacePage::settings);
        app.model().setPage(WorkspacePage::enhance);
    }
}
