/*
 * Exercises the emulated DOS as a program sees it: int 21h and int 2Fh calls, and the internal
 * structures that network software reads straight from memory. Most tests map drive C to a scratch
 * host directory, start a program with run() and make their calls inside its callback, then check
 * the host files or the DOS state after it ends. The layout tests matter to callers that use fixed
 * offsets, so a moved field breaks them even when each call still works.
 */
#include "platform/dos/dos.h"
#include "platform/pc/dos_pc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using x86::FarPtr;

// A scratch host directory for one test.
struct TempDir {
    // Owns the directory: the destructor deletes it with everything inside.
    fs::path path;
    TempDir() {
        std::random_device rd;
        // The random number keeps test runs at the same time out of each other's files.
        path = fs::temp_directory_path() / ("dos_test_" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // Binary mode keeps CR LF as given. The stream is a temporary, closed at the end of the
    // statement, so the file is complete before DOS opens it.
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel, std::ios::binary) << text;
    }
    // A file that can't be opened reads as an empty string.
    std::string read(const std::string& rel) {
        std::ifstream in(path / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// Calls int 21h from a program with a string placed in its data area at DS:DX.
struct Caller {
    // Refers to the running program, so a Caller must not outlive the run() callback.
    dos::Process& p;
    // DATA counts paragraphs: 0800h is 32 KB above the PSP. The three areas start 256 bytes apart,
    // so a name has room for 255 characters and its zero.
    static constexpr uint16_t DATA = 0x0800, NAME = 0x0000, NAME2 = 0x0100, BUF = 0x0200;
    // DX serves as the offset of the name or buffer and also as a plain number, such as the low
    // word of a seek. ES:DI points at NAME2 in every call, where rename expects the new name. An
    // empty name writes nothing, so the text of an earlier call stays in memory.
    x86::Regs call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, const std::string& name = "", uint16_t dx = NAME) {
        uint16_t ds = uint16_t(p.psp + DATA);
        if (!name.empty())
            p.machine.memory().write_bytes({ds, dx}, std::span(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1));
        x86::Regs r;
        r.set_ax(ax);
        r.set_bx(bx);
        r.set_cx(cx);
        r.set_dx(dx);
        r.ds = ds;
        r.es = ds;
        r.set_di(NAME2);
        p.int86(0x21, r);
        return r;
    }
    // Takes exactly n bytes; zeros don't end the text.
    std::string buffer(uint16_t n) {
        auto b = p.machine.memory().read_bytes({uint16_t(p.psp + DATA), BUF}, n);
        return {b.begin(), b.end()};
    }
    void put(const std::string& s) {
        p.machine.memory().write_bytes({uint16_t(p.psp + DATA), BUF}, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
};

// Reads the structures at the fixed offsets callers use and compares the pointers found there with
// the addresses that the Dos object reports.
TEST(DosLayout, BothVersionsPlaceTheStructuresWhereCallersLookForThem) {
    struct Case {
        uint8_t major, minor;
        uint16_t in_dos, sft_entry, cds_entry;
    };
    // There are two layouts, one for version 3 and one from version 4 on; 6.22 shares every offset
    // with 4.0.
    const Case cases[] = {{3, 30, 0x02CF, 0x35, 0x51}, {4, 0, 0x0321, 0x3B, 0x58}, {6, 22, 0x0321, 0x3B, 0x58}};
    for (const Case& c : cases) {
        pc::DosPc pc;
        pc.dos.set_version(c.major, c.minor);
        pc.dos.set_lastdrive('Z');
        x86::Regs r;
        r.set_ah(0x34);
        pc.machine.interrupt(0x21, r);
        EXPECT_EQ(r.es, dos::Dos::DATA_SEGMENT);
        EXPECT_EQ(r.bx(), c.in_dos) << int(c.major);
        r = {};
        r.set_ah(0x52);
        pc.machine.interrupt(0x21, r);
        EXPECT_EQ((FarPtr{r.es, r.bx()}), (FarPtr{r.es, 0x0026}));
        x86::Memory& mem = pc.machine.memory();
        // LASTDRIVE is stored as a count, so 'Z' becomes 26.
        EXPECT_EQ(mem.read8({r.es, 0x0026 + 0x21}), 26) << "LASTDRIVE";
        FarPtr cds = FarPtr::from_dword(mem.read32({r.es, 0x0026 + 0x16}));
        EXPECT_EQ(cds, pc.dos.cds(0));
        // Callers step through these tables by entry size, which grew from 51h to 58h bytes, so
        // the distance matters as much as the start.
        EXPECT_EQ(pc.dos.cds(1).off - pc.dos.cds(0).off, c.cds_entry);
        EXPECT_EQ(mem.read_cstring(pc.dos.cds(25), 67), "Z:\\");
        FarPtr sft = FarPtr::from_dword(mem.read32({r.es, 0x0026 + 0x04}));
        EXPECT_EQ(mem.read16(sft + 4), dos::Dos::SFT_ENTRIES);
        EXPECT_EQ(pc.dos.sft_entry(1).off - pc.dos.sft_entry(0).off, c.sft_entry);
        EXPECT_EQ(mem.read_bytes(pc.dos.sft_entry(1) + 0x20, 3), (std::vector<uint8_t>{'C', 'O', 'N'}));
        r = {};
        r.set_ax(0x5D06);
        pc.machine.interrupt(0x21, r);
        EXPECT_EQ(r.si() + 1, c.in_dos) << "the SDA begins with the critical-error flag, then InDOS";
        // The name pointers lead into the SDA's name buffers.
        uint16_t name1 = mem.read16({r.ds, c.major == 3 ? uint16_t(0x054A) : uint16_t(0x05B2)});
        // Both bounds together place the buffer inside the area that 5D06h reported, from SI for
        // CX bytes.
        EXPECT_GT(name1, r.si());
        EXPECT_LT(name1, r.si() + r.cx());
        // The patch list is zero-ended and names bytes in the data segment.
        uint16_t list = c.major == 3 ? 0x02C3 : 0x0315;
        EXPECT_NE(mem.read16({r.ds, list}), 0);
        // A zero as the third word limits the list to two sites.
        EXPECT_EQ(mem.read16({r.ds, uint16_t(list + 4)}), 0);
    }
}

TEST(DosPrograms, PspEnvironmentTailAndResidency) {
    pc::DosPc pc;
    uint16_t psp = 0, env = 0;
    // run() returns the program's exit code. The segments are copied out because the memory blocks
    // are checked after the program has ended.
    int code = pc.dos.run("CLIENT.EXE", " U", [&](dos::Process& p) {
        psp = p.psp;
        x86::Memory& mem = p.machine.memory();
        // The length byte counts the space and the letter but not the carriage return that follows
        // them.
        EXPECT_EQ(mem.read8({p.psp, 0x80}), 2);
        EXPECT_EQ(mem.read_bytes({p.psp, 0x81}, 3), (std::vector<uint8_t>{' ', 'U', 0x0D}));
        env = mem.read16({p.psp, 0x2C});
        EXPECT_EQ(mem.read_cstring({env, 0}, 40), "COMSPEC=C:\\COMMAND.COM");
        EXPECT_EQ(p.dos.current_psp(), p.psp);
        x86::Regs r;
        r.set_ah(0x49);
        r.es = env;
        p.int86(0x21, r);
        EXPECT_FALSE(r.carry());
        // AH is loaded again because the first call may have changed AX; ES still names the same
        // block.
        r.set_ah(0x49);
        p.int86(0x21, r);
        EXPECT_TRUE(r.carry()) << "a block is freed once";
        EXPECT_EQ(r.ax(), dos::ERROR_INVALID_BLOCK);
        r = {};
        // Terminate and stay resident: AL gives exit code 5 and DX the 123h paragraphs to keep.
        r.set_ax(0x3105);
        r.set_dx(0x0123);
        p.int86(0x21, r);
        // Function 31h leaves the callback from within int86, so reaching this line is itself the
        // failure.
        ADD_FAILURE() << "31h returned";
        return 1;
    });
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(pc.dos.last_stayed_resident());
    ASSERT_TRUE(pc.dos.memory_blocks().contains(psp));
    EXPECT_EQ(pc.dos.memory_blocks().at(psp).paragraphs, 0x123);
    // The program freed its own environment, so just the resident block is left.
    EXPECT_FALSE(pc.dos.memory_blocks().contains(env));
    // Leaving in the middle of a DOS call still has to bring the InDOS count back to 0.
    EXPECT_EQ(pc.dos.in_dos(), 0);
    // The next program is placed behind the resident one, and its memory goes when it ends.
    uint16_t next = 0;
    EXPECT_EQ(pc.dos.run("OTHER", [&](dos::Process& p) { next = p.psp; return 0; }), 0);
    // The resident program keeps 123h paragraphs from its PSP on, so the next one can't begin
    // below that end.
    EXPECT_GE(next, psp + 0x123);
    EXPECT_FALSE(pc.dos.last_stayed_resident());
    EXPECT_EQ(pc.dos.memory_blocks().size(), 1u);
}

TEST(DosPrograms, HandlesArePerProgram) {
    pc::DosPc pc;
    pc.dos.run("CLOSER", [&](dos::Process& p) {
        Caller c{p};
        // Every program starts with handles 0 to 4 open.
        for (int h = 4; h >= 0; --h) EXPECT_FALSE(c.call(0x3E00, uint16_t(h)).carry()) << h;
        EXPECT_TRUE(c.call(0x3E00, 0).carry()) << "already closed";
        return 0;
    });
    pc.dos.run("WRITER", [&](dos::Process& p) {
        Caller c{p};
        c.put("hi");
        // The first program closed its handle 1, yet this write works and reaches the screen,
        // because each program gets handles of its own.
        x86::Regs r = c.call(0x4000, 1, 2, "", Caller::BUF);
        EXPECT_EQ(r.ax(), 2);
        return 0;
    });
    EXPECT_EQ(pc.bios.teletype(), "hi");
}

TEST(DosFiles, CreateWriteReadSeekAndTheSft) {
    TempDir dir;
    pc::DosPc pc;
    pc.dos.map_drive('C', dir.path.string());
    dir.write("trelnt/net.cfg", "DOMAIN=7\r\n");
    pc.dos.run("T", [&](dos::Process& p) {
        Caller c{p};
        x86::Memory& mem = p.machine.memory();
        // An existing host file is found whatever the case of its name.
        x86::Regs r = c.call(0x3D00, 0, 0, "\\TRELNT\\NET.CFG");
        EXPECT_FALSE(r.carry());
        uint16_t h = r.ax();
        // Handles 0 to 4 are taken at the start, so the first file gets 5.
        EXPECT_EQ(h, 5);
        r = c.call(0x3F00, h, 256, "", Caller::BUF);
        // 256 bytes were asked for, but the file has 10: eight characters and CR LF.
        EXPECT_EQ(r.ax(), 10);
        EXPECT_EQ(c.buffer(10), "DOMAIN=7\r\n");
        EXPECT_EQ(c.call(0x3F00, h, 256, "", Caller::BUF).ax(), 0) << "end of file";
        EXPECT_TRUE(c.call(0x4000, h, 1, "", Caller::BUF).carry()) << "opened for reading";
        c.call(0x3E00, h);
        // Create, write, seek back, write of nothing truncates at the position.
        r = c.call(0x3C00, 0, 0, "new.txt");
        EXPECT_FALSE(r.carry());
        h = r.ax();
        // The table at PSP:18h turns a handle into an index of the system file table; handle 5 is
        // looked up at offset 1Dh.
        uint8_t index = mem.read8({p.psp, uint16_t(0x18 + h)});
        FarPtr sft = p.dos.sft_entry(index);
        // The first word of an entry counts the handles that use it; closing brings it back to 0.
        EXPECT_EQ(mem.read16(sft + 0x00), 1);
        // The name is stored without its dot, as eight and three characters padded with spaces.
        EXPECT_EQ(mem.read_bytes(sft + 0x20, 11), (std::vector<uint8_t>{'N', 'E', 'W', ' ', ' ', ' ', ' ', ' ', 'T', 'X', 'T'}));
        EXPECT_EQ(mem.read16(sft + 0x31), p.psp);
        EXPECT_EQ(mem.read16(sft + 0x05) & 0x40, 0x40) << "not written yet";
        c.put("0123456789");
        EXPECT_EQ(c.call(0x4000, h, 10, "", Caller::BUF).ax(), 10);
        EXPECT_EQ(mem.read32(sft + 0x11), 10u);
        EXPECT_EQ(mem.read16(sft + 0x05) & 0x40, 0);
        // CX:DX is the distance and AL 0 counts it from the start, so the position becomes 4.
        r = c.call(0x4200, h, 0, "", 4);
        EXPECT_EQ(r.ax(), 4);
        EXPECT_EQ(c.call(0x4000, h, 0, "", Caller::BUF).ax(), 0);
        r = c.call(0x4202, h, 0, "", 0);
        // The end is now at 4, not 10, because the write of zero bytes cut the file there.
        EXPECT_EQ(r.ax(), 4) << "seek from the end after the truncation";
        c.call(0x3E00, h);
        EXPECT_EQ(mem.read16(sft + 0x00), 0);
        // The file was created as new.txt, so this also shows that case makes no difference.
        EXPECT_TRUE(c.call(0x5B00, 0, 0, "NEW.TXT").carry()) << "create-new of an existing file";
        return 0;
    });
    EXPECT_EQ(dir.read("NEW.TXT"), "0123");
}

// Tries to get out of the mapped directory by parent steps, by absolute paths and through a link,
// and checks the error that each attempt gives.
TEST(DosFiles, NamesNeverLeaveTheDrivesDirectory) {
    TempDir dir;
    fs::create_directories(dir.path / "inside");
    fs::create_directories(dir.path.parent_path() / (dir.path.filename().string() + "_outside"));
    std::ofstream(dir.path.parent_path() / (dir.path.filename().string() + "_outside") / "SECRET.TXT") << "x";
    // Gives the mapped drive a link that leads to a real file outside, so a followed link would
    // succeed and not merely fail for want of a target.
    fs::create_directory_symlink(dir.path.parent_path() / (dir.path.filename().string() + "_outside"),
                                 dir.path / "inside" / "LINK");
    pc::DosPc pc;
    pc.dos.map_drive('C', (dir.path / "inside").string());
    struct Case {
        const char* name;
        uint16_t error;  // 0: opens (created)
    };
    // A folder that is missing or can't be entered gives path not found; a bad last part gives
    // file not found. LINK as the last part gives access denied, since it would itself be the file
    // to create.
    const Case cases[] = {
        {"..\\SECRET.TXT", dos::ERROR_PATH_NOT_FOUND},
        {"LINK\\SECRET.TXT", dos::ERROR_PATH_NOT_FOUND},  // a link out of the directory is not followed
        {"LINK", dos::ERROR_ACCESS_DENIED},
        {"\\..\\..\\ETC\\PASSWD", dos::ERROR_PATH_NOT_FOUND},
        {"A\\..\\..\\X.TXT", dos::ERROR_PATH_NOT_FOUND},
        {"D:\\X.TXT", dos::ERROR_PATH_NOT_FOUND},  // no such drive
        {"TOOLONGNAME.TXT", dos::ERROR_FILE_NOT_FOUND},
        {"BAD|NAME", dos::ERROR_FILE_NOT_FOUND},
        {"WILD*.TXT", dos::ERROR_FILE_NOT_FOUND},
        {"NOSUCH\\X.TXT", dos::ERROR_PATH_NOT_FOUND},
        {"sub/./OK.TXT", dos::ERROR_PATH_NOT_FOUND},  // sub does not exist
        {"C:OK.TXT", 0},
        {"\\.\\OK2.TXT", 0},
    };
    pc.dos.run("T", [&](dos::Process& p) {
        Caller c{p};
        for (const Case& k : cases) {
            x86::Regs r = c.call(0x3C00, 0, 0, k.name);
            // AX holds an error code only when carry is set; otherwise it is the new handle and
            // counts as 0 here.
            EXPECT_EQ(r.carry() ? r.ax() : 0, k.error) << k.name;
            if (!r.carry()) c.call(0x3E00, r.ax());
        }
        return 0;
    });
    EXPECT_TRUE(fs::exists(dir.path / "inside" / "OK.TXT"));
    EXPECT_TRUE(fs::exists(dir.path / "inside" / "OK2.TXT"));
    // This directory lies beside the scratch directory, not in it, so TempDir's destructor doesn't
    // remove it.
    fs::remove_all(dir.path.parent_path() / (dir.path.filename().string() + "_outside"));
}

TEST(DosFiles, DirectoriesFindRenameDelete) {
    TempDir dir;
    pc::DosPc pc;
    pc.dos.map_drive('C', dir.path.string());
    dir.write("A.TXT", "aaa");
    dir.write("B.DOC", "b");
    pc.dos.run("T", [&](dos::Process& p) {
        Caller c{p};
        x86::Memory& mem = p.machine.memory();
        EXPECT_FALSE(c.call(0x3900, 0, 0, "SUB").carry());
        EXPECT_FALSE(c.call(0x3B00, 0, 0, "SUB").carry());
        x86::Regs r;
        r.set_ah(0x47);
        r.set_dl(0);
        r.ds = uint16_t(p.psp + Caller::DATA);
        r.set_si(Caller::BUF);
        p.int86(0x21, r);
        // The current directory comes back without drive or leading backslash. The explicit length
        // 4 keeps the ending zero in the comparison.
        EXPECT_EQ(c.buffer(4), std::string("SUB\0", 4));
        // Back to the root, because the names below are relative to the current directory.
        EXPECT_FALSE(c.call(0x3B00, 0, 0, "\\").carry());
        EXPECT_EQ(c.call(0x5600, 0, 0, "A.TXT").carry(), true) << "ES:DI holds no name yet";
        // Ten bytes are nine characters and the ending zero.
        mem.write_bytes({uint16_t(p.psp + Caller::DATA), Caller::NAME2}, std::span(reinterpret_cast<const uint8_t*>("SUB\\C.TXT"), 10));
        EXPECT_FALSE(c.call(0x5600, 0, 0, "A.TXT").carry());
        // Find with the DTA at the PSP's default place.
        r = c.call(0x4E00, 0, 0x10, "*.*");
        EXPECT_FALSE(r.carry());
        // CX 10h in the search lets directories match too, which is why SUB appears in the list.
        // A.TXT doesn't, as the rename moved it into SUB.
        std::vector<std::string> found;
        FarPtr dta{p.psp, 0x80};
        do found.push_back(mem.read_cstring(dta + 30, 12));
        while (!c.call(0x4F00).carry());
        EXPECT_EQ(found, (std::vector<std::string>{"B.DOC", "SUB"}));
        EXPECT_EQ(c.call(0x4F00).ax(), dos::ERROR_NO_MORE_FILES);
        EXPECT_FALSE(c.call(0x4100, 0, 0, "B.DOC").carry());
        EXPECT_TRUE(c.call(0x4100, 0, 0, "B.DOC").carry());
        // The renamed C.TXT is still in it.
        EXPECT_TRUE(c.call(0x3A00, 0, 0, "SUB").carry()) << "not empty";
        return 0;
    });
    EXPECT_EQ(dir.read("SUB/C.TXT"), "aaa");
}

TEST(DosMultiplex, CriticalErrorServiceCallsInt24WithTheStackWord) {
    pc::DosPc pc;
    // Answers 1 for error 0Ch and 3 for others, so AL 1 proves that the code in DI reached the
    // handler.
    pc.dos.critical_error_handler = [](const dos::CriticalError& e) { return e.error == 0x0C ? 1 : 3; };
    x86::Regs r;
    r.set_ax(0x1206);
    r.set_di(0x000C);
    r.set_bp(0x1234);
    r.set_si(0x0056);
    r.ss = 0x0300;
    r.set_sp(0x0100);
    // The high byte, 18h, carries the allowed responses and the low byte, 02h, the drive. The
    // service reads the word at SS:SP, so it has to be there before the interrupt.
    pc.machine.memory().write16({0x0300, 0x0100}, 0x1802);  // pushed before the INT
    pc.machine.interrupt(0x2F, r);
    EXPECT_EQ(r.al(), 1);
    ASSERT_EQ(pc.dos.critical_errors.size(), 1u);
    EXPECT_EQ(pc.dos.critical_errors[0].allowed, 0x18);
    EXPECT_EQ(pc.dos.critical_errors[0].drive, 0x02);
    EXPECT_EQ(pc.dos.critical_errors[0].device, (FarPtr{0x1234, 0x0056}));
    // Everything else comes back as it went.
    x86::Regs other;
    other.set_ax(0xD800);
    pc.machine.interrupt(0x2F, other);
    EXPECT_EQ(other.ax(), 0xD800);
}

TEST(DosServices, InDosMachineNameAndCriticalSectionPatches) {
    pc::DosPc pc;
    TempDir dir;
    pc.dos.map_drive('C', dir.path.string());
    unsigned in_dos_seen = 0;
    std::vector<uint16_t> network;
    // Kept so that the replacement below can pass each call on and the screen output still
    // happens.
    FarPtr previous10 = pc.machine.vector(0x10);
    // DOS prints through int 10h, so this handler runs in the middle of a DOS call and can see the
    // InDOS count as an interrupt would.
    pc.machine.bind({0x3000, 0}, [&](x86::Regs& r) {
        in_dos_seen = pc.dos.in_dos();
        pc.machine.call(previous10, r);
    });
    pc.machine.set_vector(0x10, {0x3000, 0});
    pc.machine.bind({0x3000, 0x10}, [&](x86::Regs& r) { network.push_back(r.ax()); });
    pc.machine.set_vector(0x2A, {0x3000, 0x10});
    pc.dos.run("T", [&](dos::Process& p) {
        Caller c{p};
        // Function 09h prints up to the dollar sign.
        c.put("x$");
        c.call(0x0900, 0, 0, "", Caller::BUF);
        EXPECT_EQ(in_dos_seen, 1u);
        // CH 1 makes the name valid and CL gives its number, 7.
        c.call(0x5E01, 0, 0x0107, "STATION1");
        EXPECT_EQ(p.dos.machine_name(), "STATION1");
        EXPECT_EQ(p.dos.machine_name_number(), 7);
        // CH 0 withdraws the name, although its text still lies in the caller's memory.
        c.call(0x5E01, 0, 0x0000);
        EXPECT_FALSE(p.dos.machine_name());
        // Once the patch sites hold 50h, file work is bracketed by int 2Ah 80h/81h.
        x86::Memory& mem = p.machine.memory();
        // The list's offset comes from the layout in use, so the loop fits either DOS version.
        uint16_t list = p.dos.layout().patch_list;
        for (uint16_t at = list; mem.read16({dos::Dos::DATA_SEGMENT, at}); at += 2)
            mem.write8({dos::Dos::DATA_SEGMENT, mem.read16({dos::Dos::DATA_SEGMENT, at})}, 0x50);
        x86::Regs r = c.call(0x3C00, 0, 0, "F.TXT");
        c.call(0x3E00, r.ax());
        return 0;
    });
    // The recorder was in place from the beginning, so the calls before the patch raised no int
    // 2Ah, and creating and closing the file together gave a single enter and leave pair.
    EXPECT_EQ(network, (std::vector<uint16_t>{0x8001, 0x8101}));
}

} // namespace
