// The scale a desktop publishes in the X resources, and what counts as no usable scale.
#include <gtest/gtest.h>

#include <string>

#include "backends/display_scale.h"
#include "trellis/platform.h"

namespace {

TEST(DisplayScale, XftDpiOver96IsTheScaleAndAnythingUnusableIs1) {
    struct Case {
        std::string resources;
        float scale;
    };
    const Case cases[] = {
        {"Xft.dpi:\t144\n", 1.5f},
        {"Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2.0f},
        {"Xft.dpi: 120", 1.25f},
        {"Xft.dpi:\t96\nXft.dpi:\t144\n", 1.5f}, // the later line holds, as xrdb keeps it
        {"", 1.0f},
        {"Xft.hinting:\t1\n", 1.0f},
        {"Xft.dpix:\t144\n*dpi:\t144\n", 1.0f},
        {"Xft.dpi:\tlarge\n", 1.0f},
        {"Xft.dpi:\t144 dots\n", 1.0f},
        {"Xft.dpi:\t0\n", 1.0f},
        {"Xft.dpi:\t-144\n", 1.0f},
        {"Xft.dpi:\tnan\n", 1.0f},
        {"Xft.dpi:\t72\n", 1.0f},   // smaller than 100 % is taken for a misreading
        {"Xft.dpi:\t9600\n", 1.0f}, // as is a window a hundred times its size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resources);
        EXPECT_EQ(trellis::detail::scale_from_x_resources(c.resources), c.scale);
    }
}

} // namespace
