/*
 * The server is called here as a program on the same PC would call it, through interrupt 2Fh and
 * through the entry point that interrupt hands out. The first test checks how the server's answer
 * to the network installation check is combined with that of a handler installed before it. The
 * second reads connection records by number and checks that a refused call leaves the caller's
 * buffer alone.
 */
#include "fixture.h"

namespace servertest {
namespace {

const PasswordValue BOB_PW = {5, 6, 7, 8};

TEST(ServerMultiplex, TheNetworkInstallationCheckAddsTheServerToWhatIsBehindIt) {
    struct Case {
        const char* what;
        bool redirector_behind;
        uint16_t ax_in, ax_out, bx_out;
    };
    // With a redirector behind, the server asks it first and gets AL = 1 and BL = 08h, then adds 1
    // to AL and sets bit 40h: B802h and 0048h. The version call leaves BX as it was.
    const Case cases[] = {
        {"nothing behind", false, 0xB800, 0xB801, 0x0040},
        {"a redirector behind", true, 0xB800, 0xB802, 0x0048},
        {"version", false, 0xB809, 0x0101, 0xBEEF},
        {"other function passed on", true, 0xB803, 0xB803, 0xBEEF},
    };
    for (const Case& c : cases) {
        ServerRig rig;
        rig.files.write(rig.drive);
        rig.build();
        x86::CodeSegment code(rig.pc->machine, 0x6000);
        if (c.redirector_behind) {
            // Hooked before rig.start(), so that the server's handler lies in front of this one
            // and has to pass calls on to it.
            FarPtr before = rig.pc->machine.vector(0x2F);
            rig.pc->machine.hook(0x2F, code.add([&, before](x86::Regs& r) {
                if (r.ah() == 0xB8 && r.al() == 0) {
                    // The caller's BX is BEEFh; the server must clear it before asking, or stray
                    // bits would end up in the combined answer.
                    EXPECT_EQ(r.bx(), 0) << c.what;
                    r.set_al(1);
                    r.set_bl(uint8_t(r.bl() | 0x08));
                    return;
                }
                rig.pc->machine.call(before, r);
            }));
        }
        rig.start();
        x86::Regs r;
        r.set_ax(c.ax_in);
        // A value no answer contains, which shows whether BX was touched.
        r.set_bx(0xBEEF);
        rig.pc->machine.interrupt(0x2F, r);
        EXPECT_EQ(r.ax(), c.ax_out) << c.what;
        EXPECT_EQ(r.bx(), c.bx_out) << c.what;
    }
}

TEST(ServerApi, ConnectionInformationByNumber) {
    ServerRig rig;
    // With three records, number 2 is in the table but unused and number 4 lies beyond it.
    rig.files.config.connections = 3;
    rig.start();
    auto bob = rig.peer(2);
    ASSERT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
    x86::Regs mux;
    mux.set_ax(MUX_SERVER);
    rig.pc->machine.interrupt(0x2F, mux);
    FarPtr api{mux.es, mux.si()};
    FarPtr out{0x7000, 0x10};
    struct Case {
        const char* what;
        uint16_t bx, dx, ax;
        bool carry;
    };
    const Case cases[] = {
        {"the first record", 1, 1, 0, false},
        {"number 0", 1, 0, 0xFFFF, true},
        {"a record not in use", 1, 2, 0xFFFF, true},
        {"beyond the table", 1, 4, 0xFFFF, true},
        {"unknown function", 2, 1, 1, true},
    };
    for (const Case& c : cases) {
        // The fill shows that a call returning with carry set has written nothing.
        rig.pc->machine.memory().write_bytes(out, std::vector<uint8_t>(28, 0xCC));
        x86::Regs r;
        // BX is the function, DX the connection number counted from 1, and ES:DI the buffer for
        // the record.
        r.set_bx(c.bx);
        r.set_dx(c.dx);
        r.es = out.seg;
        r.set_di(out.off);
        rig.pc->machine.call(api, r);
        EXPECT_EQ(r.ax(), c.ax) << c.what;
        EXPECT_EQ(r.carry(), c.carry) << c.what;
        auto got = rig.pc->machine.memory().read_bytes(out, 28);
        if (c.carry) {
            EXPECT_EQ(got, std::vector<uint8_t>(28, 0xCC)) << c.what;
            continue;
        }
        // The 28 bytes are the 16-byte user name followed by the 12-byte IPX address of the
        // client.
        Name n = name16("BOB");
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 16), std::vector<uint8_t>(n.begin(), n.end()));
        ipx::Address a;
        std::memcpy(&a, got.data() + 16, 12);
        EXPECT_EQ(a.node, bob->ipx.node());
        EXPECT_EQ(a.network, bob->ipx.network());
        EXPECT_EQ(a.socket(), bob->socket);
    }
}

} // namespace
} // namespace servertest
