/*
 * Plays Windows sessions against the resident server, from the device's real-mode loading, through
 * the 1605h start broadcast, enhanced mode and its initialisation, to the 1606h end broadcast.
 * What joins the server and the device is a 16-bit count in the server's data segment: the device
 * learns its address from the D856h link call, and both sides change it. While the count is above
 * zero the server holds back its work, so most tests follow that number step by step. A WindowsPc
 * has to enter enhanced mode before a test can complete initialisation or raise an interrupt in a
 * virtual machine.
 */
#include "peernet/server/vxd/vtrlserv.h"
#include "tests/peernet/server/fixture.h"

namespace servertest {
namespace {

using peernet::server::vxd::Vtrlserv;

// BOB's delayed attach is expected to end in RESULT_OK with this value, so it has to match the
// account the rig sets up.
const PasswordValue BOB_PW = {5, 6, 7, 8};
constexpr uint16_t TEXT_SEGMENT = 0x7000;

// Passes every check the device makes. TimerCriticalSection stands right at the limit: 10000 is
// accepted and 9999 is refused.
const char* const GOOD_SETTINGS =
    "[386Enh]\r\nUniqueDOSPSP=TRUE\r\nPSPIncrement=5\r\nReflectDOSInt2A=TRUE\r\nTimerCriticalSection=10000\r\n"
    "OverLappedIO=OFF\r\n";

// The server's PC as Windows starts on it in enhanced mode: the server resident, SYSTEM.INI in a Windows
// folder, the virtual machine manager and SHELL, and VTRLSERV once Windows' loader has let it load.
struct WindowsPc {
    // Members are destroyed in reverse order, so the device goes before the shell and the manager
    // it was built on, and the rig with the machine goes last. Keep this order when adding
    // members.
    ServerRig rig;
    fs::path windows;
    // Null until enter_enhanced_mode(); init_complete() and int2a() dereference it without a
    // check.
    std::unique_ptr<vmm::EnhancedMode> vmm;
    vmm::Shell shell;
    std::unique_ptr<Vtrlserv> device;

    // The server's files must be on the drive before the rig is built. With server false the rig
    // is built but not started, so nothing resident answers the link call. SYSTEM.INI can come
    // last because nothing looks for it before enhanced mode.
    explicit WindowsPc(bool server = true, const std::string& system_ini = GOOD_SETTINGS) {
        rig.files.write(rig.drive);
        fs::create_directories(rig.drive.root / "SHARE");
        fs::create_directories(rig.drive.root / "PUBLIC");
        rig.build();
        if (server) rig.start();
        windows = rig.drive.root / "WINDOWS";
        rig.drive.write_text("WINDOWS/SYSTEM.INI", system_ini);
    }
    x86::Machine& machine() { return rig.pc->machine; }
    // Windows' real-mode loader runs the device's initialisation with its flags in BX.
    x86::Regs real_mode_init(uint16_t loader_flags) {
        x86::Regs r;
        r.set_bx(loader_flags);
        // SI and EDX go in with non-zero patterns, so that finding them zero afterwards proves the
        // initialisation cleared them.
        r.set_si(0x5555);
        r.edx = 0x12345678;
        Vtrlserv::real_mode_init(machine(), TEXT_SEGMENT, r);
        return r;
    }
    // Raises int 2Fh and returns the registers as the handlers left them. The default DX of 0
    // makes 1605h an enhanced-mode start, since bit 0 set means standard mode; the default ES:BX
    // of 0:0 means no earlier start-up record. The link call D856h goes the same way.
    x86::Regs broadcast(uint16_t ax, uint16_t dx = 0, FarPtr es_bx = {}) {
        x86::Regs r;
        r.set_ax(ax);
        r.set_dx(dx);
        r.es = es_bx.seg;
        r.set_bx(es_bx.off);
        machine().interrupt(0x2F, r);
        return r;
    }
    // The Windows folder is set before the device is created and well before INIT_COMPLETE, when
    // the settings are checked. The manager works on the same machine as the server, so both see
    // the same memory.
    void enter_enhanced_mode() {
        vmm = std::make_unique<vmm::EnhancedMode>(machine());
        vmm->set_windows_dir(windows);
        device = std::make_unique<Vtrlserv>(*vmm, shell);
    }
    // True when the device accepts, false when it refuses to stay loaded.
    bool init_complete() { return vmm->system_control(vmm::INIT_COMPLETE, vmm->system_vm()); }
    // Goes through the manager and not straight to the machine, because the device's hook sits
    // there and the call has to belong to a particular virtual machine. The resulting registers
    // are dropped.
    void int2a(uint32_t vm, uint8_t ah) {
        x86::Regs r;
        r.set_ah(ah);
        vmm->v86_interrupt(vm, 0x2A, r);
    }
    uint16_t count() const { return rig.server->critical_section_count(); }
};

// AX 0 lets the device load and 8001h aborts it with a message on the DOS console.
TEST(VtrlservRealMode, LoadsOnlyBesideAResidentServerAndOnce) {
    struct Case {
        const char* what;
        bool server;
        uint16_t loader_flags;
        uint16_t ax;
        std::string printed;
    };
    const std::string second = "VTRLSERV.386 already loaded.  Second copy of VTRLISERV.386 ABORTED.\r\n\r\n";
    const std::string no_server = "VTRLSERV.386 load ABORTED (SERVER.EXE not loaded)\r\n\r\n";
    // Bits 0 and 1 of the loader flags each mean a second copy; 0004h has neither and loads. The
    // last case has both reasons to abort and shows that the duplicate check comes before the
    // search for the server.
    const Case cases[] = {
        {"first copy with the server", true, 0x0000, 0x0000, ""},
        {"loader flag bit 0", true, 0x0001, 0x8001, second},
        {"loader flag bit 1", true, 0x0002, 0x8001, second},
        {"other loader flags", true, 0x0004, 0x0000, ""},
        {"no server", false, 0x0000, 0x8001, no_server},
        {"no server, second copy", false, 0x0003, 0x8001, second},
    };
    for (const Case& c : cases) {
        WindowsPc w(c.server);
        // The console already holds what the server's start printed, so only text after this
        // length belongs to the loader.
        size_t before = w.rig.pc->dos.console().size();
        x86::Regs r = w.real_mode_init(c.loader_flags);
        EXPECT_EQ(r.ax(), c.ax) << c.what;
        EXPECT_EQ(w.rig.pc->dos.console().substr(before), c.printed) << c.what;
        // Register results are checked just for a successful load. The case with flags 0004h
        // starts with BX at 4, so its zero is a real change.
        if (c.ax == 0) {
            EXPECT_EQ(r.bx(), 0) << c.what;
            EXPECT_EQ(r.si(), 0) << c.what;
            EXPECT_EQ(r.edx, 0u) << c.what;
        }
    }
}

// Follows the server's own int 2Fh handler without any device: the link answer, a standard-mode
// start, an enhanced-mode start and two ends.
TEST(VtrlservServer, WindowsStartAndEndOnTheServersMultiplexInterrupt) {
    WindowsPc w;
    x86::Memory& mem = w.machine().memory();
    uint16_t ds = w.rig.server->data_segment();
    // VTRLSERV's link: the Windows flag and the count, in the server's data segment.
    x86::Regs link = w.broadcast(0xD856);
    // AX 1 says the server is there. DS:BX then leads to the flag byte and ES:CX to the count
    // word.
    EXPECT_EQ(link.ax(), 1);
    EXPECT_EQ(link.ds, ds);
    EXPECT_EQ(link.es, ds);
    FarPtr flag{link.ds, link.bx()}, count{link.es, link.cx()};
    EXPECT_EQ(mem.read8(flag), 0);
    // A known 0 makes the single increment at the start visible, and it is also the value that the
    // end must bring back.
    mem.write16(count, 0);

    // Standard mode: passed on, nothing changes.
    x86::Regs standard = w.broadcast(0x1605, 0x0001, {0x1111, 0x2222});
    // ES:BX unchanged means that no start-up record was put into the chain.
    EXPECT_EQ(standard.es, 0x1111);
    EXPECT_EQ(standard.bx(), 0x2222);
    EXPECT_EQ(mem.read8(flag), 0);
    EXPECT_EQ(w.count(), 0);

    // Enhanced mode: a start-up record that names the server's own program file, linked to the one before.
    x86::Regs start = w.broadcast(0x1605, 0x0000, {0x1111, 0x2222});
    FarPtr record{start.es, start.bx()};
    EXPECT_EQ(record.seg, ds);
    EXPECT_EQ(mem.read8(record), 3);
    EXPECT_EQ(mem.read8(record + 1), 0);
    // The record keeps the pointer that came in, 1111:2222, so records added by earlier handlers
    // stay reachable for Windows.
    EXPECT_EQ(mem.read32(record + 2), (FarPtr{0x1111, 0x2222}.to_dword()));
    FarPtr file = FarPtr::from_dword(mem.read32(record + 6));
    EXPECT_EQ(file, (FarPtr{ds, 0x5A0}));
    std::string path = mem.read_cstring(file, 64);
    // The last ten characters are the file name itself; the folder before it is left open.
    EXPECT_EQ(path.substr(path.size() - 10), "SERVER.EXE");
    EXPECT_EQ(mem.read32(record + 10), 0u);
    EXPECT_EQ(mem.read32(record + 14), 0u);
    EXPECT_EQ(mem.read8(flag), 1);
    EXPECT_EQ(w.count(), 1);

    // Windows ends: the count the server had before, the flag cleared, DOS's critical sections enabled again.
    FarPtr sda = w.rig.pc->dos.sda();
    // The list of patch sites lies at a different offset in the DOS data segment for version 3 and
    // for later versions.
    uint16_t list = w.rig.pc->dos.major_version() <= 3 ? 0x02C3 : 0x0315;
    std::vector<FarPtr> sites;
    // Each entry is a 16-bit offset in the SDA's segment and a zero word ends the list. The loop
    // declares site in its condition, so it stops at that zero without storing it.
    for (uint16_t i = 0; uint16_t site = mem.read16({sda.seg, uint16_t(list + 2 * i)}); ++i) sites.push_back({sda.seg, site});
    ASSERT_FALSE(sites.empty());
    // Every site starts from a value other than 50h, so a 50h found later must have been written
    // by the end broadcast.
    for (FarPtr s : sites) mem.write8(s, 0xC3);
    // With 7 here a mere decrement would leave 6. The expected 0 shows that the end restores the
    // value saved at the start.
    mem.write16(count, 7);
    w.broadcast(0x1606);
    EXPECT_EQ(w.count(), 0);
    EXPECT_EQ(mem.read8(flag), 0);
    for (FarPtr s : sites) EXPECT_EQ(mem.read8(s), 0x50);
    // A second end changes no count.
    mem.write16(count, 2);
    // The flag is already clear, so the saved value is not applied again: the count stays 2 and
    // does not fall back to 0.
    w.broadcast(0x1606);
    EXPECT_EQ(w.count(), 2);
}

// Runs the complete order of a session, real-mode load, start broadcast, enhanced mode and
// INIT_COMPLETE, before any virtual machine is created.
TEST(VtrlservSession, TheCountAcrossAWholeWindowsSession) {
    WindowsPc w;
    ASSERT_EQ(w.real_mode_init(0).ax(), 0);
    w.broadcast(0x1605);
    w.enter_enhanced_mode();
    // Taken before initialisation, since the link call made inside it returns values in AX and the
    // segment registers of this same client.
    x86::Regs before = w.vmm->client_regs(w.vmm->system_vm());
    ASSERT_TRUE(w.init_complete());
    EXPECT_EQ(w.device->state().link_answer, 1);
    // The device keeps a linear address: segment times 16 plus offset 0E2h. A data segment of
    // 1234h, for example, would give 12422h.
    EXPECT_EQ(w.device->state().count_address, uint32_t(w.rig.server->data_segment()) * 16 + 0x0E2);
    x86::Regs after = w.vmm->client_regs(w.vmm->system_vm());
    EXPECT_EQ(after.eax, before.eax);  // the client state is restored after the nested call
    EXPECT_EQ(after.es, before.es);
    EXPECT_TRUE(w.shell.messages().empty());
    EXPECT_TRUE(w.vmm->fatal_errors().empty());

    uint32_t sys = w.vmm->system_vm(), a = w.vmm->create_vm(), b = w.vmm->create_vm();
    struct Step {
        const char* what;
        std::function<void()> act;
        uint16_t count;
    };
    // The steps share one session and each count builds on the one before, so they can't be
    // reordered or run alone. The start leaves 1, which the first idle call takes back; from then
    // on 80h adds one, 81h takes one off and 82h clears. Termination adds one to the 1 that VM A
    // still holds, giving 2, and the end broadcast restores 0.
    const Step steps[] = {
        {"Windows started", [] {}, 1},
        {"int 2Ah before the first idle call changes nothing", [&] { w.int2a(a, 0x80); }, 1},
        {"the first idle call takes back the server's one", [&] { w.vmm->system_idle(); }, 0},
        {"later idle calls do nothing", [&] { w.vmm->system_idle(); }, 0},
        {"VM A enters", [&] { w.int2a(a, 0x80); }, 1},
        {"VM B enters", [&] { w.int2a(b, 0x80); }, 2},
        {"VM A leaves", [&] { w.int2a(a, 0x81); }, 1},
        {"VM B ends all", [&] { w.int2a(b, 0x82); }, 0},
        {"an unbalanced leave stays at 0", [&] { w.int2a(a, 0x81); }, 0},
        {"the system VM: the device counts, the server's own hook leaves it", [&] { w.int2a(sys, 0x80); }, 1},
        {"the system VM leaves", [&] { w.int2a(sys, 0x81); }, 0},
        {"other functions pass", [&] { w.int2a(b, 0x84); }, 0},
        {"VM A enters and stays", [&] { w.int2a(a, 0x80); }, 1},
        {"Sys_VM_Terminate", [&] { w.vmm->system_control(vmm::SYS_VM_TERMINATE, sys); }, 2},
        {"no tracking after it", [&] { w.int2a(b, 0x82); }, 2},
        {"Windows ends: the count before Windows", [&] { w.broadcast(0x1606); }, 0},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(w.count(), s.count) << s.what;
    }
    // While Windows ran, every receive and scheduler run was a Windows critical section; none after its end.
    w.rig.clock->advance_ms(500);
    // A copy of the list, so the iterators used below all belong to one container.
    auto calls = w.vmm->calls();
    // Equal numbers of 1681h and 1682h mean that no critical section was left open.
    auto begun = std::count(calls.begin(), calls.end(), 0x1681), ended = std::count(calls.begin(), calls.end(), 0x1682);
    EXPECT_GT(begun, 0);
    EXPECT_EQ(begun, ended);
    // Counting starts at the end broadcast. The 500 ms that passed after it gave the server time
    // to run, so a 1681h made too late would show here.
    auto end = std::find(calls.begin(), calls.end(), 0x1606);
    EXPECT_EQ(std::count(end, calls.end(), 0x1681), 0);
    // The device passes every int 2Ah on.
    x86::Regs r;
    r.set_ah(0x80);
    w.vmm->v86_interrupt(a, 0x2A, r);
    EXPECT_TRUE(r.carry());
    // Debug_Query and other messages: nothing done, carry clear.
    EXPECT_TRUE(w.vmm->system_control(vmm::DEBUG_QUERY, sys));
    EXPECT_TRUE(w.vmm->system_control(vmm::DEVICE_INIT, sys));
}

// Covers a Windows that ends before it was ever idle. The start's 1 has not been taken back, so
// termination raises the count to 2, and only the end broadcast can release the server.
TEST(VtrlservSession, TerminationBeforeTheFirstIdleCallLeavesTheServerWorking) {
    WindowsPc w;
    w.broadcast(0x1605);
    w.enter_enhanced_mode();
    ASSERT_TRUE(w.init_complete());
    w.vmm->system_control(vmm::SYS_VM_TERMINATE, w.vmm->system_vm());
    EXPECT_EQ(w.count(), 2);
    auto bob = w.rig.peer(2);
    EXPECT_EQ(bob->attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), 0xEEEE);  // no answer while the count holds
    w.broadcast(0x1606);
    EXPECT_EQ(w.count(), 0);
    // No second attach is made: the request sent while the count was 2 is answered once the count
    // is back to 0.
    std::optional<Reply> late = bob->wait(500);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->header.result, RESULT_OK);
}

// A refused setting has to produce both a message box and a fatal exit with its own text; an
// accepted set produces neither.
TEST(VtrlservInit, TheSettingsItChecks) {
    struct Case {
        const char* what;
        std::string key, value;  // value "-": the key is missing
        bool passes;
    };
    // Each case changes one key of a good set. PSPIncrement may be missing but not 0, while the
    // other four must be present. OverLappedIO has to be off, and "no" counts as off.
    const Case cases[] = {
        {"all set", "", "", true},
        {"UniqueDOSPSP missing", "UniqueDOSPSP", "-", false},
        {"UniqueDOSPSP FALSE", "UniqueDOSPSP", "FALSE", false},
        {"PSPIncrement missing", "PSPIncrement", "-", true},
        {"PSPIncrement 0", "PSPIncrement", "0", false},
        {"PSPIncrement 2", "PSPIncrement", "2", true},
        {"ReflectDOSInt2A missing", "ReflectDOSInt2A", "-", false},
        {"ReflectDOSInt2A off", "ReflectDOSInt2A", "off", false},
        {"TimerCriticalSection missing", "TimerCriticalSection", "-", false},
        {"TimerCriticalSection 9999", "TimerCriticalSection", "9999", false},
        {"TimerCriticalSection 10000", "TimerCriticalSection", "10000", true},
        {"TimerCriticalSection 20000", "TimerCriticalSection", "20000", true},
        {"OverLappedIO missing", "OverLappedIO", "-", false},
        {"OverLappedIO TRUE", "OverLappedIO", "TRUE", false},
        {"OverLappedIO no", "OverLappedIO", "no", true},
    };
    // Compared character by character, including the line ends, which are LF CR here and not the
    // CR LF of the INI file.
    const std::string box =
        "Trellnet needs the following parameters set in the [386Enh] Section of your SYSTEM.INI file:\n\r\n\r"
        "->                 TimerCriticalSection   = 10000\n\r->                 ReflectDOSInt2A        = TRUE\n\r"
        "->                 UniqueDOSPSP           = TRUE\n\r->                 PSPIncrement           = 5\n\r"
        "->                 OverLappedIO           = OFF\n\r\n\r"
        "Without proper settings, system corruption may result.  Please reconfigure these parameters and restart "
        "Windows.\n\r";
    const std::string exit_text =
        "Please reconfigure the [386Enh] section of your SYSTEM.INI file.\n\rThen restart Windows.\n\r\n\r[386Enh]\n\r"
        "TimerCriticalSection=10000\n\rReflectDOSInt2A=TRUE\n\rUniqueDOSPSP=TRUE\n\rPSPIncrement=5\n\rOverLappedIO=OFF\n\r";
    for (const Case& c : cases) {
        // A map writes its keys in alphabetical order, which differs from GOOD_SETTINGS, so the
        // checks can't depend on the order of the lines.
        std::map<std::string, std::string> keys = {{"UniqueDOSPSP", "TRUE"},           {"PSPIncrement", "5"},
                                                   {"ReflectDOSInt2A", "TRUE"},        {"TimerCriticalSection", "10000"},
                                                   {"OverLappedIO", "OFF"}};
        if (!c.key.empty()) {
            // A dash removes the line altogether, which is a different case from a key with a bad
            // value.
            if (c.value == "-") keys.erase(c.key);
            else keys[c.key] = c.value;
        }
        std::string ini = "[386Enh]\r\n";
        for (const auto& [k, v] : keys) ini += k + "=" + v + "\r\n";
        WindowsPc w(true, ini);
        w.broadcast(0x1605);
        w.enter_enhanced_mode();
        EXPECT_EQ(w.init_complete(), c.passes) << c.what;
        if (c.passes) {
            EXPECT_TRUE(w.shell.messages().empty()) << c.what;
            EXPECT_TRUE(w.vmm->fatal_errors().empty()) << c.what;
            continue;
        }
        // Asserted, not just expected, because the next line takes the first element.
        ASSERT_EQ(w.shell.messages().size(), 1u) << c.what;
        const vmm::Shell::Message& m = w.shell.messages()[0];
        EXPECT_EQ(m.flags, 0x30u) << c.what;
        EXPECT_EQ(m.caption, std::optional<std::string>("Trellnet [386Enh] Configuration Error")) << c.what;
        EXPECT_EQ(m.text, box) << c.what;
        ASSERT_EQ(w.vmm->fatal_errors().size(), 1u) << c.what;
        EXPECT_EQ(w.vmm->fatal_errors()[0], std::optional<std::string>(exit_text)) << c.what;
    }
}

// Tells quiet refusals from fatal ones. A missing server or a failed int 2Ah hook only makes
// initialisation fail; a refused idle callback also ends Windows, with no text of its own.
TEST(VtrlservInit, FailuresOfTheLinkAndOfTheServices) {
    struct Case {
        const char* what;
        bool server;
        // Runs between entering enhanced mode and INIT_COMPLETE: the manager whose switches it
        // sets doesn't exist earlier, and later the device has already used the services.
        std::function<void(WindowsPc&)> arrange;
        bool fatal;
    };
    const Case cases[] = {
        {"no server answers the link", false, [](WindowsPc&) {}, false},
        {"int 2Ah cannot be hooked", true, [](WindowsPc& w) { w.vmm->fail_hook_v86_int = true; }, false},
        {"no idle callback", true, [](WindowsPc& w) { w.vmm->fail_call_when_idle = true; }, true},
    };
    for (const Case& c : cases) {
        WindowsPc w(c.server);
        w.enter_enhanced_mode();
        c.arrange(w);
        EXPECT_FALSE(w.init_complete()) << c.what;
        EXPECT_TRUE(w.shell.messages().empty()) << c.what;
        ASSERT_EQ(w.vmm->fatal_errors().size(), c.fatal ? 1u : 0u) << c.what;
        if (c.fatal) {
            // An empty optional means a fatal exit without a message, unlike the settings errors,
            // which carry one.
            EXPECT_EQ(w.vmm->fatal_errors()[0], std::nullopt) << c.what;
        }
    }
}

} // namespace
} // namespace servertest
