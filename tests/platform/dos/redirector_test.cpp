/*
 * Checks what DOS passes to a network redirector and what it makes of the answers. A fake
 * redirector hooks int 2Fh, records registers, stack word, names and pointers of each AH=11h call,
 * then runs the answer a test has set for that subfunction. Drive F is marked as a network drive
 * in its CDS, so int 21h calls on F: names arrive at the fake, usually after a qualify call. The
 * fixture must set the version and the drive before the fake is hooked, and its tests run once as
 * DOS 3.30 and once as DOS 5.0.
 */
#include "platform/dos/dos.h"
#include "platform/pc/dos_pc.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using x86::FarPtr;

// A redirector on int 2Fh AH=11h that records what DOS hands it and answers as a test says.
struct FakeRedirector {
    struct Call {
        uint8_t al;
        // The word DOS pushed before the interrupt. It is read at SP+6 because IP, CS and the
        // flags, two bytes each, lie on top of it.
        uint16_t stack_word;
        uint16_t ss;
        x86::Regs regs;
        std::string name1, name2;
        FarPtr current_cds, dta;
    };
    pc::DosPc& pc;
    std::vector<Call> calls;
    // Keyed by the subfunction in AL. An answer runs after carry has been cleared, so a
    // subfunction without one succeeds, and an answer may still set carry to fail.
    std::map<uint8_t, std::function<void(x86::Regs&)>> answers;
    bool qualify_unc = true;

    explicit FakeRedirector(pc::DosPc& p) : pc(p) {
        x86::Machine& m = pc.machine;
        // The old vector must be read before the hook is set, or the calls passed on below would
        // come straight back here.
        FarPtr previous = m.vector(0x2F);
        m.bind({0x7000, 0}, [this, &m, previous](x86::Regs& r) {
            if (r.ah() != 0x11) return m.call(previous, r);
            x86::Memory& mem = m.memory();
            const dos::Layout& l = pc.dos.layout();
            Call c{r.al(), mem.read16({r.ss, uint16_t(r.sp() + 6)}), r.ss, r, "", "", {}, {}};
            // The layout says where DOS keeps a 16-bit pointer to the name. The name is read from
            // the same segment, so this works only while SS is DOS's data segment.
            c.name1 = mem.read_cstring({r.ss, mem.read16({r.ss, l.first_name_ptr})}, 127);
            c.name2 = mem.read_cstring({r.ss, mem.read16({r.ss, l.second_name_ptr})}, 127);
            c.current_cds = FarPtr::from_dword(mem.read32({r.ss, l.current_cds}));
            c.dta = FarPtr::from_dword(mem.read32({r.ss, uint16_t(l.sda + 0x0C)}));
            if (r.al() == 0x23) {
                std::string name = mem.read_cstring({r.ds, r.si()}, 127);
                // Only names that begin with two backslashes are accepted and copied to ES:DI with
                // their NUL. Carry for the others, such as "F:\NEW", leaves it to DOS to qualify
                // them.
                if (qualify_unc && name.rfind("\\\\", 0) == 0) {
                    mem.write_bytes({r.es, r.di()}, std::span(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1));
                    // An offset of FFFFh marks that no CDS belongs to the name. A create on such a
                    // name then arrives as subfunction 18h instead of 17h.
                    mem.write16({r.ss, l.current_cds}, 0xFFFF);
                    r.set_carry(false);
                } else {
                    r.set_carry(true);
                }
                // The record was copied on entry, so it shows the registers and the CDS pointer as
                // DOS passed them, not the changes made just above.
                calls.push_back(c);
                return;
            }
            calls.push_back(c);
            r.set_carry(false);
            if (auto it = answers.find(r.al()); it != answers.end()) it->second(r);
        });
        m.set_vector(0x2F, {0x7000, 0});
    }
    std::vector<uint8_t> subfunctions() const {
        std::vector<uint8_t> out;
        for (const Call& c : calls) out.push_back(c.al);
        return out;
    }
};

struct Program {
    dos::Process& p;
    static constexpr uint16_t DATA = 0x0800;
    uint16_t ds() const { return uint16_t(p.psp + DATA); }
    // With a name, the text goes to offset 0 of the scratch segment and DX is forced to 0; without
    // one, the caller's DX stays. AX and DS are overwritten in both cases, while ES is kept, which
    // the rename needs.
    x86::Regs call(uint16_t ax, const std::string& name = "", x86::Regs r = {}) {
        if (!name.empty())
            p.machine.memory().write_bytes({ds(), 0}, std::span(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1));
        r.set_ax(ax);
        r.ds = ds();
        if (!name.empty()) r.set_dx(0);
        p.int86(0x21, r);
        return r;
    }
};

// Drive F redirected as the redirector leaves a CDS: network flags, the network name and its root length.
void redirect_f(pc::DosPc& pc, const std::string& path = "\\\\SRV\\VOL\\") {
    x86::Memory& mem = pc.machine.memory();
    FarPtr c = pc.dos.cds(5);
    mem.write_bytes(c, std::span(reinterpret_cast<const uint8_t*>(path.c_str()), path.size() + 1));
    mem.write16(c + 0x43, 0xC000);
    // The root is "\\SRV\VOL", 2 + 3 + 1 + 3 = 9 characters, so offset 9 is the backslash where
    // the path within the volume begins.
    mem.write16(c + 0x4F, 9);
}

class Redirector : public ::testing::TestWithParam<int> {
protected:
    pc::DosPc pc;
    std::optional<FakeRedirector> rd;
    void SetUp() override {
        pc.dos.set_version(uint8_t(GetParam()), GetParam() == 3 ? 30 : 0);
        // Last drive G brings F, index 5 counted from A = 0, into the drive range before its CDS
        // is filled in.
        pc.dos.set_lastdrive('G');
        redirect_f(pc);
        rd.emplace(pc);
    }
};

TEST_P(Redirector, OpenReadCloseOfANetworkFile) {
    rd->answers[0x16] = [this](x86::Regs& r) {
        // The client fills the SFT: remote, with its own fields.
        pc.machine.memory().write16({r.es, uint16_t(r.di() + 0x05)}, 0x8045);
        pc.machine.memory().write32({r.es, uint16_t(r.di() + 0x11)}, 1234);
    };
    // Returning one byte less than asked shows that AX comes from the redirector: 100 requested,
    // 99 reported.
    rd->answers[0x08] = [](x86::Regs& r) { r.set_cx(uint16_t(r.cx() - 1)); };
    pc.dos.run("APP", [&](dos::Process& p) {
        Program a{p};
        x86::Regs r = a.call(0x3D02, "f:\\dir\\..\\Sub\\a.txt");
        EXPECT_FALSE(r.carry()) << std::hex << r.ax();
        uint16_t handle = r.ax();
        // Guards the indexing of the second record below; without it a missing open would read
        // past the vector.
        if (rd->calls.size() < 2) {
            ADD_FAILURE() << "no open reached the redirector";
            return 1;
        }
        EXPECT_EQ(rd->calls[0].al, 0x23) << "the name is qualified first";
        // This reference points into a vector that grows with each recorded call, so all checks of
        // the open must come before the read.
        const auto& open = rd->calls[1];
        EXPECT_EQ(open.al, 0x16);
        EXPECT_EQ(open.stack_word, 0x0002) << "the open mode";
        EXPECT_EQ(open.ss, dos::Dos::DATA_SEGMENT);
        EXPECT_EQ(open.name1, "\\\\SRV\\VOL\\SUB\\A.TXT");
        EXPECT_EQ(open.current_cds, pc.dos.cds(5));
        // The handle indexes the table in the PSP, whose byte in turn is the index of the SFT
        // entry that the redirector was given in ES:DI.
        uint8_t index = p.machine.memory().read8({p.psp, uint16_t(0x18 + handle)});
        FarPtr sft = pc.dos.sft_entry(index);
        EXPECT_EQ((FarPtr{open.regs.es, open.regs.di()}), sft);
        EXPECT_EQ(p.machine.memory().read16(sft), 1) << "in use after the open";
        EXPECT_EQ(p.machine.memory().read_bytes(sft + 0x20, 11), (std::vector<uint8_t>{'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 'T', 'X', 'T'}));
        // Reads go to the redirector with the buffer as the DTA; AX is what it moved.
        x86::Regs rd_regs;
        rd_regs.set_bx(handle);
        rd_regs.set_cx(100);
        rd_regs.set_dx(0x0200);
        r = a.call(0x3F00, "", rd_regs);
        EXPECT_FALSE(r.carry());
        EXPECT_EQ(r.ax(), 99);
        EXPECT_EQ(rd->calls.back().al, 0x08);
        EXPECT_EQ(rd->calls.back().dta, (FarPtr{a.ds(), 0x0200}));
        EXPECT_EQ(rd->calls.back().regs.cx(), 100);
        x86::Regs close;
        close.set_bx(handle);
        EXPECT_FALSE(a.call(0x3E00, "", close).carry());
        EXPECT_EQ(rd->calls.back().al, 0x06);
        EXPECT_TRUE(a.call(0x3E00, "", close).carry()) << "the handle is gone";
        return 0;
    });
    // Ending the program tells the redirector.
    auto subs = rd->subfunctions();
    // Needed before the next line, where size() - 2 would wrap around if fewer than two calls were
    // recorded.
    ASSERT_GE(subs.size(), 2u);
    EXPECT_EQ(subs[subs.size() - 2], 0x1D);
    EXPECT_EQ(subs.back(), 0x22);
}

TEST_P(Redirector, NameCallsAndTheirStackWords) {
    struct Case {
        uint16_t ax;
        const char* name;
        uint16_t cx;
        uint8_t subfunction;
        uint16_t stack_word;
        const char* name1;
    };
    // The change of directory has to stay last: it makes SUB current on F, which the relative name
    // after the loop depends on, while the rows above use full paths and do not depend on order.
    const Case cases[] = {
        {0x3900, "F:\\NEW", 0, 0x03, 0, "\\\\SRV\\VOL\\NEW"},
        {0x3A00, "F:\\OLD", 0, 0x01, 0, "\\\\SRV\\VOL\\OLD"},
        {0x4100, "F:\\..\\..\\X.TXT", 0, 0x13, 0, "\\\\SRV\\VOL\\X.TXT"},  // never above the root
        {0x4301, "F:\\X.TXT", 0x0021, 0x0E, 0x0021, "\\\\SRV\\VOL\\X.TXT"},
        {0x4300, "F:\\X.TXT", 0, 0x0F, 0, "\\\\SRV\\VOL\\X.TXT"},
        {0x3C00, "F:\\C.TXT", 0x0020, 0x17, 0x0020, "\\\\SRV\\VOL\\C.TXT"},
        {0x5B00, "F:\\C.TXT", 0x0020, 0x17, 0x0120, "\\\\SRV\\VOL\\C.TXT"},  // create new: high byte set
        {0x3C00, "\\\\SRV\\VOL\\U.TXT", 0x0000, 0x18, 0x0000, "\\\\SRV\\VOL\\U.TXT"},  // no CDS
        {0x3B00, "F:\\SUB", 0, 0x05, 0, "\\\\SRV\\VOL\\SUB"},
    };
    pc.dos.run("APP", [&](dos::Process& p) {
        Program a{p};
        for (const Case& c : cases) {
            rd->calls.clear();
            x86::Regs in;
            in.set_cx(c.cx);
            x86::Regs r = a.call(c.ax, c.name, in);
            EXPECT_FALSE(r.carry()) << std::hex << c.ax << " " << c.name;
            EXPECT_EQ(rd->calls.size(), 2u) << c.name;
            if (rd->calls.size() != 2) continue;
            EXPECT_EQ(rd->calls[1].al, c.subfunction) << c.name;
            EXPECT_EQ(rd->calls[1].stack_word, c.stack_word) << c.name;
            EXPECT_EQ(rd->calls[1].name1, c.name1) << c.name;
        }
        // After the change of directory a relative name starts there.
        rd->calls.clear();
        // Function 0Eh counts drives from A = 0, so 5 selects F. "B.TXT" then has to pick up both
        // the drive and the directory SUB.
        a.call(0x0E00, "", [] { x86::Regs r; r.set_dl(5); return r; }());
        a.call(0x4100, "B.TXT");
        EXPECT_EQ(rd->calls.back().name1, "\\\\SRV\\VOL\\SUB\\B.TXT");
        // Local names only meet the qualify call.
        rd->calls.clear();
        a.call(0x3900, "A:\\LOCAL");
        EXPECT_EQ(rd->subfunctions(), (std::vector<uint8_t>{0x23}));
        // A rename names both, on the same drive only.
        rd->calls.clear();
        // The 11 bytes are the ten characters of the new name and its NUL. It goes to offset 100h
        // because call() writes the old name at offset 0.
        p.machine.memory().write_bytes({a.ds(), 0x100}, std::span(reinterpret_cast<const uint8_t*>("F:\\NEW.TXT"), 11));
        x86::Regs ren;
        ren.es = a.ds();
        ren.set_di(0x100);
        EXPECT_FALSE(a.call(0x5600, "F:\\OLD.TXT", ren).carry());
        EXPECT_EQ(rd->calls.back().al, 0x11);
        EXPECT_EQ(rd->calls.back().name1, "\\\\SRV\\VOL\\OLD.TXT");
        EXPECT_EQ(rd->calls.back().name2, "\\\\SRV\\VOL\\NEW.TXT");
        return 0;
    });
}

TEST_P(Redirector, FindFirstAndNextConvertTheRedirectorsRecord) {
    int found = 0;
    auto fill = [&](x86::Regs& r) {
        // The redirector writes into the DTA that DOS set: the search state, then a directory entry.
        x86::Memory& mem = pc.machine.memory();
        // The address is read anew on each call, as DOS points the DTA at its own buffer for the
        // search and the program's DTA is filled only afterwards.
        FarPtr dta = FarPtr::from_dword(mem.read32({r.ss, uint16_t(pc.dos.layout().sda + 0x0C)}));
        mem.write8(dta, 0x85);
        const char* fcb = found == 0 ? "README  TXT" : "MAKEFILE   ";
        // The directory entry starts at 15h, so its fields follow from there: attribute at 15h +
        // 0Bh = 20h, time at 15h + 16h = 2Bh, date at 2Dh and size at 31h. The name is 8 + 3
        // characters padded with blanks, which DOS must turn into "README.TXT", or "MAKEFILE"
        // without a dot.
        mem.write_bytes(dta + 0x15, std::span(reinterpret_cast<const uint8_t*>(fcb), 11));
        mem.write8(dta + 0x20, 0x20);
        mem.write16(dta + 0x2B, 0x1234);
        mem.write16(dta + 0x2D, 0x5678);
        mem.write32(dta + 0x31, 777);
        ++found;
    };
    rd->answers[0x1B] = fill;
    rd->answers[0x1C] = fill;
    pc.dos.run("APP", [&](dos::Process& p) {
        Program a{p};
        x86::Memory& mem = p.machine.memory();
        x86::Regs in;
        in.set_cx(0x0016);
        EXPECT_FALSE(a.call(0x4E00, "F:\\*.*", in).carry());
        EXPECT_EQ(mem.read8({dos::Dos::DATA_SEGMENT, pc.dos.layout().search_attribute}), 0x16);
        // The program never sets a DTA, so the default one at offset 80h of the PSP receives the
        // converted result.
        FarPtr dta{p.psp, 0x80};
        EXPECT_EQ(mem.read8(dta), 0x85);
        EXPECT_EQ(mem.read_cstring(dta + 30, 13), "README.TXT");
        EXPECT_EQ(mem.read8(dta + 21), 0x20);
        EXPECT_EQ(mem.read16(dta + 22), 0x1234);
        EXPECT_EQ(mem.read16(dta + 24), 0x5678);
        EXPECT_EQ(mem.read32(dta + 26), 777u);
        EXPECT_FALSE(a.call(0x4F00).carry());
        EXPECT_EQ(rd->calls.back().al, 0x1C);
        EXPECT_EQ(mem.read_cstring(dta + 30, 13), "MAKEFILE");
        EXPECT_EQ(mem.read16(FarPtr{p.psp, 0x80} + 0), 0x85) << "the program's DTA is its own again";
        return 0;
    });
}

TEST_P(Redirector, HandleCallsAndTheNetworkFunctions) {
    rd->answers[0x16] = [this](x86::Regs& r) { pc.machine.memory().write16({r.es, uint16_t(r.di() + 0x05)}, 0x8045); };
    rd->answers[0x21] = [](x86::Regs& r) {
        r.set_dx(0);
        r.set_ax(uint16_t(500 + r.dx()));
    };
    rd->answers[0x0C] = [](x86::Regs& r) {
        r.set_ax(4);
        r.set_bx(1000);
        r.set_cx(512);
        r.set_dx(300);
    };
    rd->answers[0x1E] = [](x86::Regs& r) {
        r.set_bx(0x0004);
        r.set_cx(0x0180);
    };
    pc.dos.run("APP", [&](dos::Process& p) {
        Program a{p};
        uint16_t h = a.call(0x3D00, "F:\\A.TXT").ax();
        x86::Regs s;
        s.set_bx(h);
        s.set_cx(0);
        s.set_dx(0);
        x86::Regs r = a.call(0x4202, "", s);
        EXPECT_EQ(rd->calls.back().al, 0x21);
        EXPECT_EQ(r.ax(), 500);
        // The last recorded call is still the seek from the end, so finding 21h here again means
        // that nothing new was sent.
        r = a.call(0x4200, "", s);
        EXPECT_EQ(rd->calls.back().al, 0x21) << "a seek from the start stays with DOS";
        EXPECT_FALSE(a.call(0x6800, "", s).carry());
        EXPECT_EQ(rd->calls.back().al, 0x07);
        // Lock: DOS 3 in registers and the stack word, DOS 4 in a block at DS:BP in DOS's segment.
        x86::Regs lk;
        lk.set_bx(h);
        lk.set_cx(0x0001);
        lk.set_dx(0x0002);
        lk.set_si(0x0003);
        lk.set_di(0x0004);
        a.call(0x5C01, "", lk);
        // The registers give offset 00010002h in CX:DX and length 00030004h in SI:DI. DOS 3 passes
        // the low word of the length on the stack, while the later layout stores both values as
        // two dwords, with BL holding 1 for unlock.
        const auto& lock = rd->calls.back();
        if (GetParam() == 3) {
            EXPECT_EQ(lock.al, 0x0B);
            EXPECT_EQ(lock.stack_word, 0x0004);
            EXPECT_EQ(lock.regs.si(), 0x0003);
            EXPECT_EQ(lock.regs.cx(), 0x0001);
        } else {
            EXPECT_EQ(lock.al, 0x0A);
            EXPECT_EQ(lock.regs.bl(), 1);
            EXPECT_EQ(lock.regs.ds, dos::Dos::DATA_SEGMENT);
            EXPECT_EQ(p.machine.memory().read32({lock.regs.ds, lock.regs.bp()}), 0x00010002u);
            EXPECT_EQ(p.machine.memory().read32({lock.regs.ds, uint16_t(lock.regs.bp() + 4)}), 0x00030004u);
        }
        x86::Regs d;
        // Function 36h counts drives from A = 1, so 6 is F here, the same drive that cds(5) names.
        d.set_dl(6);
        r = a.call(0x3600, "", d);
        EXPECT_EQ(rd->calls.back().al, 0x0C);
        EXPECT_EQ(rd->calls.back().current_cds, pc.dos.cds(5));
        EXPECT_EQ(r.bx(), 1000);
        EXPECT_EQ(r.dx(), 300);
        x86::Regs red;
        red.set_bx(0);
        // The redirector receives the program's whole AX as the stack word, which is how it tells
        // the functions that share one subfunction apart.
        r = a.call(0x5F02, "", red);
        EXPECT_EQ(rd->calls.back().al, 0x1E);
        EXPECT_EQ(rd->calls.back().stack_word, 0x5F02);
        EXPECT_EQ(r.bx(), 0x0004);
        EXPECT_EQ(r.cx(), 0x0180);
        a.call(0x5E02, "", red);
        EXPECT_EQ(rd->calls.back().stack_word, 0x5E02);
        EXPECT_EQ(rd->calls.back().al, 0x1F);
        a.call(0x5D08, "", red);
        EXPECT_EQ(rd->calls.back().al, 0x25);
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, Redirector, ::testing::Values(3, 5));

// The CDS still marks F as a network drive, but nobody answers on int 2Fh. The open must then fail
// with an error instead of falling back to a local file.
TEST(RedirectorAbsent, NetworkDrivesFailWithoutOne) {
    pc::DosPc pc;
    pc.dos.set_lastdrive('G');
    redirect_f(pc);
    pc.dos.run("APP", [&](dos::Process& p) {
        Program a{p};
        x86::Regs r = a.call(0x3D00, "F:\\A.TXT");
        EXPECT_TRUE(r.carry());
        EXPECT_EQ(r.ax(), dos::ERROR_INVALID_FUNCTION);
        return 0;
    });
}

} // namespace
