#include "tests/sound/common/fake_vxd.h"
#include "tests/sound/wave/rig.h"

using namespace rig;

namespace {

TEST(Enhanced, TheDriverAcquiresAndReleasesTheCardThroughTheVirtualDevice) {
    SoundRig r({}, true);
    fake::SoundVxd vxd(r.pc.machine);
    auto lr = r.load();
    ASSERT_TRUE(lr.loaded);
    EXPECT_EQ(lr.enable, 0u);
    EXPECT_EQ(r.pc.vds.version_calls(), 1u);
    // Load: acquire and release around the probe (which takes the version from the device), a buffer asked
    // for and not given, then the reset at enable under its own acquire.
    EXPECT_EQ(vxd.functions(), (std::vector<uint16_t>{1, 3, 2, 5, 1, 3, 2}));
    vxd.calls.clear();
    vxd.acquire_answers = {2};  // another virtual machine owns the card
    EXPECT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), w::MMSYSERR_ALLOCATED);
    EXPECT_EQ(r.drv->hardware().owner_count, 0);
    EXPECT_EQ(r.open(SoundRig::pcm(11025, 1, 8)), 0u);
    EXPECT_EQ(r.drv->hardware().owner_count, 1);
    auto a = pattern(2000, 40);
    r.write(r.header(a));
    r.run_ms(500);
    EXPECT_TRUE(plays(r.card->played(), a, 0x80));
    r.wod(w::WODM_CLOSE);
    using C = fake::SoundVxd::Call;
    EXPECT_EQ(vxd.calls, (std::vector<C>{{1, 0x220, 6}, {1, 0x220, 6}, {2, 0x220, 2}}));
}

} // namespace
