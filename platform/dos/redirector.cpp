#include "platform/dos/dos.h"

#include <algorithm>
#include <cstring>

// DOS's side of the network redirector interface: int 21h calls on a network drive (CDS flag 8000h), on a
// name the redirector qualifies itself (two backslashes, a redirected device) and on remote SFTs reach the
// redirector through int 2Fh AH=11h as DOS makes them: the name qualified first (1123h, then DOS itself),
// the qualified names and the current CDS in the swappable data area, the call's extra word pushed on the
// stack above the interrupt frame, and SS = DOS's data segment.

namespace dos {

namespace {

constexpr uint16_t LOCK_BLOCK = 0x1E10;
constexpr uint16_t NO_CDS = 0xFFFF;

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

} // namespace

x86::Regs Dos::call_redirector(uint8_t subfunction, x86::Regs r, uint16_t stack_word) {
    x86::Memory& mem = m_.memory();
    uint16_t sp = uint16_t(redirector_sp_ - 2);
    redirector_sp_ = uint16_t(sp - 0x40);  // room for the frame and a nested call's own word
    mem.write16_phys(x86::FarPtr{DATA_SEGMENT, sp}.real_linear(), stack_word);
    r.set_ax(uint16_t(0x1100 | subfunction));
    r.ss = DATA_SEGMENT;
    r.set_sp(sp);
    r.set_carry(true);  // a call that nobody serves comes back failed
    m_.interrupt(0x2F, r);
    redirector_sp_ = uint16_t(sp + 2);
    return r;
}

void Dos::set_current_cds(uint16_t offset) {
    x86::Memory& mem = m_.memory();
    mem.write32_phys(x86::FarPtr{DATA_SEGMENT, layout_.current_cds}.real_linear(),
                     x86::FarPtr{uint16_t(offset == NO_CDS ? 0xFFFF : DATA_SEGMENT), offset}.to_dword());
}

// Qualifies `name` into the SDA buffer at `buffer` for the redirector. Returns the drive of a network CDS,
// 0xFF for a name the redirector qualified itself (no CDS), or -1 when the name is not the network's.
int Dos::network_name(x86::FarPtr name, uint16_t buffer) {
    x86::Memory& mem = m_.memory();
    std::string text = mem.read_cstring(name, 127);
    // The redirector is asked first.
    x86::Regs q;
    q.ds = name.seg;
    q.set_si(name.off);
    q.es = DATA_SEGMENT;
    q.set_di(buffer);
    q = call_redirector(0x23, q, 0);
    if (!q.carry()) return 0xFF;
    // DOS qualifies the rest itself: only names on a network CDS go to the redirector.
    unsigned drive = mem.read8_phys((sda() + SDA_CURRENT_DRIVE).real_linear());
    if (text.size() >= 2 && text[1] == ':') {
        drive = unsigned(std::toupper(uint8_t(text[0])) - 'A');
        text = text.substr(2);
    }
    if (drive >= unsigned(lastdrive_ - 'A' + 1)) return -1;
    x86::FarPtr c = cds(drive);
    if (!(mem.read16_phys((c + CDS_FLAGS).real_linear()) & CDS_NETWORK)) return -1;
    std::string current = mem.read_cstring(c + CDS_PATH, 66);
    uint16_t root = std::min<uint16_t>(mem.read16_phys((c + CDS_ROOT_LENGTH).real_linear()), uint16_t(current.size()));
    std::replace(text.begin(), text.end(), '/', '\\');
    std::vector<std::string> parts;
    auto add = [&](const std::string& path) {
        size_t at = 0;
        while (at <= path.size()) {
            size_t next = path.find('\\', at);
            std::string part = upper(path.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next == std::string::npos ? path.size() + 1 : next + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
                continue;
            }
            parts.push_back(part);
        }
    };
    if (text.empty() || text[0] != '\\') add(current.substr(root));
    add(text);
    std::string qualified = current.substr(0, root);
    for (const std::string& p : parts) qualified += "\\" + p;
    if (parts.empty()) qualified += "\\";
    qualified = qualified.substr(0, 127);
    mem.write_bytes({DATA_SEGMENT, buffer}, std::span(reinterpret_cast<const uint8_t*>(qualified.c_str()), qualified.size() + 1));
    set_current_cds(c.off);
    return int(drive);
}

bool Dos::sft_is_remote(int index) const {
    return index >= 0 && (m_.memory().read16_phys((sft_entry(unsigned(index)) + SFT_DEVICE_INFO).real_linear()) & DEVINFO_REMOTE);
}

// Opens or creates through the redirector into a fresh SFT entry and handle.
void Dos::redirected_open(x86::Regs& r, uint8_t subfunction, uint16_t stack_word, uint16_t mode, uint16_t name_off) {
    x86::Memory& mem = m_.memory();
    int handle = new_handle(), index = new_sft_entry();
    if (handle < 0 || index < 0) return set_error(r, ERROR_TOO_MANY_OPEN_FILES);
    x86::FarPtr e = sft_entry(unsigned(index));
    auto entry = mem.phys(e.real_linear(), layout_.sft_entry);
    std::fill(entry.begin(), entry.end(), 0);
    mem.write16_phys((e + SFT_MODE).real_linear(), mode);
    std::string qualified = mem.read_cstring({DATA_SEGMENT, name_off}, 127);
    std::string last = qualified.substr(qualified.find_last_of("\\:") + 1);
    std::string fcb = fcb_name(last);
    std::memcpy(mem.phys((e + SFT_NAME).real_linear(), 11).data(), fcb.data(), 11);
    mem.write16_phys((e + SFT_OWNER).real_linear(), current_psp());
    x86::Regs q = r;
    q.es = e.seg;
    q.set_di(e.off);
    q = call_redirector(subfunction, q, stack_word);
    if (q.carry()) return set_error(r, q.ax());
    mem.write16_phys((e + SFT_HANDLES).real_linear(), 1);
    mem.write8_phys(jft_entry(current_psp(), uint16_t(handle)).real_linear(), uint8_t(index));
    r.set_ax(uint16_t(handle));
    if (subfunction == 0x2E) r.set_cx(q.cx());
}

// The redirector's find record (search state, then the directory entry) turned into the program's DTA.
void Dos::find_to_dta(x86::FarPtr dta) {
    x86::Memory& mem = m_.memory();
    x86::FarPtr area = sda() + SDA_FIND_AREA;
    auto state = mem.read_bytes(area, 21);
    mem.write_bytes(dta, state);
    mem.write8(dta + 21, mem.read8(area + 0x20));
    mem.write16(dta + 22, mem.read16(area + 0x2B));
    mem.write16(dta + 24, mem.read16(area + 0x2D));
    mem.write32(dta + 26, mem.read32(area + 0x31));
    std::string fcb(reinterpret_cast<const char*>(mem.read_bytes(area + 0x15, 11).data()), 11);
    std::string base = fcb.substr(0, fcb.find_last_not_of(' ', 7) + 1), ext = fcb.substr(8);
    ext = ext.substr(0, ext.find_last_not_of(' ') + 1);
    std::string name = base + (ext.empty() ? "" : "." + ext);
    uint8_t out[13] = {};
    std::memcpy(out, name.data(), std::min<size_t>(12, name.size()));
    mem.write_bytes(dta + 30, out);
}

bool Dos::redirect_call(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    x86::FarPtr dta_field = sda() + SDA_DTA;
    auto name1 = uint16_t(layout_.sda + SDA_NAME1), name2 = uint16_t(layout_.sda + SDA_NAME2);
    switch (r.ah()) {
    case 0x39: case 0x3A: case 0x3B: case 0x41: case 0x43: case 0x3C: case 0x3D: case 0x5B: case 0x4E: {
        int drive = network_name({r.ds, r.dx()}, name1);
        if (drive < 0) return false;
        bool no_cds = drive == 0xFF;
        static constexpr std::pair<uint8_t, uint8_t> simple[] = {{0x39, 0x03}, {0x3A, 0x01}, {0x3B, 0x05}, {0x41, 0x13}};
        for (auto [fn, sub] : simple) {
            if (r.ah() != fn) continue;
            x86::Regs q = call_redirector(sub, r, 0);
            if (q.carry()) return set_error(r, q.ax()), true;
            if (fn == 0x3B && !no_cds) {
                std::string path = mem.read_cstring({DATA_SEGMENT, name1}, 66);
                mem.write_bytes(cds(unsigned(drive)) + CDS_PATH, std::span(reinterpret_cast<const uint8_t*>(path.c_str()), path.size() + 1));
            }
            return true;
        }
        if (r.ah() == 0x43) {
            if (r.al() > 1) return set_error(r, ERROR_INVALID_FUNCTION), true;
            x86::Regs q = call_redirector(r.al() == 0 ? 0x0F : 0x0E, r, r.cx());
            if (q.carry()) return set_error(r, q.ax()), true;
            if (r.al() == 0) r.set_cx(q.ax());
            return true;
        }
        if (r.ah() == 0x3D) {
            redirected_open(r, 0x16, r.al(), r.al(), name1);
            return true;
        }
        if (r.ah() == 0x3C || r.ah() == 0x5B) {
            uint16_t word = uint16_t((r.ah() == 0x5B ? 0x0100 : 0) | (r.cx() & 0xFF));
            redirected_open(r, no_cds ? 0x18 : 0x17, word, 2, name1);
            return true;
        }
        // Find first into DOS's own find record, then into the program's DTA.
        x86::FarPtr dta = x86::FarPtr::from_dword(mem.read32_phys(dta_field.real_linear()));
        mem.write8_phys(x86::FarPtr{DATA_SEGMENT, layout_.search_attribute}.real_linear(), r.cl());
        mem.write32_phys(dta_field.real_linear(), (sda() + SDA_FIND_AREA).to_dword());
        x86::Regs q = call_redirector(no_cds ? 0x19 : 0x1B, r, 0);
        mem.write32_phys(dta_field.real_linear(), dta.to_dword());
        if (q.carry()) return set_error(r, q.ax()), true;
        find_to_dta(dta);
        return true;
    }
    case 0x4F: {
        x86::FarPtr dta = x86::FarPtr::from_dword(mem.read32_phys(dta_field.real_linear()));
        if (!(mem.read8(dta) & 0x80)) return false;
        mem.write_bytes(sda() + SDA_FIND_AREA, mem.read_bytes(dta, 21));
        mem.write32_phys(dta_field.real_linear(), (sda() + SDA_FIND_AREA).to_dword());
        x86::Regs q = call_redirector(0x1C, r, 0);
        mem.write32_phys(dta_field.real_linear(), dta.to_dword());
        if (q.carry()) return set_error(r, q.ax()), true;
        find_to_dta(dta);
        return true;
    }
    case 0x56: {
        int from = network_name({r.ds, r.dx()}, name1);
        if (from < 0) return false;
        int to = network_name({r.es, r.di()}, name2);
        if (to != from) return set_error(r, 0x11), true;  // not the same device
        x86::Regs q = call_redirector(0x11, r, 0);
        if (q.carry()) set_error(r, q.ax());
        return true;
    }
    case 0x6C: {
        if (major_ < 4) return false;
        int drive = network_name({r.ds, r.si()}, name1);
        if (drive < 0) return false;
        mem.write8_phys(x86::FarPtr{DATA_SEGMENT, layout_.extended_open_action}.real_linear(), r.dl());
        redirected_open(r, 0x2E, r.cx(), r.bl(), name1);
        return true;
    }
    case 0x36: {
        unsigned drive = r.dl() ? r.dl() - 1u : mem.read8_phys((sda() + SDA_CURRENT_DRIVE).real_linear());
        if (drive >= unsigned(lastdrive_ - 'A' + 1) ||
            !(mem.read16_phys((cds(drive) + CDS_FLAGS).real_linear()) & CDS_NETWORK))
            return false;
        set_current_cds(cds(drive).off);
        x86::Regs q = call_redirector(0x0C, r, 0);
        r.set_ax(q.ax());
        r.set_bx(q.bx());
        r.set_cx(q.cx());
        r.set_dx(q.dx());
        return true;
    }
    case 0x3E: case 0x3F: case 0x40: case 0x42: case 0x68: case 0x5C: {
        int index = jft_lookup(r.bx());
        if (!sft_is_remote(index)) return false;
        x86::FarPtr e = sft_entry(unsigned(index));
        x86::Regs q = r;
        q.es = e.seg;
        q.set_di(e.off);
        if (r.ah() == 0x3F || r.ah() == 0x40) {
            x86::FarPtr dta = x86::FarPtr::from_dword(mem.read32_phys(dta_field.real_linear()));
            mem.write32_phys(dta_field.real_linear(), x86::FarPtr{r.ds, r.dx()}.to_dword());
            q = call_redirector(r.ah() == 0x3F ? 0x08 : 0x09, q, 0);
            mem.write32_phys(dta_field.real_linear(), dta.to_dword());
            if (q.carry()) return set_error(r, q.ax()), true;
            r.set_ax(q.cx());
            return true;
        }
        if (r.ah() == 0x3E) {
            q = call_redirector(0x06, q, 0);
            if (q.carry()) return set_error(r, q.ax()), true;
            mem.write8_phys(jft_entry(current_psp(), r.bx()).real_linear(), 0xFF);
            return true;
        }
        if (r.ah() == 0x68) {
            q = call_redirector(0x07, q, 0);
            if (q.carry()) set_error(r, q.ax());
            return true;
        }
        if (r.ah() == 0x42) {
            if (r.al() != 2) return false;  // positions from the start or the current place are DOS's own work
            q = call_redirector(0x21, q, 0);
            if (q.carry()) return set_error(r, q.ax()), true;
            mem.write32_phys((e + SFT_POSITION).real_linear(), uint32_t(q.dx()) << 16 | q.ax());
            r.set_ax(q.ax());
            r.set_dx(q.dx());
            return true;
        }
        // Lock and unlock: DOS 3 passes the range in registers and the stack word, DOS 4 in a block.
        if (r.al() > 1) return set_error(r, ERROR_INVALID_FUNCTION), true;
        if (major_ <= 3) {
            q.set_cx(r.cx());
            q.set_dx(r.dx());
            q.set_si(r.si());
            q = call_redirector(r.al() == 0 ? 0x0A : 0x0B, q, r.di());
        } else {
            x86::FarPtr block{DATA_SEGMENT, LOCK_BLOCK};
            mem.write32_phys(block.real_linear(), uint32_t(r.cx()) << 16 | r.dx());
            mem.write32_phys((block + 4).real_linear(), uint32_t(r.si()) << 16 | r.di());
            q.set_bl(r.al());
            q.ds = DATA_SEGMENT;
            q.set_bp(LOCK_BLOCK);
            q = call_redirector(0x0A, q, 0);
        }
        if (q.carry()) set_error(r, q.ax());
        return true;
    }
    case 0x5F:
    case 0x5E:
    case 0x5D: {
        uint8_t sub = 0;
        if (r.ah() == 0x5F && r.al() >= 0x02 && r.al() <= 0x05) sub = 0x1E;
        if (r.ah() == 0x5E && (r.al() == 0x02 || r.al() == 0x03)) sub = 0x1F;
        if (r.ah() == 0x5D && r.al() >= 0x07 && r.al() <= 0x09) sub = 0x25;
        if (!sub) return false;
        x86::Regs q = call_redirector(sub, r, r.ax());
        uint16_t ss = r.ss, sp = r.sp();
        r = q;
        r.ss = ss;
        r.set_sp(sp);
        if (q.carry()) set_error(r, q.ax());
        return true;
    }
    default:
        return false;
    }
}

void Dos::end_process_on_network(uint16_t psp) {
    (void)psp;  // the current PSP is still the ending program's: the redirector reads it from the SDA
    call_redirector(0x1D, x86::Regs{}, 0);
    call_redirector(0x22, x86::Regs{}, 0);
}

} // namespace dos
