#include "tests/sound/vxd/rig.h"

using namespace vxdrig;

namespace {

struct Vtrax_ : ::testing::Test {
    VxdRig r;
    void SetUp() override { ASSERT_TRUE(r.init()); }
    // What a DOS program does first: reset the DSP and read the answer.
    uint8_t dos_reset(uint32_t vm) {
        r.out(vm, 0x226, 1);
        r.out(vm, 0x226, 0);
        return r.in(vm, 0x22A);
    }
};

TEST_F(Vtrax_, TheFirstMachineToTouchTheCardOwnsItAndTheOtherReadsFF) {
    unsigned resets = r.reset_counter.resets;
    EXPECT_EQ(dos_reset(r.dos1), 0xAA);
    EXPECT_EQ(r.reset_counter.resets, resets + 1);  // the program's own reset; the card had no user before
    EXPECT_EQ(r.vtrax->state().dsp_owner, r.dos1);
    EXPECT_EQ(r.vtrax->state().fm_owner, r.dos1);  // a trap takes the FM ports as well
    EXPECT_EQ(r.vtrax->state().last_dsp_user, r.dos1);
    // The owner's DSP ports are no longer trapped for it; the FM ports of the card neither.
    for (uint16_t off : {0x0, 0x6, 0x8, 0x9, 0xA, 0xC, 0xE, 0x13})
        EXPECT_FALSE(r.vmm.io().trapped(r.dos1, uint16_t(0x220 + off))) << off;
    EXPECT_FALSE(r.vmm.io().trapped(r.dos1, 0x388));
    EXPECT_TRUE(r.vmm.io().trapped(r.dos2, 0x22C));

    // The other machine reads FFh everywhere and its writes are dropped.
    r.out(r.dos1, 0x22C, 0xE1);
    EXPECT_EQ(r.in(r.dos2, 0x22E), 0xFF);
    EXPECT_EQ(r.in(r.dos2, 0x22A), 0xFF);
    EXPECT_EQ(r.in(r.dos2, 0x388), 0xFF);
    r.out(r.dos2, 0x226, 1);
    r.out(r.dos2, 0x226, 0);
    EXPECT_EQ(r.reset_counter.resets, resets + 1);  // only the owner's reset reached the card
    uint16_t word = 0;
    r.vmm.run_in(r.dos2, [&] { word = r.m.ports().in16(0x22A); });
    EXPECT_EQ(word, 0xFFFF);
    EXPECT_EQ(r.in(r.dos1, 0x22A), 0x04);  // the owner's version bytes are still there
    EXPECT_EQ(r.in(r.dos1, 0x22A), 0x05);
    EXPECT_EQ(r.vtrax->state().dsp_owner, r.dos1);
}

TEST_F(Vtrax_, TheOtherMachineIsWarnedOncePerPeriodWithTheExactText) {
    dos_reset(r.dos1);
    for (int i = 0; i < 5; ++i) dos_reset(r.dos2);
    ASSERT_EQ(r.shell.messages().size(), 1u);
    EXPECT_EQ(r.shell.messages()[0],
              (vmm::Shell::Message{r.dos2, 0x30, "Unable to play sound - the MIRFO is in use by another application.",
                                   std::nullopt, false}));
    EXPECT_TRUE(r.vtrax->warned(r.dos2));
    EXPECT_FALSE(r.vtrax->warned(r.dos1));

    // The owner stops; the warned machine takes the card, and its bit goes when it releases it.
    r.not_executeable(r.dos1, 0);
    EXPECT_EQ(dos_reset(r.dos2), 0xAA);
    EXPECT_EQ(r.vtrax->state().dsp_owner, r.dos2);
    EXPECT_TRUE(r.vtrax->warned(r.dos2));
    EXPECT_EQ(r.release(r.dos2, 3), 0);
    EXPECT_FALSE(r.vtrax->warned(r.dos2));
    // A new period: the system machine owns the card, and the DOS machine is warned once more.
    EXPECT_EQ(r.acquire(r.SYS, 7), 0x8000);
    dos_reset(r.dos2);
    dos_reset(r.dos2);
    EXPECT_EQ(r.warnings(r.dos2), 2u);
    EXPECT_EQ(r.warnings(r.SYS), 0u);
}

TEST(VtraxWarning, DisableWarningSuppressesTheMessageButNotTheRefusal) {
    VxdRig r("[sndblst.drv]\nport=220\nint=5\ndisablewarning=true\n");
    ASSERT_TRUE(r.init());
    r.in(r.dos1, 0x22E);
    EXPECT_EQ(r.in(r.dos2, 0x22E), 0xFF);
    EXPECT_EQ(r.in(r.dos2, 0x22E), 0xFF);
    EXPECT_TRUE(r.shell.messages().empty());
    EXPECT_TRUE(r.vtrax->warned(r.dos2));
}

TEST_F(Vtrax_, TheWindowsDriversAcquireThroughTheApiWithoutAMessage) {
    dos_reset(r.dos1);
    // While the DOS machine owns the card the system machine's acquire fails, and nobody is warned.
    x86::Regs a = r.api(r.SYS, 1, 0x220, 6);
    EXPECT_TRUE(a.carry());
    EXPECT_EQ(a.ax(), 2);
    EXPECT_TRUE(r.shell.messages().empty());
    // Once the DOS machine has gone the card passes to the system machine.
    r.not_executeable(r.dos1, 0);
    EXPECT_EQ(r.vtrax->state().dsp_owner, 0u);
    EXPECT_EQ(r.vtrax->state().fm_owner, 0u);
    EXPECT_TRUE(r.vmm.io().trapped(r.dos1, 0x22C));
    EXPECT_TRUE(r.vmm.io().trapped(r.dos1, 0x388));
    EXPECT_TRUE(r.vmm.io().trapped(r.dos1, 0x228));
    a = r.api(r.SYS, 1, 0x220, 6);
    EXPECT_FALSE(a.carry());
    EXPECT_EQ(a.ax(), 0x8000);
    EXPECT_EQ(r.vtrax->state().fm_owner, 0u);  // flags 6: the DSP only
    // Now the DOS machine is the one refused.
    EXPECT_EQ(dos_reset(r.dos1), 0xFF);
    EXPECT_EQ(r.warnings(r.dos1), 1u);
}

// The answer word is decided before the acquire: no earlier user and a user that stopped running both count
// as "used elsewhere". Without flag 4 any earlier user causes a reset, the caller itself included.
TEST_F(Vtrax_, TheResetRuleAndUsedElsewhere) {
    enum Last { Nobody, Self, Other, Gone };
    struct Case {
        Last last;
        uint16_t flags;
        bool reset;
        uint16_t answer;
    };
    const Case cases[] = {
        {Nobody, 6, false, 0x8000}, {Nobody, 2, false, 0x8000}, {Self, 6, false, 0}, {Self, 2, true, 0},
        {Other, 6, true, 0x8000},   {Other, 2, true, 0x8000},   {Gone, 6, true, 0x8000}, {Gone, 2, true, 0x8000},
        {Nobody, 1, false, 0x8000}, {Self, 1, false, 0},  // FM only: no DSP, no reset, the same answer word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.last) << " flags " << c.flags);
        VxdRig v;
        ASSERT_TRUE(v.init());
        if (c.last == Self) {
            v.acquire(v.dos1);
            v.release(v.dos1);
        } else if (c.last == Other) {
            v.acquire(v.dos2);
            v.release(v.dos2);
        } else if (c.last == Gone) {
            v.acquire(v.dos2);
            v.not_executeable(v.dos2, 0);
            EXPECT_EQ(v.vtrax->state().last_dsp_user, 0xFFFFFFFFu);
        }
        unsigned before = v.reset_counter.resets;
        x86::Regs a = v.api(v.dos1, 1, 0x220, c.flags);
        EXPECT_FALSE(a.carry());
        EXPECT_EQ(a.ax(), c.answer);
        EXPECT_EQ(v.reset_counter.resets - before, c.reset ? 1u : 0u);
    }
}

// The two Windows drivers acquire and release the card for the same machine: their holds nest, so the
// first release leaves the card with the system machine while the other driver still uses it.
TEST_F(Vtrax_, AcquiresOfTheOwnerNestUntilTheLastRelease) {
    EXPECT_EQ(r.acquire(r.SYS), 0x8000);
    EXPECT_EQ(r.acquire(r.SYS), 0);
    EXPECT_EQ(r.release(r.SYS), 0);
    EXPECT_EQ(r.vtrax->state().dsp_owner, r.SYS);
    EXPECT_EQ(dos_reset(r.dos1), 0xFF);
    EXPECT_EQ(r.warnings(r.dos1), 1u);
    EXPECT_EQ(r.release(r.SYS), 0);
    EXPECT_EQ(r.vtrax->state().dsp_owner, 0u);
    x86::Regs extra = r.api(r.SYS, 2, 0x220, 2);  // one release too many
    EXPECT_TRUE(extra.carry());
    EXPECT_EQ(extra.ax(), 2);
    // A machine that stops running gives up every hold at once.
    r.acquire(r.SYS);
    r.acquire(r.SYS);
    r.not_executeable(r.SYS, 0);
    EXPECT_EQ(r.vtrax->state().dsp_owner, 0u);
    r.acquire(r.SYS);
    EXPECT_EQ(r.release(r.SYS), 0);
    EXPECT_EQ(r.vtrax->state().dsp_owner, 0u);
}

TEST_F(Vtrax_, ADosMachineThatTouchesAFreeCardResetsItOnlyAfterAnotherUser) {
    EXPECT_EQ(r.acquire(r.SYS), 0x8000);
    EXPECT_EQ(r.release(r.SYS), 0);
    unsigned before = r.reset_counter.resets;
    r.in(r.dos1, 0x22E);  // flags 7: reset, since the system machine used the DSP last
    EXPECT_EQ(r.reset_counter.resets, before + 1);
    r.release(r.dos1, 3);
    r.in(r.dos1, 0x22E);  // it used the DSP last itself
    EXPECT_EQ(r.reset_counter.resets, before + 1);
}

TEST_F(Vtrax_, AnAbnormalEndResetsTheCardAndForgetsTheLastUser) {
    r.acquire(r.dos1, 7);
    unsigned before = r.reset_counter.resets;
    r.not_executeable(r.dos2, 1);  // not an owner: nothing happens
    EXPECT_EQ(r.vtrax->state().dsp_owner, r.dos1);
    r.not_executeable(r.dos1, 1);
    EXPECT_EQ(r.reset_counter.resets, before + 1);
    EXPECT_EQ(r.vtrax->state().last_dsp_user, 0u);
    EXPECT_EQ(r.vtrax->state().dsp_owner, 0u);
    EXPECT_EQ(r.vtrax->state().fm_owner, 0u);
    x86::Regs a = r.api(r.dos2, 1, 0x220, 6);
    EXPECT_EQ(a.ax(), 0x8000);
    EXPECT_EQ(r.reset_counter.resets, before + 1);  // a last user of 0 never causes a reset
}

TEST_F(Vtrax_, ApiFunctionsAndErrorWords) {
    struct Case {
        const char* what;
        uint32_t vm;
        uint16_t dx, ax, bx;
        bool carry;
        uint16_t ax_out;
    };
    const Case cases[] = {
        {"version", r.dos1, 0, 0, 0, false, 0x0104},
        {"acquire port 0", r.dos1, 1, 0, 6, true, 1},
        {"acquire another port", r.dos1, 1, 0x240, 6, true, 1},
        {"release port 0", r.dos1, 2, 0, 2, true, 1},
        {"release by nobody's owner", r.dos1, 2, 0x220, 2, true, 2},
        {"acquire", r.dos1, 1, 0x220, 6, false, 0x8000},
        {"acquire again", r.dos1, 1, 0x220, 6, false, 0},
        {"acquire by another machine", r.dos2, 1, 0x220, 6, true, 2},
        {"release by a non-owner", r.dos2, 2, 0x220, 2, true, 2},
        {"FM-only release by a non-owner", r.dos2, 2, 0x220, 1, true, 2},
        {"FM acquire while the DSP is owned elsewhere", r.dos2, 1, 0x220, 1, false, 0x8000},
        {"FM release by the FM owner that is not the DSP owner", r.dos2, 2, 0x220, 1, true, 2},
        {"unsupported", r.dos1, 4, 0x220, 0, true, 0x220},
        {"beyond the table", r.dos1, 6, 0x220, 0, true, 0x220},
        {"far beyond", r.dos1, 0xFFFF, 0x220, 0, true, 0x220},
        {"release one of the two holds", r.dos1, 2, 0x220, 2, false, 0},
        {"release the other", r.dos1, 2, 0x220, 2, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        x86::Regs a = r.api(c.vm, c.dx, c.ax, c.bx);
        EXPECT_EQ(a.carry(), c.carry);
        EXPECT_EQ(a.ax(), c.ax_out);
    }
    EXPECT_EQ(r.vtrax->state().dsp_owner, 0u);
    EXPECT_EQ(r.vtrax->state().fm_owner, r.dos2);
}

TEST_F(Vtrax_, GetInfoReportsWhoOwnsWhat) {
    auto owners = [&] { return r.api(r.dos1, 3).bx(); };
    EXPECT_EQ(owners(), 0);
    r.acquire(r.dos2, 1);
    EXPECT_EQ(owners(), 1);
    r.acquire(r.SYS, 2);
    EXPECT_EQ(owners(), 3);
    r.release(r.SYS, 2);
    EXPECT_EQ(owners(), 1);
}

TEST_F(Vtrax_, AnOwnersWideAccessIsSplitIntoBytes) {
    r.acquire(r.dos1, 2);  // the DSP only: base+8 and base+9 stay trapped for it
    EXPECT_TRUE(r.vmm.io().trapped(r.dos1, 0x228));
    r.m.ports().start_recording();
    uint16_t w = 0;
    r.vmm.run_in(r.dos1, [&] { w = r.m.ports().in16(0x228); });
    EXPECT_EQ(r.m.ports().stop_recording().size(), 1u);  // one access as the machine made it
    EXPECT_EQ(w, uint16_t(r.card.in8(0x228) | r.card.in8(0x229) << 8));
    EXPECT_EQ(r.vtrax->state().fm_owner, 0u);  // the owner's access does not take the FM ports
    EXPECT_TRUE(r.shell.messages().empty());
}

TEST(VtraxFm, TheArbiterGrantsTheFmPorts) {
    struct Case {
        bool arbiter_fails;
        bool dos_owns;
    };
    for (Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.arbiter_fails);
        VxdRig r(GOOD_INI, true);
        ASSERT_TRUE(r.init());
        r.arbiter->fail_acquire = c.arbiter_fails;
        uint8_t v = r.in(r.dos1, 0x22E);
        EXPECT_EQ(r.vtrax->state().dsp_owner == r.dos1, c.dos_owns);
        EXPECT_EQ(r.arbiter->owner(), c.dos_owns ? r.dos1 : 0u);
        EXPECT_EQ(r.arbiter->calls().back(), (vmm::FmArbiter::Call{3, r.dos1, 0x388}));
        if (!c.dos_owns) {
            EXPECT_EQ(v, 0xFF);
            EXPECT_EQ(r.warnings(r.dos1), 1u);
            continue;
        }
        r.release(r.dos1, 3);
        EXPECT_EQ(r.arbiter->calls().back(), (vmm::FmArbiter::Call{4, r.dos1, 0x388}));
        EXPECT_EQ(r.arbiter->owner(), 0u);
    }
}

TEST(VtraxFm, AnFmTakenForAFailedDspAcquireIsGivenBack) {
    for (bool arbiter : {false, true}) {
        SCOPED_TRACE(arbiter);
        VxdRig r(GOOD_INI, arbiter);
        ASSERT_TRUE(r.init());
        r.acquire(r.SYS, 2);
        EXPECT_TRUE(r.api(r.dos1, 1, 0x220, 3).carry());
        EXPECT_EQ(r.vtrax->state().fm_owner, 0u);
        EXPECT_TRUE(r.vmm.io().trapped(r.dos1, 0x228));
        EXPECT_TRUE(r.vmm.io().trapped(r.dos1, 0x229));
        if (arbiter) {
            EXPECT_EQ(r.arbiter->owner(), 0u);
            EXPECT_EQ(r.arbiter->calls().back().service, 4u);
        } else {
            EXPECT_TRUE(r.vmm.io().trapped(r.dos1, 0x388));
            EXPECT_TRUE(r.vmm.io().trapped(r.dos1, 0x389));
        }
        // And the other machine can have it.
        EXPECT_FALSE(r.api(r.dos2, 1, 0x220, 1).carry());
        EXPECT_EQ(r.vtrax->state().fm_owner, r.dos2);
    }
}

} // namespace
