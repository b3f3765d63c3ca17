/*
 * Lets a C++ test act as a DOS program by turning method calls into int 21h register calls.
 * Arguments are first copied into fixed places in one segment of the process's memory, then the
 * interrupt runs, and results are taken from the registers or read back from that segment. The
 * places are shared by all calls, so each call overwrites what an earlier one left there.
 * Failures, which DOS reports with the carry flag, come back as the negated error code, apart from
 * the find and the redirection list entry.
 */
#pragma once
#include "platform/dos/dos.h"

#include <string>
#include <utility>
#include <vector>

namespace e2e {

using x86::FarPtr;

// A DOS program's int 21h calls, with its strings and buffers in the program's own memory.
struct Program {
    dos::Process& p;
    x86::Memory& mem;
    uint16_t seg;
    // Segments count 16-byte paragraphs, so psp + 0x100 lies 4096 bytes above the PSP.
    explicit Program(dos::Process& proc) : p(proc), mem(proc.machine.memory()), seg(uint16_t(proc.psp + 0x100)) {}

    // A name has 256 bytes with its closing zero before it runs into the next area. BUFFER has
    // 0xF000 bytes up to the end of the segment, which bounds one read or write. list_entry uses
    // 0x300 and 0x400, between DTA and BUFFER.
    static constexpr uint16_t NAME1 = 0x0000, NAME2 = 0x0100, DTA = 0x0200, BUFFER = 0x1000;

    x86::Regs call(x86::Regs r) {
        p.int86(0x21, r);
        return r;
    }
    // Copies the closing zero too, as DOS expects. A second text at the same offset replaces the
    // first, so calls with two strings use NAME1 and NAME2.
    FarPtr text(uint16_t at, const std::string& s) {
        mem.write_bytes({seg, at}, std::span(reinterpret_cast<const uint8_t*>(s.c_str()), s.size() + 1));
        return {seg, at};
    }
    // A call on a name in DS:DX; returns AX, or the error with its sign flipped.
    int on_name(uint16_t ax, const std::string& name, uint16_t cx = 0) {
        x86::Regs r;
        r.set_ax(ax);
        r.set_cx(cx);
        FarPtr n = text(NAME1, name);
        r.ds = n.seg;
        r.set_dx(n.off);
        r = call(r);
        return r.carry() ? -int(r.ax()) : int(r.ax());
    }
    // For calls whose AX means nothing on success: an AX of 5 without carry becomes 0, while an
    // error of -5 stays -5.
    int status(uint16_t ax, const std::string& name, uint16_t cx = 0) { return std::min(on_name(ax, name, cx), 0); }
    int open(const std::string& name, uint8_t mode) { return on_name(uint16_t(0x3D00 | mode), name); }
    int create(const std::string& name, uint8_t attributes = 0) { return on_name(0x3C00, name, attributes); }
    int create_new(const std::string& name) { return on_name(0x5B00, name); }
    int mkdir(const std::string& name) { return status(0x3900, name); }
    int rmdir(const std::string& name) { return status(0x3A00, name); }
    int chdir(const std::string& name) { return status(0x3B00, name); }
    int remove(const std::string& name) { return status(0x4100, name); }
    int set_attributes(const std::string& name, uint8_t a) { return status(0x4301, name, a); }
    // Does not go through on_name because the attributes come back in CX, not AX.
    int attributes(const std::string& name) {
        x86::Regs r;
        r.set_ax(0x4300);
        FarPtr n = text(NAME1, name);
        r.ds = n.seg;
        r.set_dx(n.off);
        r = call(r);
        return r.carry() ? -int(r.ax()) : int(r.cx());
    }
    int rename(const std::string& from, const std::string& to) {
        x86::Regs r;
        r.set_ah(0x56);
        FarPtr a = text(NAME1, from), b = text(NAME2, to);
        r.ds = a.seg;
        r.set_dx(a.off);
        r.es = b.seg;
        r.set_di(b.off);
        r = call(r);
        return r.carry() ? -int(r.ax()) : 0;
    }
    // Empty data gives CX = 0, which DOS takes as an order to set the file's size to the current
    // position. The result is the count DOS wrote, which can be less than asked.
    int write(int handle, const std::vector<uint8_t>& data) {
        mem.write_bytes({seg, BUFFER}, data);
        x86::Regs r;
        r.set_ah(0x40);
        r.set_bx(uint16_t(handle));
        r.set_cx(uint16_t(data.size()));
        r.ds = seg;
        r.set_dx(BUFFER);
        r = call(r);
        return r.carry() ? -int(r.ax()) : int(r.ax());
    }
    // Reads up to `count` bytes; the error (negative) or the bytes.
    std::pair<int, std::vector<uint8_t>> read(int handle, uint16_t count) {
        x86::Regs r;
        r.set_ah(0x3F);
        r.set_bx(uint16_t(handle));
        r.set_cx(count);
        r.ds = seg;
        r.set_dx(BUFFER);
        r = call(r);
        if (r.carry()) return {-int(r.ax()), {}};
        // AX is the count really read, so old bytes further on in BUFFER are not returned.
        return {int(r.ax()), mem.read_bytes({seg, BUFFER}, r.ax())};
    }
    // `how` is 0 from the start, 1 from the current position, 2 from the end. The result is 64
    // bits wide so that a position of 2 GB or more cannot be taken for a negative error.
    int64_t seek(int handle, uint8_t how, int32_t offset) {
        x86::Regs r;
        r.set_ax(uint16_t(0x4200 | how));
        r.set_bx(uint16_t(handle));
        // The signed offset is split into two words: -100 is 0xFFFFFF9C, so CX = 0xFFFF and DX =
        // 0xFF9C.
        r.set_cx(uint16_t(uint32_t(offset) >> 16));
        r.set_dx(uint16_t(offset));
        r = call(r);
        return r.carry() ? -int64_t(r.ax()) : int64_t(uint32_t(r.dx()) << 16 | r.ax());
    }
    int close(int handle) {
        x86::Regs r;
        r.set_ah(0x3E);
        r.set_bx(uint16_t(handle));
        r = call(r);
        return r.carry() ? -int(r.ax()) : 0;
    }
    // The names a find lists (find first, then find next until it fails), or the first error.
    std::vector<std::string> list(const std::string& pattern, uint8_t attributes = 0x10) {
        // The DTA must be set before find first. DOS keeps the search state there, and find next
        // continues from it, so nothing may write to DTA during the loop.
        x86::Regs d;
        d.set_ah(0x1A);
        d.ds = seg;
        d.set_dx(DTA);
        call(d);
        std::vector<std::string> names;
        x86::Regs r = {};
        r.set_ah(0x4E);
        // 0x10 adds directories to the ordinary files.
        r.set_cx(attributes);
        FarPtr n = text(NAME1, pattern);
        r.ds = n.seg;
        r.set_dx(n.off);
        // Stops at 100 names so that a search that never fails cannot hang the test.
        for (r = call(r); !r.carry() && names.size() < 100; r = call(r)) {
            // The name is at offset 30 of the find data: 8 + 1 + 3 characters and a zero make 13.
            names.push_back(mem.read_cstring({seg, uint16_t(DTA + 30)}, 13));
            r = {};
            r.set_ah(0x4F);
        }
        // An empty result is never returned: a first call that fails with AX = 0x12 gives the
        // single entry "error 18".
        if (names.empty()) names.push_back("error " + std::to_string(r.ax()));
        return names;
    }
    // 'E' becomes "E:" with type 4, a drive.
    int redirect(char letter, const std::string& network_name) { return redirect(std::string(1, letter) + ":", network_name, 4); }
    // Redirects a drive ("E:", type 4) or a printer ("LPT1", type 3).
    int redirect(const std::string& local, const std::string& network_name, uint8_t type) {
        x86::Regs r;
        r.set_ax(0x5F03);
        r.set_bl(type);
        FarPtr l = text(NAME1, local), n = text(NAME2, network_name);
        r.ds = l.seg;
        r.set_si(l.off);
        r.es = n.seg;
        r.set_di(n.off);
        r = call(r);
        return r.carry() ? -int(r.ax()) : 0;
    }
    // Entry `index` of the redirection list (int 21h AX=5F02h): the registers, the local and the network name.
    struct ListEntry {
        x86::Regs r;
        std::string local, network;
    };
    ListEntry list_entry(uint16_t index) {
        x86::Regs r;
        r.set_ax(0x5F02);
        r.set_bx(index);
        r.ds = seg;
        r.set_si(0x300);
        r.es = seg;
        r.set_di(0x400);
        r = call(r);
        // The names are read even when the call failed, so check r.carry() before using them.
        return {r, mem.read_cstring({seg, 0x300}, 16), mem.read_cstring({seg, 0x400}, 64)};
    }
    int cancel(char letter) { return cancel(std::string(1, letter) + ":"); }
    int cancel(const std::string& local) {
        x86::Regs r;
        r.set_ax(0x5F04);
        FarPtr l = text(NAME1, local);
        r.ds = l.seg;
        r.set_si(l.off);
        r = call(r);
        return r.carry() ? -int(r.ax()) : 0;
    }
};

} // namespace e2e
