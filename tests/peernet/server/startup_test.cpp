/*
 * Runs the server's start-up and unload code on a simulated PC and compares the console text, the
 * resident state and the server's tables with what is expected. Expected output is put together
 * from BANNER, the status reports in the order they are printed, and LOADED when the server comes
 * up. Most tests change the rig's files before start; those that need a change to DOS, IPX or an
 * interrupt vector call build first, make the change and then start. Unload is tested through
 * run_again, which runs the program a second time beside the resident one, or by starting with the
 * U argument when no server is loaded.
 */
#include "fixture.h"

namespace servertest {
namespace {

const std::string BANNER = "Trellnet Server - Version 1.1\r\n";
const std::string LOADED = "\r\nSERVER.EXE was loaded successfully.\r\n";

// The plain case that the other tests vary: no report is printed, and the program stays resident
// and operational.
TEST(ServerStartUp, LoadsAndStaysResident) {
    ServerRig rig;
    std::string out = rig.start();
    EXPECT_EQ(out, BANNER + LOADED);
    EXPECT_TRUE(rig.pc->dos.last_stayed_resident());
    EXPECT_TRUE(rig.server->resident());
    EXPECT_FALSE(rig.server->down());
    // The multiplex answer: present, the version, operational, the data segment.
    x86::Regs r;
    // Only AX is set; the answer comes back in AL, DX, CL and BX of the same registers.
    r.set_ax(MUX_SERVER);
    rig.pc->machine.interrupt(0x2F, r);
    EXPECT_EQ(r.al(), 0xFF);
    EXPECT_EQ(r.dx(), SERVER_VERSION);
    EXPECT_EQ(r.cl(), 1);
    EXPECT_EQ(r.bx(), rig.server->data_segment());
    // The resource table: the control directory first, then the file's records with their lock flags cleared.
    EXPECT_EQ(rig.server->resources_loaded(), 3u);
    // Entry 0 belongs to the control directory, so records from the resource file start at entry
    // 1. The count of 3 above is therefore two file records and this one.
    SharedResource control = rig.server->resource(0);
    EXPECT_EQ(uint16_t(control.id), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(control.name), "TRLCTL");
    EXPECT_STREQ(reinterpret_cast<const char*>(control.local_path), "C:\\TRELNT\\TRLCTL");
    EXPECT_EQ(uint16_t(rig.server->resource(1).id), 0x0101);
    EXPECT_EQ(rig.server->resource(1).lock_flag, 0);
    EXPECT_EQ(rig.server->resource(2).access_count, 1);
    // Three buffers listen, one stays free.
    unsigned listening = 0;
    // Each comparison adds 0 or 1, so the sum is the number of buffers in the listening state.
    for (unsigned i = 0; i < rig.files.config.receive_buffers; ++i) listening += rig.server->buffer_state(i) == BUFFER_LISTENING;
    EXPECT_EQ(listening, 3u);
}

// Each offset is checked against the end of the table before it, so a changed record size or count
// shows up at the first table it moves. Offsets are relative to the server's data segment.
TEST(ServerStartUp, TablesFollowOneAnotherInTheirOrder) {
    ServerRig rig;
    rig.start();
    const Server::Layout& l = rig.server->layout();
    const ServerConfig& c = rig.server->config();
    const dos::Layout& d = rig.pc->dos.layout();
    // The tables start right above the stack, whose last byte is the one at 7FFh checked at the
    // end.
    EXPECT_EQ(l.sda_copy, 0x800);
    EXPECT_EQ(l.sda_save, l.sda_copy + d.sda_always_size + 6);
    EXPECT_EQ(l.resources, l.sda_save + d.sda_in_dos_size + 8);
    // A resource record takes 109 bytes, and one more than the configured number is reserved
    // because the control directory has an entry too.
    EXPECT_EQ(l.printers, l.resources + 109 * (c.resources + 1));
    EXPECT_EQ(l.handle_table, l.printers);  // no printers configured
    EXPECT_EQ(l.handle_count, 30);          // one byte per system file table entry
    EXPECT_EQ(l.slot_owners, l.handle_table + 30);
    EXPECT_EQ(l.slot_psps, l.slot_owners + 2 * c.process_slots);
    // Slots are addressed as segments of their own, so their offset must be a multiple of 16. The
    // rounding may leave a gap after slot_psps, which is why the next check is not an equality. A
    // slot of 96 bytes is six paragraphs, so the following slots stay aligned.
    EXPECT_EQ(l.slots % 16, 0);
    EXPECT_GE(l.slots, l.slot_psps + 2 * c.process_slots);
    EXPECT_EQ(l.connections, l.slots + 96 * c.process_slots);
    // The spare record sits directly behind the last connection and has the same 80 bytes, so it
    // can be reached by index like the others.
    EXPECT_EQ(l.spare, l.connections + 80 * c.connections);
    EXPECT_EQ(l.request_buffers, l.spare + 80);
    EXPECT_EQ(l.io_headers, l.request_buffers + l.buffer_size * c.receive_buffers);
    EXPECT_EQ(l.io_data % 16, 0);
    EXPECT_EQ(l.lookup_reply, l.io_data + c.io_buffers * c.io_size);
    // The lookup reply has 22h fixed bytes and 12h for each resource, the control directory
    // included.
    EXPECT_EQ(l.end, l.lookup_reply + 0x22 + 0x12 * (c.resources + 1));
    // Every connection record carries the magic, the spare too; the server's PSP points at the large table.
    x86::Memory& mem = rig.pc->machine.memory();
    // The loop runs up to and including c.connections, since that index is the spare record.
    for (unsigned i = 0; i <= c.connections; ++i) {
        ServerConnection rec = rig.server->connection_at(uint16_t(l.connections + 80 * i));
        EXPECT_EQ(uint16_t(rec.magic), CONNECTION_MAGIC);
        EXPECT_EQ(rec.cache_state, REPLY_UNCACHED);
        EXPECT_EQ(uint16_t(rec.deferred_status), NO_DEFERRED_STATUS);
    }
    uint16_t ds = rig.server->data_segment();
    // The PSP takes 10h paragraphs and the data segment begins 80h paragraphs behind it, 90h in
    // all.
    uint16_t psp = uint16_t(ds - 0x10 - 0x80);
    // In a DOS PSP, offset 32h holds the number of handles and 34h the far pointer to the handle
    // table. Both must name the server's table and not the 20 entries inside the PSP.
    EXPECT_EQ(mem.read16({psp, 0x32}), 30);
    EXPECT_EQ(mem.read32({psp, 0x34}), (FarPtr{ds, l.handle_table}.to_dword()));
    // Handles 0 and 1 are closed at the end of start-up, handle 2 keeps the handle the server holds in reserve
    // for reading its user database; everything else was never open.
    for (unsigned h = 0; h < 30; ++h) EXPECT_EQ(mem.read8({ds, uint16_t(l.handle_table + h)}) == 0xFF, h != 2) << h;
    // Process slots: C3h AAh, the server as parent, the shared handle table.
    uint16_t slot = uint16_t(ds + l.slots / 16);
    EXPECT_EQ(mem.read8({slot, 0}), 0xC3);
    EXPECT_EQ(mem.read8({slot, 1}), 0xAA);
    // Offset 16h of a PSP is the parent's segment.
    EXPECT_EQ(mem.read16({slot, 0x16}), psp);
    EXPECT_EQ(mem.read32({slot, 0x34}), mem.read32({psp, 0x34}));
    EXPECT_EQ(mem.read16({ds, l.slot_owners}), SLOT_OWNER_FREE);
    EXPECT_EQ(mem.read16({ds, l.slot_psps}), SLOT_PSP_FREE);
    // The server's stack is marked with "S".
    EXPECT_EQ(mem.read8({ds, 0x7FF}), 0x53);
}

// One start-up variation with its expected outcome. Three outcomes occur: not loaded, loaded and
// working, or loaded but down.
struct RefusalCase {
    const char* what;
    // Called after the machine is built and before the server starts, so it may change files, DOS
    // memory or IPX settings, or build the machine anew.
    std::function<void(ServerRig&)> arrange;
    std::vector<int> reports;     // printed, in order
    // The down flag is compared only when resident is true.
    bool resident, down;
};

// The text of each status report by its number, one string for each printed line. The blanks
// inside the strings are part of the comparison.
std::map<int, std::vector<std::string>> report_lines() {
    return {
        {10, {"Status Report 10:  SERVER.EXE will be loaded even though the FILES= ",
              "parameter in CONFIG.SYS is lower than 30, the", "minimum suggested."}},
        {2, {"Status Report  2:  SERVER.EXE was already loaded in memory; it was not", "loaded again."}},
        {5, {"Status Report  5:  DOS SHARE was not executed before an attempt to",
             "load SERVER.EXE;  SERVER.EXE will be loaded anyway."}},
        {6, {"Status Report  6:  SERVER.EXE was not loaded because IPXDRV.COM had not been", "executed."}},
        {7, {"Status Report  7:  SERVER.EXE was not loaded because the Trellnet", "configuration file could not be found."}},
        {9, {"Status Report  9:  SERVER.EXE was not loaded because its version and the",
             "version of NET.EXE are incompatible."}},
        {21, {"Status Report 21:  The user database file is corrupt or missing."}},
        {25, {"Status Report 25:  More network directories and printers have been defined",
              "than are allowed by the configuration of SERVER.EXE."}},
        {26, {"Status Report 26:  The file that defines network directories and printers", "is corrupt or missing."}},
        {27, {"Status Report 27:  SERVER.EXE was loaded but is not operational."}},
        {32, {"Status Report 32:  The size of receive buffers specified in the",
              "server configuration is too big for the LAN card", "being used.  The receive buffer size was changed to",
              "the maximum packet size allowed by the LAN card."}},
        {36, {"Status Report 36:  Selected configuration of SERVER.EXE exceeds", "64k of data memory.  Use NET.EXE to reduce",
              "configuration parameters.  Reboot machine now;", "then reconfigure server with NET.EXE, while",
              "SERVER.EXE is not loaded."}},
        {39, {"Status Report 39:  The IO buffer size specified in the server", "configuration is not a multiple of 16.  The",
              "IO buffer size was changed to a multiple of 16."}},
        {40, {"Status Report 40:  The IO buffer size multiplier specified by the",
              "server configuration is not a valid multiple of", "the receive buffer size.  The IO buffer size was",
              "changed to 2 times the receive buffer size."}},
        {41, {"Status Report 41:  The number of IO buffers specified in the", "server configuration is greater than the",
              "number of connections.  The number of IO buffers", "was changed to the number of connections."}},
        {42, {"Status Report 42:  Byte value greater than 255 in configuration", "file was truncated."}},
        {55, {"Status Report 55:  SERVER.EXE was not loaded because an IPX", "socket could not be opened.  Please configure",
              "IPX with more sockets before loading SERVER.EXE."}},
    };
}

TEST(ServerStartUp, RefusalsWarningsAndCorrections) {
    // The order of the numbers matters, because the whole console output is compared. In the
    // receive size case, 32 comes before 40 and 39 because the IO size is checked against the
    // receive size already corrected. Report 27 marks the cases where the server stays in memory
    // but is down.
    const RefusalCase cases[] = {
        {"no IPX", [](ServerRig& r) { r.build(false); }, {6}, false, false},
        {"no SERVER file", [](ServerRig& r) { fs::remove(r.drive.root / "TRELNT/TRLCTL/SERVER"); }, {7}, false, false},
        {"SERVER signature", [](ServerRig& r) { r.files.config.signature = 0x4321; r.files.write(r.drive); }, {9}, false, false},
        {"no SHARE", [](ServerRig& r) { r.pc->dos.share_installed = false; }, {5}, true, false},
        {"fewer than 30 file table entries",
         [](ServerRig& r) {
             // The DOS list of lists holds at offset 4 a far pointer to the first system file
             // table block, and the word at offset 4 of that block is its number of entries.
             // Writing 20 brings it below the 30 the server wants.
             x86::Memory& m = r.pc->machine.memory();
             FarPtr block = FarPtr::from_dword(m.read32(r.pc->dos.list_of_lists() + 4));
             m.write16(block + 4, 20);
         },
         {10}, true, false},
        {"receive size too big, IO size corrected twice",
         [](ServerRig& r) { r.files.config.receive_size = 0x1000; r.files.config.io_size = 1000; r.files.write(r.drive); },
         {32, 40, 39}, true, false},
        {"more IO buffers than connections", [](ServerRig& r) { r.files.config.io_buffers = 9; r.files.write(r.drive); }, {41}, true, false},
        {"no IO buffers skips the size checks",
         [](ServerRig& r) { r.files.config.io_buffers = 0; r.files.config.io_size = 3; r.files.write(r.drive); }, {}, true, false},
        {"more than 64 KB", [](ServerRig& r) { r.files.config.receive_buffers = 200; r.files.write(r.drive); }, {36}, false, false},
        {"user database missing", [](ServerRig& r) { fs::remove(r.drive.root / "TRELNT/TRLCTL/USER"); }, {21, 27}, true, true},
        {"user database signature", [](ServerRig& r) { r.files.user_signature = 1; r.files.write(r.drive); }, {21, 27}, true, true},
        {"resource file missing", [](ServerRig& r) { fs::remove(r.drive.root / "TRELNT/TRLCTL/RESOURCE"); }, {26, 27}, true, true},
        {"resource signature", [](ServerRig& r) { r.files.resource_signature = 7; r.files.write(r.drive); }, {9, 26, 27}, true, true},
        {"too few sockets", [](ServerRig& r) { r.ipx->config().socket_table = 2; }, {55}, false, false},
    };
    auto lines = report_lines();
    for (const RefusalCase& c : cases) {
        // Each case gets a fresh machine, so no resident server or changed file carries over.
        ServerRig rig;
        rig.files.write(rig.drive);
        fs::create_directories(rig.drive.root / "SHARE");
        fs::create_directories(rig.drive.root / "PUBLIC");
        // The files and the machine are set up by hand here, so that arrange can act on a finished
        // machine before start runs the server.
        rig.build();
        c.arrange(rig);
        std::string out = rig.start();
        std::string expected = BANNER;
        for (int n : c.reports) {
            // Report 27 is not added here; it takes the place of the success message below.
            if (n == 27) continue;
            // Every number used in the table needs an entry in the map, since looking up a missing
            // one yields an empty report.
            expected += report(lines[n]);
        }
        // A program that is not resident ends after its reports, with neither the success message
        // nor report 27.
        if (c.resident) expected += c.down ? report(lines[27]) : LOADED;
        EXPECT_EQ(out, expected) << c.what;
        EXPECT_EQ(rig.pc->dos.last_stayed_resident(), c.resident) << c.what;
        if (c.resident) {
            EXPECT_EQ(rig.server->down(), c.down) << c.what;
        }
    }
}

TEST(ServerStartUp, PreconditionsOfTheMachine) {
    {
        ServerRig rig;
        rig.files.write(rig.drive);
        rig.build();
        // The version is lowered on the built machine, before the server asks for it.
        rig.pc->dos.set_version(2, 11);
        EXPECT_EQ(rig.start(), BANNER + report({"Status Report  4:  SERVER.EXE was not loaded because DOS 3.0 (or above)",
                                                "was not in memory."}));
    }
    {
        // A workstation shell answers function DCh with CX non-zero.
        ServerRig rig;
        rig.files.write(rig.drive);
        rig.build();
        x86::CodeSegment shell(rig.pc->machine, 0x7100);
        // The previous handler is kept so that everything except function DCh still reaches DOS,
        // which the server needs while starting.
        FarPtr dos21 = rig.pc->machine.vector(0x21);
        rig.pc->machine.hook(0x21, shell.add([&](x86::Regs& r) {
            if (r.ah() == 0xDC) r.set_cx(1);
            else rig.pc->machine.call(dos21, r);
        }));
        EXPECT_EQ(rig.start(), BANNER + report({"Status Report 56:  SERVER.EXE was not loaded because SHLx.COM has",
                                                "been loaded.  Please load SERVER.EXE before", "loading SHLx.COM."}));
        EXPECT_FALSE(rig.pc->dos.last_stayed_resident());
    }
}

// The simulated client offers the original int 17h address through its API. The server must take
// that address for its own chain, so printer calls pass the client's hook by.
TEST(ServerStartUp, AClientLoadedFirstIsReportedAndItsPrinterHookBypassed) {
    ServerRig rig;
    rig.files.write(rig.drive);
    fs::create_directories(rig.drive.root / "SHARE");
    fs::create_directories(rig.drive.root / "PUBLIC");
    rig.build();
    // A resident client: its multiplex answer, its API function 14 and its own int 17h hook.
    x86::Machine& m = rig.pc->machine;
    x86::CodeSegment client(m, 0x7200);
    FarPtr bios17 = m.vector(0x17);
    unsigned captured = 0;
    // Counts the calls that go through the client's hook; any such call, during start-up or later,
    // makes the final check fail.
    m.hook(0x17, client.add([&](x86::Regs& r) {
        ++captured;
        m.call(bios17, r);
    }));
    // Function 14 returns the printer vector from before the client in ES:BX with carry clear.
    // Other functions set carry to report failure.
    FarPtr api = client.add([&](x86::Regs& r) {
        if (r.bx() != 14) return r.set_carry(true);
        r.es = bios17.seg;
        r.set_bx(bios17.off);
        r.set_carry(false);
    });
    FarPtr prev2f = m.vector(0x2F);
    // The client is found through multiplex AX D800h: AL becomes FFh and ES:DI points to the API
    // entry. Other multiplex calls go on to the earlier handler.
    m.hook(0x2F, client.add([&](x86::Regs& r) {
        if (r.ax() != 0xD800) return m.call(prev2f, r);
        r.set_al(0xFF);
        r.es = api.seg;
        r.set_di(api.off);
    }));
    std::string out = rig.start();
    EXPECT_EQ(out, BANNER +
                       report({"Status Report 37:  CLIENT.EXE was loaded before SERVER.EXE. SERVER.EXE",
                               "should be loaded first if a Network Printer is, or", "will be, attached to this machine."}) +
                       LOADED);
    x86::Regs r;
    // Function 2 of int 17h asks for the printer status, which is enough to send a call down the
    // chain without printing.
    r.set_ah(0x02);
    m.interrupt(0x17, r);
    EXPECT_EQ(captured, 0u);
}

TEST(ServerStartUp, MemoryLimits) {
    // Growing the receive buffers first overflows the program's memory block, then the 64 KB data segment.
    std::vector<int> outcome;
    // From 80 to 112 in steps of 2 gives 17 separate starts. The smallest must load and the
    // largest must be refused with report 36.
    for (uint16_t n = 80; n <= 112; n += 2) {
        ServerRig rig;
        rig.files.config.receive_buffers = n;
        std::string out = rig.start();
        // Each start becomes one number: the report that refused it, 0 if it stayed resident, or
        // -1 for anything else, which the checks below do not accept.
        outcome.push_back(out.find("Status Report 38") != std::string::npos ? 38
                          : out.find("Status Report 36") != std::string::npos ? 36
                          : rig.pc->dos.last_stayed_resident() ? 0 : -1);
    }
    EXPECT_EQ(outcome.front(), 0);
    EXPECT_EQ(outcome.back(), 36);
    auto first38 = std::find(outcome.begin(), outcome.end(), 38);
    ASSERT_NE(first38, outcome.end());
    // Before the first 38 only successes may appear, so the memory block is the first limit
    // reached; from there on no start may succeed.
    EXPECT_TRUE(std::all_of(outcome.begin(), first38, [](int v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(first38, outcome.end(), [](int v) { return v == 38 || v == 36; }));
}

TEST(ServerStartUp, CorrectedSizesAreTheOnesUsed) {
    ServerRig rig;
    // The same two settings as in the table of corrections, but here the values the running server
    // holds are checked and not the reports.
    rig.files.config.receive_size = 0x1000;
    rig.files.config.io_size = 1000;
    rig.start();
    // The listen fragment (receive size + 33h) must fit the packet: 576 - 33h = 525, twice that is 1050,
    // rounded up to 1056.
    EXPECT_EQ(rig.server->config().receive_size, 576 - 0x33);
    EXPECT_EQ(rig.server->config().io_size, 1056);
}

TEST(ServerStartUp, SecondLoadIsRefused) {
    ServerRig rig;
    rig.start();
    std::string out = rig.run_again("");
    EXPECT_EQ(out, BANNER + report(report_lines()[2]));
    // This concerns the second run, which must end without staying in memory.
    EXPECT_FALSE(rig.pc->dos.last_stayed_resident());
}

// The rig's configuration has room for four directories behind the control directory. A fifth must
// bring report 25 while the first four are still loaded.
TEST(ServerStartUp, ResourceLimits) {
    struct Case {
        const char* what;
        unsigned directories_in_file;
        // Adds a fifth record to the file without using up a place in the table, so report 25 must
        // not appear.
        bool empty_record;
        std::vector<uint16_t> loaded;  // ids behind the control directory
        bool too_many;
    };
    const Case cases[] = {
        {"exactly full", 4, false, {0x0101, 0x0102, 0x0103, 0x0104}, false},
        {"one more", 5, false, {0x0101, 0x0102, 0x0103, 0x0104}, true},
        {"an empty record is skipped", 4, true, {0x0101, 0x0102, 0x0103, 0x0104}, false},
    };
    for (const Case& c : cases) {
        ServerRig rig;
        rig.files.resources.clear();
        for (unsigned i = 0; i < c.directories_in_file; ++i) {
            // The extra record goes between the first and second directory. Its id 0200h must be
            // missing from the loaded ids, and the later ones must move up without a gap.
            if (c.empty_record && i == 1) rig.files.add_directory(0x0200, "EMPTY", "C:\\SHARE", 0);
            rig.files.add_directory(uint16_t(0x0101 + i), "DIR" + std::to_string(i), "C:\\SHARE", 0);
        }
        std::string out = rig.start();
        EXPECT_EQ(out.find("Status Report 25") != std::string::npos, c.too_many) << c.what;
        // One more than the ids listed, for the control directory; the loop below skips it by
        // starting at entry 1.
        ASSERT_EQ(rig.server->resources_loaded(), c.loaded.size() + 1) << c.what;
        for (size_t i = 0; i < c.loaded.size(); ++i) EXPECT_EQ(uint16_t(rig.server->resource(unsigned(i + 1)).id), c.loaded[i]) << c.what;
    }
}

TEST(ServerStartUp, NetCfgKeywords) {
    struct Case {
        const char* what;
        std::string text;
        uint8_t domain;
        bool sharing;
        // What start-up prints between the banner and the success message; empty when no keyword
        // was accepted.
        std::string echo;
    };
    // The echoed lines end in \n\r, unlike the \r\n of the banner. A value above 255 is cut to 255
    // and reported before its echo: 300 gives report 42 and then DOMAIN 255. A value that is not a
    // number leaves the domain at 0 and echoes nothing.
    const Case cases[] = {
        {"both", "DOMAIN = 7\r\nNETWORK SHARING = ON\r\n", 7, true, "DOMAIN 7\n\rNETWORK SHARING ON\n\r"},
        {"above 255", "DOMAIN=300\r\n", 255, false, report(report_lines()[42]) + "DOMAIN 255\n\r"},
        {"not a number", "DOMAIN=X1\r\n", 0, false, ""},
        {"abbreviated keyword, two letters decide", "NETWORK   SHAR = ONWARD\r\n", 0, true, "NETWORK SHARING ON\n\r"},
        {"off", "NETWORK SHARING=OFF\r\n", 0, false, "NETWORK SHARING OFF\n\r"},
        {"a number sign inside a word is a blank", "DOM#=5\r\n", 5, false, "DOMAIN 5\n\r"},
        {"a leading number sign matches nothing", "#DOMAIN=5\r\n", 0, false, ""},
    };
    for (const Case& c : cases) {
        ServerRig rig;
        // The file has to be on the drive before start, which is when the keywords are read.
        rig.drive.write_text("NET.CFG", c.text);
        std::string out = rig.start();
        EXPECT_EQ(rig.server->domain(), c.domain) << c.what;
        EXPECT_EQ(rig.server->network_sharing(), c.sharing) << c.what;
        EXPECT_EQ(out, BANNER + c.echo + LOADED) << c.what;
    }
}

// Unloading has to give back the interrupt vectors, the IPX sockets and the memory, and leave the
// machine fit for another load.
TEST(ServerUnload, UnloadsAndRestoresEveryVector) {
    ServerRig rig;
    std::vector<FarPtr> before;
    rig.files.write(rig.drive);
    fs::create_directories(rig.drive.root / "SHARE");
    fs::create_directories(rig.drive.root / "PUBLIC");
    rig.build();
    // Recorded after the machine is built and before the server hooks anything. The list is
    // repeated in the same order after the unload, because the saved values are matched by
    // position.
    for (uint8_t v : {0x05, 0x08, 0x09, 0x13, 0x14, 0x17, 0x21, 0x28, 0x2A, 0x2F}) before.push_back(rig.pc->machine.vector(v));
    rig.start();
    // The socket number is read while the server is up, so it can still be tested after the
    // unload.
    uint16_t socket = rig.server->request_socket();
    EXPECT_TRUE(rig.ipx->socket_open(socket));
    // A leading blank and a lower-case letter must work as well as the plain U used in the other
    // tests.
    std::string out = rig.run_again(" u");
    EXPECT_EQ(out, BANNER + report({"Status Report 52:  SERVER.EXE was unloaded from memory."}, false));
    unsigned i = 0;
    for (uint8_t v : {0x05, 0x08, 0x09, 0x13, 0x14, 0x17, 0x21, 0x28, 0x2A, 0x2F}) EXPECT_EQ(rig.pc->machine.vector(v), before[i++]) << int(v);
    EXPECT_FALSE(rig.ipx->socket_open(socket));
    EXPECT_FALSE(rig.ipx->socket_open(SOCKET_SERVER_LOOKUP));
    EXPECT_TRUE(rig.server->down());
    // Its memory went back to DOS; a new copy loads again.
    EXPECT_FALSE(rig.pc->dos.memory_blocks().contains(uint16_t(rig.server->data_segment() - 0x90)));
    // A second server object on the same DOS and IPX stands for a new load of the program.
    Server again(rig.pc->dos, *rig.ipx);
    // Remember how much text the console already holds, because the first load printed the same
    // success message.
    size_t at = rig.pc->dos.console().size();
    rig.pc->dos.run("SERVER.EXE", "", [&](dos::Process& p) { return again.main(p); });
    EXPECT_NE(rig.pc->dos.console().substr(at).find("loaded successfully"), std::string::npos);
}

// A server that is down still occupies memory, so the unload request must work on it too.
TEST(ServerUnload, ADownServerUnloads) {
    ServerRig rig;
    rig.files.user_signature = 1;
    rig.start();
    ASSERT_TRUE(rig.server->down());
    EXPECT_EQ(rig.run_again("U"), BANNER + report({"Status Report 52:  SERVER.EXE was unloaded from memory."}, false));
}

TEST(ServerUnload, Refusals) {
    {
        // Something answers the server's multiplex number with another version.
        ServerRig rig;
        rig.files.write(rig.drive);
        rig.build();
        x86::CodeSegment other(rig.pc->machine, 0x7400);
        FarPtr prev = rig.pc->machine.vector(0x2F);
        rig.pc->machine.hook(0x2F, other.add([&](x86::Regs& r) {
            if (r.ax() != MUX_SERVER) return rig.pc->machine.call(prev, r);
            r.set_al(0xFF);
            // The AL value says that a server is present, but the version in DX differs from
            // SERVER_VERSION, so the unload must stop there.
            r.set_dx(0x0100);
        }));
        EXPECT_EQ(rig.start("U"), BANNER + report({"Status Report 50:  SERVER.EXE was not unloaded because the version",
                                                   "of SERVER.EXE in memory is not the same as this one.",
                                                   "You must run the save version of SERVER.EXE in", "order to unload it."}));
    }
    {
        ServerRig rig;
        rig.files.write(rig.drive);
        rig.build();
        // Nothing answers the multiplex call on this machine, so there is no server to unload.
        std::string out = rig.start("U");
        EXPECT_EQ(out, BANNER + report({"Status Report 49:  SERVER.EXE was not unloaded because it is not", "currently loaded."}));
    }
    {
        ServerRig rig;
        rig.start();
        // Another program hooks int 28h after the server.
        x86::CodeSegment other(rig.pc->machine, 0x7000);
        FarPtr prev = rig.pc->machine.vector(0x28);
        // The other program now owns the int 28h vector and calls the server's handler from its
        // own. Restoring the old vector would cut that program off, and freeing the server's
        // memory would leave it calling code that is gone.
        rig.pc->machine.hook(0x28, other.add([&](x86::Regs& r) { rig.pc->machine.call(prev, r); }));
        std::string out = rig.run_again("U");
        EXPECT_EQ(out, BANNER + report({"Status Report 51:  SERVER.EXE was not unloaded because another program",
                                        "was loaded after it.  You must unload this other",
                                        "program first before unloading SERVER.EXE."}));
        // The refusal must come before anything is undone: the server still works and its request
        // socket is still open.
        EXPECT_FALSE(rig.server->down());
        EXPECT_TRUE(rig.ipx->socket_open(rig.server->request_socket()));
    }
}

} // namespace
} // namespace servertest
