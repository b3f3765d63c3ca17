/*
 * Loads and unloads CLIENT.EXE on a simulated DOS PC and checks what each run leaves behind: exit
 * code, console text, interrupt vectors, memory blocks and open IPX sockets. Tests first arrange
 * the machine (DOS version, LASTDRIVE, socket table) and then run the program, because the load
 * acts on what it finds at that moment. Refused loads and completed unloads are judged against a
 * snapshot of the interrupt table taken beforehand. Second loads and most unloads run through a
 * separate Client object on the same DOS, so they have to find the resident copy through the
 * machine and not through C++ state.
 */
#include "rig.h"

#include <gtest/gtest.h>

namespace {

using namespace rig;
using peernet::client::Client;

// Used in two ways: the refusal table searches for it inside the console text, and the request
// socket test compares it whole, directly after the banner. It therefore has to keep the leading
// bell and line break.
const std::string SR23 =
    "\x07\r\nStatus Report 23:    CLIENT.EXE was not loaded because an IPX\r\n"
    "                     socket could not be opened.  Please configure\r\n"
    "                     IPX with more sockets before loading CLIENT.EXE.";
const std::string BANNER = "Trellnet Client - Version 1.1\r\n";

// Copies all 256 interrupt vectors by value, so that a snapshot taken before a run can be compared
// with one taken after it. The counter is wider than a byte because a uint8_t would wrap to 0 and
// never reach 256.
std::vector<FarPtr> vectors(x86::Machine& m) {
    std::vector<FarPtr> v;
    for (unsigned i = 0; i < 256; ++i) v.push_back(m.vector(uint8_t(i)));
    return v;
}

TEST(ClientLoad, LoadsStaysResidentAndHooksItsVectors) {
    Rig rig;
    rig.pc.dos.set_lastdrive('Z');
    FarPtr int09 = rig.pc.machine.vector(0x09);
    EXPECT_EQ(rig.load(), 0);
    EXPECT_EQ(rig.console(), BANNER + "\r\nCLIENT.EXE was loaded successfully.\r\n");
    EXPECT_TRUE(rig.pc.dos.last_stayed_resident());
    EXPECT_TRUE(rig.client.resident());
    // Compares segments only: each of these vectors has to point somewhere into the client's code.
    // Int 09h is checked separately below against its value from before the load, since the client
    // must leave it alone.
    for (uint8_t v : {0x10, 0x13, 0x17, 0x28, 0x2A, 0x2F}) EXPECT_EQ(rig.pc.machine.vector(v).seg, rig.client.code_segment()) << int(v);
    EXPECT_EQ(rig.pc.machine.vector(0x09), int09);
    EXPECT_TRUE(rig.client_ipx->socket_open(SOCKET_CLIENT_MESSAGE));
    EXPECT_TRUE(rig.client_ipx->socket_open(rig.client.request_socket()));
    EXPECT_EQ(rig.client.drive_entries().size(), 29u);
    EXPECT_EQ(rig.client.slots().size(), 16u);
    EXPECT_EQ(rig.client.last_drive(), 'Z');
    EXPECT_EQ(rig.client.retry_count(), 20);
    EXPECT_EQ(rig.client.max_data_offered(), ipx::MAX_PACKET - 64);
    // The unary plus hands gtest a plain integer instead of the field itself. FFFFh in a slot is
    // also the connection id an attach request carries before the server has assigned one.
    for (const auto& s : rig.client.slots()) EXPECT_EQ(+s.connection_id, 0xFFFF);
    // The environment went back to DOS; the resident block keeps code, data, tables and the redirector's
    // request area and bounce buffer.
    const auto& blocks = rig.pc.dos.memory_blocks();
    // An assertion that stops the test, because the lines below dereference the first block.
    ASSERT_EQ(blocks.size(), 1u);
    uint16_t psp = blocks.begin()->first;
    // The program segment prefix takes 100h bytes, which is 10h paragraphs, so the code starts
    // that far above it.
    EXPECT_EQ(rig.client.code_segment(), psp + 0x10);
    uint32_t resident_bytes = uint32_t(blocks.begin()->second.paragraphs) * 16;
    constexpr uint32_t extra = peernet::client::Client::SCRATCH_BYTES + peernet::client::Client::BOUNCE_BYTES;
    // The expected size is summed from the start of the block: everything up to the data segment,
    // 600h bytes of it, 14 bytes for each of the 29 drive entries, 44 for each of the 16 slots,
    // and the two buffers. The tables come to 406 and 704 bytes. The pair of bounds allows less
    // than one paragraph above the sum, which is just the rounding to whole paragraphs, so a
    // change in either table's entry size has to be followed here.
    EXPECT_GE(resident_bytes, uint32_t(rig.client.data_segment() - psp) * 16 + 0x600 + 29 * 14 + 16 * 44 + extra);
    EXPECT_LT(resident_bytes, uint32_t(rig.client.data_segment() - psp) * 16 + 0x600 + 29 * 14 + 16 * 44 + extra + 16);
    // Its handles 0 to 4 were closed.
    for (uint16_t h = 0; h < 5; ++h) EXPECT_EQ(rig.pc.machine.memory().read8({psp, uint16_t(0x18 + h)}), 0xFF);
    // A second load is refused.
    rig.pc.bios.clear_teletype();
    Client second(rig.pc.dos);
    EXPECT_EQ(rig.pc.dos.run("CLIENT.EXE", [&](dos::Process& p) { return second.main(p); }), 1);
    EXPECT_EQ(rig.console(), BANNER + "\x07\r\nStatus Report 13:    CLIENT.EXE is already in memory; it\r\n"
                                      "                     was not loaded again.");
}

TEST(ClientLoad, TableSizesFollowLastdrive) {
    struct Case {
        char lastdrive;
        size_t drives, slots;
    };
    // From E upwards the drive count is the letter's position plus 3: E is 5 and gives 8, M is 13
    // and gives 16, Z is 26 and gives 29. A would give 4 by that rule, but 6 are expected.
    const Case cases[] = {{'Z', 29, 16}, {'A', 6, 8}, {'E', 8, 8}, {'M', 16, 14}};
    for (const Case& c : cases) {
        Rig rig;
        rig.pc.dos.set_lastdrive(c.lastdrive);
        ASSERT_EQ(rig.load(), 0);
        EXPECT_EQ(rig.client.drive_entries().size(), c.drives) << c.lastdrive;
        EXPECT_EQ(rig.client.slots().size(), c.slots) << c.lastdrive;
    }
}

TEST(ClientLoad, RefusalsPrintTheirReportAndExitCode) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        int exit_code;
        std::string report;
    };
    // The report column is matched as a substring, so one row per message spells out the full text
    // and the others need only its number. The exit code separates the causes: 2 for the DOS
    // version, 7 for a socket that could not be opened.
    const Case cases[] = {
        {"DOS 3.05", [](Rig& r) { r.pc.dos.set_version(3, 5); }, 2,
         "\x07\r\nStatus Report 14:    CLIENT.EXE was not loaded because DOS\r\n"
         "                     version 3.0 (or above) was not in memory."},
        {"DOS 3.00", [](Rig& r) { r.pc.dos.set_version(3, 0); }, 2, "Status Report 14"},
        {"DOS 2.11", [](Rig& r) { r.pc.dos.set_version(2, 11); }, 2, "Status Report 14"},
        {"no socket at all", [](Rig& r) { r.client_ipx->config().socket_table = 0; }, 7, SR23},
    };
    for (const Case& c : cases) {
        Rig rig;
        c.arrange(rig);
        // Taken after the arrangement and before the load, so that any difference found later
        // comes from the refused load alone.
        auto before = vectors(rig.pc.machine);
        EXPECT_EQ(rig.load(), c.exit_code) << c.what;
        EXPECT_FALSE(rig.pc.dos.last_stayed_resident()) << c.what;
        EXPECT_NE(rig.console().find(c.report), std::string::npos) << c.what << ": " << rig.console();
        EXPECT_EQ(rig.console().substr(0, BANNER.size()), BANNER);
        EXPECT_TRUE(vectors(rig.pc.machine) == before) << c.what << ": no vector changed";
        EXPECT_TRUE(rig.pc.dos.memory_blocks().empty()) << c.what;
    }
}

TEST(ClientLoad, DosVersionsFromThreeTenAreAcceptedAndChooseTheirColumn) {
    struct Case {
        uint8_t major, minor;
    };
    // The minor number is the decimal part as DOS counts it: 3.10 is minor 10, whereas the refused
    // 3.05 is minor 5. Together with the refusal table this pins the limit between 3.05 and 3.10.
    for (Case c : {Case{3, 10}, Case{3, 30}, Case{4, 0}, Case{6, 22}}) {
        Rig rig;
        rig.pc.dos.set_version(c.major, c.minor);
        EXPECT_EQ(rig.load(), 0) << int(c.major) << "." << int(c.minor);
        EXPECT_EQ(rig.client.dos_major(), c.major);
    }
}

TEST(ClientLoad, WithoutIpxItRefusesFirst) {
    auto clock = std::make_shared<x86::Clock>();
    // A bare PC is built here instead of a Rig, because the Rig brings IPX with it and this test
    // needs a machine without it.
    pc::DosPc pc(clock);
    Client client(pc.dos);
    EXPECT_EQ(pc.dos.run("CLIENT.EXE", [&](dos::Process& p) { return client.main(p); }), 3);
    EXPECT_EQ(pc.bios.teletype(), BANNER + "\x07\r\nStatus Report 15:    CLIENT.EXE was not loaded because the\r\n"
                                           "                     appropriate IPX file had not been executed.\r\n"
                                           "                     Load IPX before loading CLIENT.EXE.");
    // Unloading without IPX is refused the same way: the IPX test comes first.
    EXPECT_EQ(pc.dos.run("CLIENT.EXE", "U", [&](dos::Process& p) { return client.main(p); }), 3);
}

TEST(ClientLoad, RequestSocketFailureUndoesEverything) {
    Rig rig(ipx::Ipx::Config{1, ipx::MAX_PACKET, 20});  // room for the message socket only
    // The load gets as far as opening the message socket and fails on the next one, so this test
    // covers the undo path. The refusal with an empty socket table stops one step earlier.
    auto before = vectors(rig.pc.machine);
    EXPECT_EQ(rig.load(), 7);
    EXPECT_EQ(rig.console(), BANNER + SR23);
    EXPECT_TRUE(vectors(rig.pc.machine) == before);
    EXPECT_FALSE(rig.client_ipx->socket_open(SOCKET_CLIENT_MESSAGE));
    // The capture event was cancelled: nothing runs in the client any more.
    auto ecb = rig.pc.machine.memory().read<ipx::Ecb>({rig.client.data_segment(), Client::D_CAPTURE_ECB});
    EXPECT_EQ(ecb.in_use, 0);
    EXPECT_EQ(ecb.completion, ipx::COMPLETE_CANCELLED);
}

TEST(ClientUnload, RefusedWhenAbsentOfAnotherVersionOrNoLongerOwningItsVectors) {
    {
        Rig rig;
        EXPECT_EQ(rig.load("U"), 8);
        EXPECT_NE(rig.console().find("Status Report 43:    CLIENT.EXE was not unloaded because it is not\r\n"
                                     "                     currently loaded."),
                  std::string::npos);
    }
    {
        // Another program answers the client's multiplex number with another version.
        Rig rig;
        FarPtr previous = rig.pc.machine.vector(0x2F);
        rig.pc.machine.bind({0x7000, 0}, [&](x86::Regs& r) {
            if (r.ax() != 0xD800) return rig.pc.machine.call(previous, r);
            r.set_al(0xFF);
            r.set_dx(0x0102);
        });
        rig.pc.machine.set_vector(0x2F, {0x7000, 0});
        EXPECT_EQ(rig.load("u"), 9);
        EXPECT_NE(rig.console().find("Status Report 44:"), std::string::npos);
    }
    {
        Rig rig;
        ASSERT_EQ(rig.load(), 0);
        FarPtr mine = rig.pc.machine.vector(0x28);
        rig.pc.machine.bind({0x7000, 0}, [](x86::Regs&) {});
        // With int 28h pointing elsewhere, putting the old vector back would cut the later program
        // out of the chain. The unload has to notice this before it undoes anything, which the
        // checks after the refusal confirm.
        rig.pc.machine.set_vector(0x28, {0x7000, 0});
        Client again(rig.pc.dos);
        rig.pc.bios.clear_teletype();
        EXPECT_EQ(rig.pc.dos.run("CLIENT.EXE", "U", [&](dos::Process& p) { return again.main(p); }), 11);
        EXPECT_EQ(rig.console(), BANNER + "\x07\r\nStatus Report 45:    CLIENT.EXE was not unloaded because another program\r\n"
                                          "                     was loaded after it.  You must unload this other\r\n"
                                          "                     program first before unloading CLIENT.EXE.");
        // Still resident and working.
        EXPECT_EQ(rig.api(0).ax(), 0);
        EXPECT_EQ(rig.pc.machine.vector(0x2F).seg, rig.client.code_segment());
        rig.pc.machine.set_vector(0x28, mine);
    }
}

TEST(ClientUnload, RestoresEverythingAndFreesItsMemory) {
    for (bool int17_back : {false, true}) {
        Rig rig;
        auto before = vectors(rig.pc.machine);
        ASSERT_EQ(rig.load(), 0);
        // One live connection is needed so that the unload has something to detach; the server
        // must then see exactly one detach request.
        ASSERT_FALSE(rig.attach(rig.block()).carry());
        // Putting int 17h back to what it was before the client is accepted.
        if (int17_back) rig.pc.machine.set_vector(0x17, before[0x17]);
        Client again(rig.pc.dos);
        rig.pc.bios.clear_teletype();
        // The command tail has a leading space here, while other tests pass it without one or in
        // lower case; the option is recognised in each form.
        EXPECT_EQ(rig.pc.dos.run("CLIENT.EXE", " U", [&](dos::Process& p) { return again.main(p); }), 0);
        EXPECT_EQ(rig.console(), BANNER + "\r\nStatus Report 46:    CLIENT.EXE was unloaded from memory.");
        EXPECT_TRUE(vectors(rig.pc.machine) == before);
        EXPECT_TRUE(rig.pc.dos.memory_blocks().empty());
        EXPECT_FALSE(rig.client_ipx->socket_open(SOCKET_CLIENT_MESSAGE));
        EXPECT_FALSE(rig.client_ipx->socket_open(rig.client.request_socket()));
        EXPECT_EQ(rig.server.of_code(REQ_DETACH).size(), 1u) << "connections were detached";
        EXPECT_FALSE(rig.pc.dos.machine_name());
        // Nothing answers the multiplex number any more.
        x86::Regs r;
        r.set_ax(0xD800);
        rig.pc.machine.interrupt(0x2F, r);
        EXPECT_NE(r.al(), 0xFF);
    }
}

} // namespace
