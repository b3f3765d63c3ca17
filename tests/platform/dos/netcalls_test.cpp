/*
 * Checks int 21h and int 2Fh calls for file sharing, searching, deleting and renaming, and the
 * clock, by running small lambdas as DOS programs. The fixture maps drive C to a fresh host
 * directory, so a test plants files on the host, writes names and parameter blocks into a scratch
 * segment, issues the interrupt, and compares registers, guest memory or the host directory. An
 * ASSERT that fails inside such a lambda leaves only the lambda; the program then still ends with
 * code 0.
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

struct NetCalls : ::testing::Test {
    fs::path root;
    pc::DosPc pc;
    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() / ("dos_netcalls_" + std::to_string(rd()));
        fs::create_directories(root);
        pc.dos.map_drive('C', root.string());
    }
    void TearDown() override { fs::remove_all(root); }
    // Creates missing parent directories first, so "SUB/D.TXT" makes SUB as well; binary mode
    // keeps the exact length that the seek and lock tests count on.
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
    // Runs `body` as a program; `data` is a scratch segment inside its block.
    void program(const std::function<void(dos::Process&, uint16_t data)>& body) {
        pc.dos.run("T.EXE", [&](dos::Process& p) {
            body(p, uint16_t(p.psp + 0x800));
            return 0;
        });
    }
    // Mind the argument order: DS and DX come before BX and CX. ES always follows DS, and SI and
    // DI cannot be passed, so the lock test fills its own Regs.
    static x86::Regs call(dos::Process& p, uint16_t ax, uint16_t ds = 0, uint16_t dx = 0, uint16_t bx = 0, uint16_t cx = 0) {
        x86::Regs r;
        r.set_ax(ax);
        r.set_bx(bx);
        r.set_cx(cx);
        r.set_dx(dx);
        r.ds = ds;
        r.es = ds;
        p.int86(0x21, r);
        return r;
    }
    static void put(dos::Process& p, FarPtr at, const std::string& s) {
        p.machine.memory().write_bytes(at, std::span(reinterpret_cast<const uint8_t*>(s.c_str()), s.size() + 1));
    }
};

// The PSP's own table at 18h has 20 entries, so 25 files can be open at once only if DOS follows
// the size and pointer set below.
TEST_F(NetCalls, HandlesGoThroughTheTableThePspPointsAt) {
    for (int i = 0; i < 25; ++i) write("F" + std::to_string(i), "x");
    program([&](dos::Process& p, uint16_t data) {
        x86::Memory& m = p.machine.memory();
        // A 30-entry table of the program's own, as a server enlarges it.
        for (uint16_t h = 0; h < 30; ++h) m.write8({data, uint16_t(0x400 + h)}, h < 2 ? 1 : 0xFF);
        // The size at 32h and the far pointer at 34h must both be in place before the first open,
        // because each open looks for its free entry, marked FFh, through them.
        m.write16({p.psp, 0x32}, 30);
        m.write32({p.psp, 0x34}, FarPtr{data, 0x400}.to_dword());
        std::vector<uint16_t> handles;
        for (int i = 0; i < 25; ++i) {
            put(p, {data, 0}, "C:\\F" + std::to_string(i));
            x86::Regs r = call(p, 0x3D00, data, 0);
            ASSERT_FALSE(r.carry()) << i;
            handles.push_back(r.ax());
        }
        // Entries 0 and 1 were marked as taken, and each open takes the lowest free one, so the
        // 25th file gets 2 + 24 = 26.
        EXPECT_EQ(handles.front(), 2);
        EXPECT_EQ(handles.back(), 26);
        EXPECT_NE(m.read8({data, uint16_t(0x400 + 26)}), 0xFF);
        EXPECT_EQ(m.read8({p.psp, 0x18 + 19}), 0xFF);  // the PSP's own table is not used
        EXPECT_FALSE(call(p, 0x3E00, 0, 0, 26).carry());
        EXPECT_EQ(m.read8({data, uint16_t(0x400 + 26)}), 0xFF);
        EXPECT_TRUE(call(p, 0x3E00, 0, 0, 30).carry());  // beyond the table
        for (uint16_t h : handles)
            if (h != 26) call(p, 0x3E00, 0, 0, h);
    });
}

TEST_F(NetCalls, FindNextContinuesFromTheStateInAnyDta) {
    for (const char* n : {"A.TXT", "B.TXT", "C.TXT", "D.DOC"}) write(n, n);
    program([&](dos::Process& p, uint16_t data) {
        x86::Memory& m = p.machine.memory();
        call(p, 0x1A00, data, 0x100);
        put(p, {data, 0}, "C:\\*.TXT");
        ASSERT_FALSE(call(p, 0x4E00, data, 0, 0, 0).carry());
        EXPECT_EQ(m.read_cstring({data, 0x100 + 30}, 13), "A.TXT");
        // The 43 bytes move to another DTA, as they travel through a client and back.
        m.write_bytes({data, 0x300}, m.read_bytes({data, 0x100}, 43));
        // From here DOS sees only the copy at 300h. Continuing with B.TXT shows that a search is
        // found through the bytes of its state, not through their address.
        call(p, 0x1A00, data, 0x300);
        ASSERT_FALSE(call(p, 0x4F00).carry());
        EXPECT_EQ(m.read_cstring({data, 0x300 + 30}, 13), "B.TXT");
        ASSERT_FALSE(call(p, 0x4F00).carry());
        EXPECT_EQ(m.read_cstring({data, 0x300 + 30}, 13), "C.TXT");
        x86::Regs r = call(p, 0x4F00);
        EXPECT_TRUE(r.carry());
        EXPECT_EQ(r.ax(), dos::ERROR_NO_MORE_FILES);
        // A state that names no search ends at once.
        m.write16({data, 0x300 + 15}, 0x7777);
        EXPECT_TRUE(call(p, 0x4F00).carry());
    });
}

// Function 5D00h carries out another int 21h function from a parameter list in the name of a given
// computer and process, so one program can play several clients.
TEST_F(NetCalls, ServerCallSharesByMachineAndProcess) {
    write("S.TXT", "0123456789");
    program([&](dos::Process& p, uint16_t data) {
        x86::Memory& m = p.machine.memory();
        put(p, {data, 0}, "C:\\S.TXT");
        // The parameter list: AX, BX, CX, DX, SI, DI, DS, ES, reserved, computer id, process id.
        auto server_call = [&](uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t machine, uint16_t process) {
            // DS and ES in the list point at the scratch segment and DX is 0 in every call here,
            // so the opens find the path at data:0.
            const uint16_t w[11] = {ax, bx, cx, dx, 0, 0, data, data, 0, machine, process};
            for (unsigned i = 0; i < 11; ++i) m.write16({data, uint16_t(0x200 + 2 * i)}, w[i]);
            return call(p, 0x5D00, data, 0x200);
        };
        x86::Regs a = server_call(0x3D12, 0, 0, 0, 5, 0x1111);  // read-write, deny all
        ASSERT_FALSE(a.carry());
        EXPECT_EQ(a.dx(), 0x200);  // DX comes back as the caller had it
        // Mode 40h only asks to read and denies nothing, yet it fails, since the first open denies
        // all access to others.
        x86::Regs b = server_call(0x3D40, 0, 0, 0, 6, 0x2222);
        EXPECT_TRUE(b.carry());
        EXPECT_EQ(b.ax(), dos::ERROR_SHARING_VIOLATION);
        // Seek returns DX:AX.
        x86::Regs s = server_call(0x4202, a.ax(), 0, 0, 5, 0x1111);
        EXPECT_EQ(s.ax(), 10);
        EXPECT_EQ(s.dx(), 0);
        server_call(0x3E00, a.ax(), 0, 0, 5, 0x1111);
        // Deny write lets readers in and keeps writers out.
        x86::Regs c = server_call(0x3D20, 0, 0, 0, 5, 0x1111);
        EXPECT_FALSE(server_call(0x3D40, 0, 0, 0, 6, 0x2222).carry());
        x86::Regs d = server_call(0x3D41, 0, 0, 0, 7, 0x3333);
        EXPECT_TRUE(d.carry());
        EXPECT_EQ(d.ax(), dos::ERROR_SHARING_VIOLATION);
        (void)c;
        EXPECT_TRUE(server_call(0x5D00, 0, 0, 0, 5, 0x1111).carry());  // no server call inside one
    });
}

TEST_F(NetCalls, RangeLocksKeepOtherOpensOut) {
    write("L.TXT", std::string(100, 'x'));
    program([&](dos::Process& p, uint16_t data) {
        put(p, {data, 0}, "C:\\L.TXT");
        // Mode 42h is read-write, deny none, so both opens succeed. Both handles belong to one
        // process, so the locks below must be kept per handle.
        uint16_t a = call(p, 0x3D42, data, 0).ax(), b = call(p, 0x3D42, data, 0).ax();
        auto lock = [&](uint16_t al, uint16_t h, uint32_t off, uint32_t len) {
            x86::Regs r;
            r.set_ax(uint16_t(0x5C00 | al));
            r.set_bx(h);
            r.set_cx(uint16_t(off >> 16));
            r.set_dx(uint16_t(off));
            r.set_si(uint16_t(len >> 16));
            r.set_di(uint16_t(len));
            p.int86(0x21, r);
            return r;
        };
        // AX of the read is the byte count on success and the error code on failure, which is why
        // the checks below compare AX alone.
        auto read_at = [&](uint16_t h, uint32_t off, uint16_t n) {
            call(p, 0x4200, 0, uint16_t(off), h, uint16_t(off >> 16));
            return call(p, 0x3F00, data, 0x400, h, n);
        };
        // Offset 10 and length 20 lock bytes 10 to 29. The lock at 29 overlaps by one byte, the
        // read of 25 to 34 by five, and the read from 30 starts just past the range.
        EXPECT_FALSE(lock(0, a, 10, 20).carry());
        EXPECT_EQ(lock(0, b, 29, 5).ax(), dos::ERROR_LOCK_VIOLATION);
        EXPECT_EQ(read_at(b, 25, 10).ax(), dos::ERROR_LOCK_VIOLATION);
        EXPECT_EQ(read_at(b, 30, 10).ax(), 10);
        EXPECT_EQ(read_at(a, 15, 4).ax(), 4);  // the owner reads its own range
        EXPECT_TRUE(lock(1, b, 10, 20).carry());
        EXPECT_TRUE(lock(1, a, 10, 21).carry());  // unlock names the range exactly
        EXPECT_FALSE(lock(1, a, 10, 20).carry());
        EXPECT_EQ(read_at(b, 25, 10).ax(), 10);
        call(p, 0x3E00, 0, 0, a);
        call(p, 0x3E00, 0, 0, b);
    });
}

TEST_F(NetCalls, FcbDeleteAndRename) {
    for (const char* n : {"A.TXT", "B.TXT", "C.DOC", "SUB/D.TXT"}) write(n, n);
    program([&](dos::Process& p, uint16_t data) {
        x86::Memory& m = p.machine.memory();
        // Extended FCB: FFh, five reserved, attribute, drive, name.
        std::vector<uint8_t> fcb(44, 0);
        // FFh selects the extended form, which moves the drive to +7 and the name to +8. Attribute
        // 06h takes in hidden and system files, and drive 3 is C.
        fcb[0] = 0xFF;
        fcb[6] = 0x06;
        fcb[7] = 3;
        std::memcpy(&fcb[8], "????????TXT", 11);
        m.write_bytes({data, 0}, fcb);
        EXPECT_EQ(call(p, 0x1300, data, 0).al(), 0);
        EXPECT_FALSE(fs::exists(root / "A.TXT"));
        EXPECT_FALSE(fs::exists(root / "B.TXT"));
        EXPECT_TRUE(fs::exists(root / "C.DOC"));
        EXPECT_TRUE(fs::exists(root / "SUB/D.TXT"));  // only the current directory
        EXPECT_EQ(call(p, 0x1300, data, 0).al(), 0xFF);
        // The FCB call reports failure only as AL=FFh, so the reason has to be fetched through the
        // extended error call right after it.
        EXPECT_EQ(call(p, 0x5900, 0, 0, 0).ax(), dos::ERROR_FILE_NOT_FOUND);
        // Rename: drive, old name at +1, new name at +17; "?" keeps the old character.
        std::vector<uint8_t> ren(37, 0);
        ren[0] = 3;
        std::memcpy(&ren[1], "C       DOC", 11);
        // Against the old name "C       DOC" the eight "?" keep C and its blanks, and BAK replaces
        // DOC, which gives C.BAK.
        std::memcpy(&ren[17], "????????BAK", 11);
        m.write_bytes({data, 0x100}, ren);
        EXPECT_EQ(call(p, 0x1700, data, 0x100).al(), 0);
        EXPECT_TRUE(fs::exists(root / "C.BAK"));
        EXPECT_FALSE(fs::exists(root / "C.DOC"));
    });
}

TEST_F(NetCalls, DateTimeAndSharingPresence) {
    program([&](dos::Process& p, uint16_t) {
        x86::Regs r = call(p, 0x2B00, 0, 0x0C1F, 0, 1999);  // 31 Dec 1999
        EXPECT_EQ(r.al(), 0);
        r = call(p, 0x2D00, 0, 0x3B00, 0, 0x173B);  // 23:59:59
        EXPECT_EQ(r.al(), 0);
        // Two seconds after 23:59:59 it is 00:00:01 on the next day, so day, month and year must
        // all roll over together.
        p.machine.clock().advance(2 * x86::Clock::SECOND);
        r = call(p, 0x2A00);
        EXPECT_EQ(r.cx(), 2000);
        EXPECT_EQ(r.dh(), 1);
        EXPECT_EQ(r.dl(), 1);
        EXPECT_EQ(r.al(), 6);  // a Saturday
        r = call(p, 0x2C00);
        EXPECT_EQ(r.ch(), 0);
        EXPECT_EQ(r.dh(), 1);
        EXPECT_EQ(call(p, 0x2B00, 0, 0x021E, 0, 2001).al(), 0xFF);  // 30 Feb
        EXPECT_EQ(call(p, 0x2D00, 0, 0, 0, 0x1800).al(), 0xFF);     // 24:00
    });
    // Asks the multiplex interrupt directly, outside a program. The answer overwrites AL, so AX is
    // loaded again before the second call, which must see the changed flag.
    x86::Regs r;
    r.set_ax(0x1000);
    pc.machine.interrupt(0x2F, r);
    EXPECT_EQ(r.al(), 0xFF);
    pc.dos.share_installed = false;
    r.set_ax(0x1000);
    pc.machine.interrupt(0x2F, r);
    EXPECT_EQ(r.al(), 0x00);
}

} // namespace
