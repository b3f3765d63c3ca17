/*
 * Drives the loaded client through its interrupt interfaces in an emulated PC: the numbered API by
 * way of rig.api, the int 2Fh multiplex and int 2Ah. Each test starts from a freshly loaded
 * client, and those that need a connection attach to a scripted server, whose script decides the
 * replies. Where a state would be awkward to reach by traffic, the tests write the client's slots,
 * redirection list and saved vector directly and then look at what the interfaces answer. Inputs
 * that must be in place at start-up, such as NET.CFG or an earlier int 2Fh handler, go into a
 * second Rig before its load().
 */
#include "rig.h"

#include <gtest/gtest.h>

namespace {

using namespace rig;
using namespace peernet::client;

class Api : public ::testing::Test {
protected:
    Rig rig;
    // A failed load stops the test here, because gtest skips the body after a fatal failure in
    // SetUp.
    void SetUp() override { ASSERT_EQ(rig.load(), 0); }
    x86::Memory& mem() { return rig.pc.machine.memory(); }
    x86::Regs mux(uint16_t ax, uint16_t dx = 0) {
        x86::Regs r;
        r.set_ax(ax);
        r.set_dx(dx);
        rig.pc.machine.interrupt(0x2F, r);
        return r;
    }
    x86::Regs netint(uint16_t ax) {
        x86::Regs r;
        r.set_ax(ax);
        rig.pc.machine.interrupt(0x2A, r);
        return r;
    }
};

TEST_F(Api, FunctionNumbersAndTheSuccessConvention) {
    // 22 and 23 are refused as function numbers, and 100h has a low byte of 0, so the whole word
    // has to be checked and not its low byte alone.
    for (uint16_t bad : {22, 23, 0x100, 0xFFFF}) {
        x86::Regs r;
        // A recognisable value in AX, so the 1 expected below must have been put there by the
        // client.
        r.set_ax(0x1234);
        r = rig.api(bad, r);
        EXPECT_TRUE(r.carry()) << bad;
        EXPECT_EQ(r.ax(), 1) << bad;
    }
    x86::Regs r = rig.api(CLIENT_API_GET_VERSION);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.ax(), 0);
    EXPECT_EQ(r.dx(), 0x0101);
    // ES:BX points at the live statistics in the client's data segment; the first dword there is
    // the request count read further down.
    EXPECT_EQ((FarPtr{r.es, r.bx()}), (FarPtr{rig.client.data_segment(), Client::D_STATISTICS}));
    // A raw request that succeeds returns AX=0 although the reply has a result field.
    ASSERT_FALSE(rig.attach(rig.block()).carry());
    rig.server.script = [&](const Seen&) {
        Answer a;
        a.body = {0x34, 0x12, 0xAA};
        return a;
    };
    r = rig.raw(1, REQ_SERVER_STATS, {}, 3);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.ax(), 0);
    EXPECT_EQ(mem().read_bytes({Rig::APP, 0x400}, 3), (std::vector<uint8_t>{0x34, 0x12, 0xAA}));
    x86::Regs stats = rig.api(CLIENT_API_GET_VERSION);
    // One request for the attach and one for the raw call above. Asking for the version is not
    // counted.
    EXPECT_EQ(mem().read32({stats.es, stats.bx()}), 2u) << "two requests sent";
    rig.server.script = [](const Seen&) {
        Answer a;
        // A non-zero result from the server sets carry and reaches AX unchanged on this raw path.
        a.result = 0x9905;
        return a;
    };
    r = rig.raw(1, REQ_SERVER_STATS, {}, 3);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ax(), 0x9905);
    // Fragment counts above three are refused like a bad function, and nothing is sent.
    size_t before = rig.server.seen.size();
    // One word packs two counts: 0400h gives CX=4 and DX=0, 0004h gives CX=0 and DX=4, so each
    // count is tested while the other is acceptable.
    for (uint16_t cx_dx : {0x0400, 0x0004}) {
        FarPtr list{Rig::APP, 0x100};
        x86::Regs q;
        q.set_bp(1);
        q.es = list.seg;
        q.set_di(list.off);
        q.ds = list.seg;
        q.set_si(list.off);
        q.set_cx(cx_dx >> 8);
        q.set_dx(cx_dx & 0xFF);
        q = rig.api(CLIENT_API_RAW_REQUEST, q);
        EXPECT_TRUE(q.carry());
        EXPECT_EQ(q.ax(), 1);
    }
    // The count was taken before the loop, so an equal size shows that the refusal happened before
    // anything went out.
    EXPECT_EQ(rig.server.seen.size(), before);
    r = rig.raw(9, REQ_SERVER_STATS);
    EXPECT_EQ(r.ax(), ERROR_BAD_CONNECTION);
}

TEST_F(Api, MachineNameChecksumFindAndServerName) {
    x86::Regs r;
    r.es = Rig::APP;
    r.set_di(0x500);
    // Before an attach the client answers with its built-in name and number 0. After it, the same
    // call gives the user's name and number.
    r = rig.api(CLIENT_API_GET_MACHINE_NAME, r);
    EXPECT_EQ(mem().read_cstring({Rig::APP, 0x500}, 16), "TRELNT_CLIENT");
    EXPECT_EQ(r.cx(), 0);
    ASSERT_FALSE(rig.attach(rig.block()).carry());
    r = {};
    r.es = Rig::APP;
    r.set_di(0x500);
    r = rig.api(CLIENT_API_GET_MACHINE_NAME, r);
    EXPECT_EQ(mem().read_cstring({Rig::APP, 0x500}, 16), "ALICE");
    EXPECT_EQ(r.cx(), ScriptedServer::USER_NUMBER);
    // Function 7 stores the value and computes the seed over the own node and request socket.
    r = {};
    // The value is taken low byte first, CX before DX: 0B0Ah and 0D0Ch become the bytes 0A 0B 0C
    // 0D used below.
    r.set_cx(0x0B0A);
    r.set_dx(0x0D0C);
    EXPECT_FALSE(rig.api(CLIENT_API_KEYED_CHECKSUM, r).carry());
    EXPECT_EQ(rig.client.attach_seed(), attach_seed(ScriptedServer::USER_NUMBER, ipx::node_of(1),
                                                   rig.client.request_socket(), {0x0A, 0x0B, 0x0C, 0x0D}));
    // Find: the name is upper-cased in place and ends at NUL or a backslash.
    struct Case {
        const char* name;
        bool found;
    };
    // FILES and FILESRVX show that the compare covers the full name: neither a prefix nor a longer
    // name matches FILESRV.
    for (Case c : {Case{"filesrv", true}, Case{"FILESRV\\VOL", true}, Case{"FILES", false}, Case{"FILESRVX", false}}) {
        // The terminating NUL is copied too. Without it FILES would run on into what the longer
        // name before it left in the buffer.
        mem().write_bytes({Rig::APP, 0x600}, std::span(reinterpret_cast<const uint8_t*>(c.name), strlen(c.name) + 1));
        r = {};
        r.es = Rig::APP;
        r.set_di(0x600);
        r = rig.api(CLIENT_API_FIND_CONNECTION, r);
        EXPECT_EQ(!r.carry(), c.found) << c.name;
        if (c.found) EXPECT_EQ(r.bx(), 1);
        else EXPECT_EQ(r.ax(), ERROR_NO_SUCH_SERVER);
    }
    EXPECT_EQ(mem().read_cstring({Rig::APP, 0x600}, 16), "FILESRVX");
    // The slot keeps its name but changes state, so the lookup below fails on the state and not on
    // the name. Connection number 1 is slots()[0].
    rig.client.slots()[0].state = SLOT_LOST;
    mem().write_bytes({Rig::APP, 0x600}, std::span(reinterpret_cast<const uint8_t*>("FILESRV"), 8));
    r = {};
    r.es = Rig::APP;
    r.set_di(0x600);
    EXPECT_EQ(rig.api(CLIENT_API_FIND_CONNECTION, r).ax(), ERROR_NO_SUCH_SERVER) << "a lost match";
    r = {};
    r.set_dl(1);
    r.es = Rig::APP;
    r.set_di(0x700);
    EXPECT_EQ(rig.api(CLIENT_API_GET_SERVER_NAME, r).ax(), ERROR_NOT_ATTACHED);
    // With the state put back, the same registers succeed, so the state alone caused the refusal
    // above.
    rig.client.slots()[0].state = SLOT_ATTACHED;
    EXPECT_FALSE(rig.api(CLIENT_API_GET_SERVER_NAME, r).carry());
    EXPECT_EQ(mem().read_cstring({Rig::APP, 0x700}, 16), "FILESRV");
    // Connection numbers start at 1, and 0 is refused as not attached.
    r.set_dl(0);
    EXPECT_EQ(rig.api(CLIENT_API_GET_SERVER_NAME, r).ax(), ERROR_NOT_ATTACHED);
}

TEST_F(Api, PopupSettingsAndCallback) {
    struct Step {
        uint16_t ax, dx;
        bool fails;
        uint16_t old_dx;
        uint8_t old_cl;
    };
    // The rows depend on their order, as a change answers with the values from before it. AH=0
    // queries, AH=1 sets the CL value from AL and AH=2 sets the DX value. So 0100h still answers
    // CL=FFh and the query after it 00h; 0101h answers 00h, and the row after it shows FFh again.
    // AH=3 is refused.
    const Step steps[] = {
        {0x0000, 0, false, 0xFFFF, 0xFF}, {0x0100, 0, false, 0xFFFF, 0xFF}, {0x0000, 0, false, 0xFFFF, 0x00},
        {0x0101, 0, false, 0xFFFF, 0x00}, {0x0200, 0, false, 0xFFFF, 0xFF}, {0x0000, 0, false, 0x0000, 0xFF},
        {0x0300, 0, true, 0, 0},
    };
    for (const Step& s : steps) {
        x86::Regs r;
        r.set_ax(s.ax);
        r.set_dx(s.dx);
        r = rig.api(CLIENT_API_POPUP_CONTROL, r);
        EXPECT_EQ(r.carry(), s.fails) << std::hex << s.ax;
        if (s.fails) {
            EXPECT_EQ(r.ax(), 1);
            continue;
        }
        EXPECT_EQ(r.dx(), s.old_dx) << std::hex << s.ax;
        EXPECT_EQ(r.cl(), s.old_cl) << std::hex << s.ax;
    }
    x86::Regs r;
    r.ds = 0x6000;
    r.set_dx(0x0123);
    r = rig.api(CLIENT_API_SET_POPUP_CALLBACK, r);
    // The call hands back the callback it replaces, here a null pointer as none was set. The
    // second call below gets the first one's address.
    EXPECT_EQ((FarPtr{r.es, r.di()}), FarPtr{});
    r = {};
    r.ds = 0x6100;
    r.set_dx(0x0456);
    r = rig.api(CLIENT_API_SET_POPUP_CALLBACK, r);
    EXPECT_EQ((FarPtr{r.es, r.di()}), (FarPtr{0x6000, 0x0123}));
}

TEST_F(Api, CaptureSettingsNeedAPrinterRedirection) {
    // AL is an index into the redirection list. With no entry there the answer is 12h; with an
    // entry of type 4, which is not a printer's, it is 57h.
    for (uint16_t fn : {CLIENT_API_CAPTURE_SETTINGS, CLIENT_API_CAPTURE_HOLD_UNTIL, CLIENT_API_SET_CAPTURE_NAME,
                        CLIENT_API_GET_CAPTURE_JOB}) {
        x86::Regs r;
        r.set_ax(0x0000);
        EXPECT_EQ(rig.api(fn, r).ax(), 0x12) << fn;
        rig.client.drive_entries()[0] = DriveEntry{4, 5, 1, 0x10, 0, 0, 0, 0};
        EXPECT_EQ(rig.api(fn, r).ax(), 0x57) << fn;
        rig.client.drive_entries()[0] = DriveEntry{};
    }
    // A printer redirection of LPT1 at index 1.
    rig.client.drive_entries()[1] = DriveEntry{3, 1, 1, 0x20, 0, 0, 0, 0};
    // Capture slots go by printer and not by list position: LPT1 has slot 1 wherever its
    // redirection stands in the list. Here both numbers happen to be 1.
    CaptureSlot& lpt1 = rig.client.capture_slots()[1];
    EXPECT_STREQ(lpt1.settings.capture_name, "LPT1 Capture");
    lpt1.settings.flags = 0x24;  // bits 2 and 5 are kept by a set
    x86::Regs r;
    r.set_ax(0x0101);
    r.set_dx(0x07FF);  // DL all bits, DH paper 7
    r.set_cx(0x2800);  // tab width 40 (capped at 32), copies 0 (becomes 1)
    // The time-out is cut to FD20h, 64800 ticks or roughly an hour.
    r.set_di(0xFFFF);
    EXPECT_FALSE(rig.api(CLIENT_API_CAPTURE_SETTINGS, r).carry());
    // DL sets the bits outside 24h, which gives DBh, and the kept 24h makes it FFh.
    EXPECT_EQ(lpt1.settings.flags, 0xFF);
    EXPECT_EQ(lpt1.settings.copies, 1);
    EXPECT_EQ(lpt1.settings.tab_width, 32);
    EXPECT_EQ(+lpt1.timeout, 0xFD20);
    r = {};
    r.set_ax(0x0001);
    r = rig.api(CLIENT_API_CAPTURE_SETTINGS, r);
    EXPECT_EQ(r.dl(), 0xDB) << "bits 2 and 5 hidden";
    EXPECT_EQ(r.dh(), 7);
    EXPECT_EQ(r.ch(), 32);
    EXPECT_EQ(r.di(), 0xFD20);
    // Without a tab width the expand-tabs bit goes.
    r = {};
    r.set_ax(0x0101);
    // DL=02h is the expand-tabs bit and CH=0 the missing tab width. The bit is dropped, which
    // leaves the kept 24h.
    r.set_dx(0x0102);
    r.set_cx(0x0002);
    rig.api(CLIENT_API_CAPTURE_SETTINGS, r);
    EXPECT_EQ(lpt1.settings.flags, 0x24);
    // Hold until: set, query, clear.
    r = {};
    // AH selects the action here as well: 1 sets, 0 queries, 2 clears, with the list index in AL.
    // Bit 5 of the flags, 20h, tells that a hold time applies.
    r.set_ax(0x0101);
    r.set_dx(0x1A2B);
    r.set_cx(0x3C4D);
    rig.api(CLIENT_API_CAPTURE_HOLD_UNTIL, r);
    r = {};
    r.set_ax(0x0001);
    r = rig.api(CLIENT_API_CAPTURE_HOLD_UNTIL, r);
    EXPECT_EQ(r.dx(), 0x1A2B);
    EXPECT_EQ(r.cx(), 0x3C4D);
    EXPECT_EQ(r.bl(), 0x20);
    r = {};
    r.set_ax(0x0201);
    rig.api(CLIENT_API_CAPTURE_HOLD_UNTIL, r);
    EXPECT_EQ(lpt1.settings.flags & 0x20, 0);
    // Fifteen characters without a NUL. The client keeps twelve and terminates them itself.
    mem().write_bytes({Rig::APP, 0x800}, std::span(reinterpret_cast<const uint8_t*>("MY REPORT 12XYZ"), 15));
    r = {};
    r.set_ax(0x0001);
    r.es = Rig::APP;
    r.set_di(0x800);
    rig.api(CLIENT_API_SET_CAPTURE_NAME, r);
    EXPECT_STREQ(lpt1.settings.capture_name, "MY REPORT 12");
    lpt1.job_number = 9;
    r = {};
    r.set_ax(0x0001);
    EXPECT_EQ(rig.api(CLIENT_API_GET_CAPTURE_JOB, r).dl(), 9);
}

TEST_F(Api, SettingsAndVectorsFromStartUp) {
    Rig other;
    // The file has to exist before load(), because the client takes its settings at start-up. The
    // fixture's own rig is already loaded, hence the second one.
    other.drive_c.write("NET.CFG", "DOMAIN=12\r\nBROADCAST TIMEOUT=5\r\nBROADCAST RETRIES=6\r\n"
                                   "ROUTE=0000ABCD-00001B2C3D4E\r\n");
    // Read before the load, since the client then puts its own handler on int 17h and hands out
    // this address as the old one.
    FarPtr int17 = other.pc.machine.vector(0x17);
    ASSERT_EQ(other.load(), 0);
    x86::Regs r = other.api(CLIENT_API_GET_DOMAIN);
    EXPECT_EQ(r.dl(), 12);
    r = other.api(CLIENT_API_GET_BROADCAST_SETTINGS);
    // The time-out comes in DH and the retries in DL.
    EXPECT_EQ(r.dx(), 0x0506);
    r = {};
    r.set_al(0);
    r.es = Rig::APP;
    r.set_di(0x900);
    EXPECT_FALSE(other.api(CLIENT_API_GET_ROUTE, r).carry());
    // Four network bytes and six node bytes, in the order in which they are written in the ROUTE
    // line.
    EXPECT_EQ(other.pc.machine.memory().read_bytes({Rig::APP, 0x900}, 10),
              (std::vector<uint8_t>{0, 0, 0xAB, 0xCD, 0, 0, 0x1B, 0x2C, 0x3D, 0x4E}));
    r.set_al(1);
    EXPECT_EQ(other.api(CLIENT_API_GET_ROUTE, r).ax(), ERROR_NO_ROUTE_ENTRY);
    r = other.api(CLIENT_API_GET_OLD_INT17);
    EXPECT_EQ((FarPtr{r.es, r.bx()}), int17);
    r = {};
    r.set_dl(1);
    EXPECT_EQ(other.api(CLIENT_API_RECONNECT, r).ax(), RESULT_BAD_PASSWORD) << "not attached";
    r.set_dl(0);
    EXPECT_EQ(other.api(CLIENT_API_RECONNECT, r).ax(), RESULT_BAD_PASSWORD);
}

TEST_F(Api, MultiplexInterface) {
    x86::Regs r = mux(0xD800);
    EXPECT_EQ(r.al(), 0xFF);
    EXPECT_EQ(r.dx(), 0x0101);
    EXPECT_EQ(r.bx(), rig.client.data_segment());
    EXPECT_EQ((FarPtr{r.es, r.di()}), rig.client.api_entry());
    EXPECT_EQ(r.si(), rig.client.code_segment());
    EXPECT_EQ(mux(0xB809).ax(), 0x0101);
    r = mux(0x0500);
    EXPECT_EQ(r.al(), 0xFF);
    EXPECT_FALSE(r.carry());
    r = mux(0x0533);
    EXPECT_EQ(mem().read_cstring({r.es, r.di()}, 80),
              "No response from server                 \r\nCheck network cabling or server");
    // The first line is padded to 40 columns; with CR, LF and the 31 characters of the second line
    // that makes 73, so the NUL is at offset 73.
    EXPECT_EQ(mem().read8({r.es, uint16_t(r.di() + 73)}), 0) << "74 bytes with the NUL";
    r = mux(0x0512);
    EXPECT_TRUE(r.carry()) << "no other provider";
    // The unknown error number is left in AX, so a handler further down could still answer it.
    EXPECT_EQ(r.ax(), 0x0512);
    // Unclaimed calls go on unchanged.
    EXPECT_EQ(mux(0x4321).ax(), 0x4321);
    r = mux(0xB800);
    EXPECT_EQ(r.al(), 1);
    EXPECT_EQ(r.bx(), 0x0008);
}

TEST_F(Api, NetworkCheckCountsTheServerBelowTheClient) {
    // A server loaded before the client answers B800h with bit 6.
    Rig other;
    x86::Machine& m = other.pc.machine;
    // Taken before the vector is replaced; otherwise the stub would call itself.
    FarPtr previous = m.vector(0x2F);
    m.bind({0x7300, 0}, [&m, previous](x86::Regs& r) {
        if (r.ax() != 0xB800) return m.call(previous, r);
        // BX is cleared and the older handlers run first; the stub then adds its own bit and count
        // to their answer.
        r.set_bx(0);
        m.call(previous, r);
        r.set_bl(uint8_t(r.bl() | 0x40));
        r.set_al(uint8_t(r.al() + 1));
    });
    m.set_vector(0x2F, {0x7300, 0});
    ASSERT_EQ(other.load(), 0);
    x86::Regs r;
    r.set_ax(0xB800);
    // A stray BX shows that the caller's bits do not survive. What remains is 08h from the client
    // and 40h from the server, and AL counts both programs.
    r.set_bx(0x1234);
    m.interrupt(0x2F, r);
    EXPECT_EQ(r.al(), 2);
    EXPECT_EQ(r.bx(), 0x0048);
}

TEST_F(Api, WindowsBroadcastsAndCriticalSections) {
    std::vector<uint16_t> seen;
    x86::Machine& m = rig.pc.machine;
    // Record what the client passes on, below it.
    rig.pc.machine.bind({0x7400, 0}, [&](x86::Regs& r) { seen.push_back(r.ax()); });
    x86::Memory& memory = mem();
    // Where the client keeps the int 2Fh address it passes calls on to. Replacing that address
    // puts the recorder below the client, so it sees what comes through and not what the caller
    // issued.
    uint32_t saved_at = x86::FarPtr{rig.client.data_segment(), uint16_t(Client::D_GLOBALS + 28)}.real_linear();
    uint32_t dos_2f = memory.read32_phys(saved_at);
    memory.write32_phys(saved_at, FarPtr{0x7400, 0}.to_dword());
    mux(0x1605, 0x0001);  // standard mode: ignored
    EXPECT_FALSE(rig.client.windows_enhanced());
    mux(0x1605, 0x0000);
    EXPECT_TRUE(rig.client.windows_enhanced());
    EXPECT_EQ(seen, (std::vector<uint16_t>{0x1605, 0x1605})) << "always passed on";
    seen.clear();
    rig.api(CLIENT_API_GET_DOMAIN);
    // Under enhanced mode the API call is bracketed by Windows' begin and end critical section
    // calls.
    EXPECT_EQ(seen, (std::vector<uint16_t>{0x1681, 0x1682}));
    mux(0x1606, 0x0000);
    EXPECT_FALSE(rig.client.windows_enhanced());
    // Put back before the test ends, because the recorder refers to local variables that go away
    // with it.
    memory.write32_phys(saved_at, dos_2f);
    (void)m;
}

TEST_F(Api, Int2ACounts) {
    EXPECT_EQ(netint(0x0000).ah(), 0xFF);
    struct Step {
        uint16_t ax;
        uint8_t sections, off;
    };
    // AH=80h raises the section count, 81h lowers it and 82h zeroes it. D850h raises the off
    // count, and while that is non-zero 8001h does not count. One D851h takes it from 2 straight
    // to 0. The last two rows show that 81h stops at 0 instead of wrapping.
    const Step steps[] = {{0x8001, 1, 0}, {0x8002, 2, 0}, {0x8101, 1, 0}, {0xD800, 1, 0}, {0x8200, 0, 0},
                          {0xD850, 0, 1}, {0xD850, 0, 2}, {0x8001, 0, 2}, {0xD851, 0, 0}, {0x8001, 1, 0},
                          {0x8101, 0, 0}, {0x8101, 0, 0}};
    for (const Step& s : steps) {
        netint(s.ax);
        EXPECT_EQ(rig.client.critical_section_count(), s.sections) << std::hex << s.ax;
        EXPECT_EQ(rig.client.redirector_off_count(), s.off) << std::hex << s.ax;
    }
}

} // namespace
