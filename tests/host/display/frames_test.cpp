#include "host/display/frames.h"

#include <gtest/gtest.h>

namespace {

using host::SavedRectangle;
using host::Screen;

// Rectangles that run off the screen on any side, or cover far more than it: what lies on the screen comes
// back as it was, and nothing else changes.
TEST(SavedRectangle, RectanglesOffTheScreenPutBackWhatLiesOnIt) {
    struct Case {
        int16_t left, top, width, height;
    };
    const Case cases[] = {{-3, -2, 6, 5}, {5, 3, 10, 10}, {-32768, -32768, 32767, 32767}, {0, 0, 32767, 32767}};
    for (const Case& c : cases) {
        Screen s(8, 6, 8), before(8, 6, 8);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) s.set_pixel(x, y, uint32_t(x + 8 * y));
        before = s;
        SavedRectangle saved;
        ASSERT_TRUE(saved.save(s, c.left, c.top, c.width, c.height));
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) s.set_pixel(x, y, 0xFF);
        ASSERT_TRUE(saved.restore(s));
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                bool inside = x >= c.left && x < c.left + c.width && y >= c.top && y < c.top + c.height;
                EXPECT_EQ(s.pixel(x, y), inside ? before.pixel(x, y) : 0xFFu)
                    << c.left << "," << c.top << " " << c.width << "x" << c.height << " at " << x << "," << y;
            }
    }
}

} // namespace
