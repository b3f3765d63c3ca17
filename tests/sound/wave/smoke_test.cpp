/*
 * Loads the driver, plays one 1000-byte block, about 91 ms at 11025 bytes a second, and checks the
 * sound and the returned header.
 */
#include "tests/sound/wave/rig.h"

using namespace rig;

TEST(Smoke, LoadsAndPlaysOneBlock) {
    SoundRig r;
    auto lr = r.load();
    ASSERT_TRUE(lr.loaded);
    EXPECT_EQ(lr.enable, 0u);
    EXPECT_EQ(r.drv->enable_count(), 1);
    ASSERT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), 0u);
    auto data = pattern(1000, 1);
    FarPtr h = r.header(data);
    ASSERT_EQ(r.write(h), 0u);
    r.run_ms(300);
    EXPECT_TRUE(plays(r.card->played(), data, 0x80));
    EXPECT_EQ(r.done_headers(), std::vector<uint32_t>{h.to_dword()});
}
