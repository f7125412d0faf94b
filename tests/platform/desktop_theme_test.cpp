/*
 * Maps desktop appearance settings to dark or light: portal 1 is dark, 0 and 2 light, gsettings
 * "prefer-dark" dark, "prefer-light" and "default" light, and portal 7 or an empty gsettings
 * string give nullopt.
 */
#include "platform/linux/desktop_theme.hpp"

#include <gtest/gtest.h>

namespace orvik::platform {
namespace {

TEST(DesktopTheme, SettingValuesMapToDarkOrLight) {
    EXPECT_EQ(dark_from_portal_value(1), true);
    EXPECT_EQ(dark_from_portal_value(2), false);
    EXPECT_EQ(dark_from_portal_value(0), false);
    EXPECT_EQ(dark_from_portal_value(7), std::nullopt);
    EXPECT_EQ(dark_from_gsettings_value("prefer-dark"), true);
    EXPECT_EQ(dark_from_gsettings_value("prefer-light"), false);
    EXPECT_EQ(dark_from_gsettings_value("default"), false);
    EXPECT_EQ(dark_from_gsettings_value(""), std::nullopt);
}

}  // namespace
}  // namespace orvik::platform
