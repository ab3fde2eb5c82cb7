#pragma once

// The insights panel as the Enhance page holds it, for picture tests: in a column with the page's margins,
// on a window painted in one skin, light or dark, shown.

#include "Insights/InsightsPanel.hpp"
#include "Look/Palette.hpp"

#include <QLayout>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>

namespace oskel::test {

struct InsightsPanelHost {
    QWidget top;
    InsightsPanel* panel = nullptr;

    // `width` wide and as tall as the column asks, or `height`.
    InsightsPanelHost(OskelModel& model, Skin skin, bool dark, int width = 900,
                      std::optional<int> height = {},
                      std::optional<QMargins> margins = QMargins(24, 20, 24, 20)) {
        top.setPalette(Palette::qtPalette(skin, dark));
        top.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&top);
        if (margins) column->setContentsMargins(*margins);
        panel = new InsightsPanel(model);
        column->addWidget(panel);
        top.resize(width, height ? *height : top.layout()->heightForWidth(width));
        top.show();
    }
};

} // namespace oskel::test
