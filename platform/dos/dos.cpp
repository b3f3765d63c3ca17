/*
 * Serves the DOS interrupts for programs written as C++ functions, keeping DOS's own tables in
 * emulated memory and the files on the host. run() builds an environment and a PSP, calls the
 * program, and cleans up when a Terminated exception reaches it. An int 21h call goes through
 * int21, which counts it in InDOS, to dispatch21, which picks the handler by AH. A file handle
 * leads from the PSP's handle table to an SFT entry and from there, by the same index, to the host
 * descriptor in open_. The data segment has to be built before other code reads those tables.
 */
#include "platform/dos/dos.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace dos {

namespace fs = std::filesystem;

namespace {

// Thrown by functions 4Ch and 31h through the program's own frames back to Dos::run, as the terminate
// unwinds a real program's stack.
struct Terminated {
    uint8_t code;
    bool resident;
    // Has a meaning when resident is set: the size the program's block keeps after it ends.
    uint16_t paragraphs;
};

// One positioned read or write of a host file: a regular file moves everything in one call, short only at its
// end or on an error. Returns how many bytes moved.
size_t moved(ssize_t n) { return n < 0 ? 0 : size_t(n); }

// Touches the registers alone; set_error also stores the code in the swappable data area.
void fail(x86::Regs& r, uint16_t error) {
    r.set_ax(error);
    r.set_carry(true);
}

// Offsets of the device headers and tables in the data segment, after the swappable data area.
constexpr uint16_t DEVICES = 0x0B00, DEVICE_SIZE = 0x12;
// The order matters: build_data_segment treats index 0 as CON and index 6 as CLOCK$. Names are
// blank-padded because they are copied and compared at a fixed width of eight.
constexpr const char* DEVICE_NAMES[] = {"CON     ", "AUX     ", "PRN     ", "LPT1    ", "LPT2    ", "LPT3    ",
                                        "CLOCK$  "};
constexpr unsigned DEVICE_COUNT = 7;
// These offsets lie within the 2000h bytes that build_data_segment clears, and each table has to
// end before the next begins. The directory array has A00h bytes before the patch sites, which
// holds 26 drives at up to 98 bytes an entry.
constexpr uint16_t SFT_BLOCK = 0x0C00, FCB_SFT_BLOCK = 0x1300, CDS_ARRAY = 0x1400, PATCH_SITES = 0x1E00;
// The first three SFT entries are the standard devices: AUX, CON, PRN (the order DOS opens them in).
constexpr uint8_t SFT_AUX = 0, SFT_CON = 1, SFT_PRN = 2;
constexpr uint8_t JFT_CLOSED = 0xFF;

// The critical section DOS brackets its disk work with once the patch sites are enabled (50h written).
constexpr uint8_t PATCH_ENABLED = 0x50, PATCH_DISABLED = 0xC3;

// DOS reaches its own data, the PSPs and the environments by real-mode address, whatever mode the caller
// runs in (Windows calls it from protected mode with selectors in the registers).
class RealView {
public:
    explicit RealView(x86::Memory& m) : m_(m) {}
    uint8_t read8(x86::FarPtr p) const { return m_.read8_phys(p.real_linear()); }
    uint16_t read16(x86::FarPtr p) const { return m_.read16_phys(p.real_linear()); }
    uint32_t read32(x86::FarPtr p) const { return m_.read32_phys(p.real_linear()); }
    void write8(x86::FarPtr p, uint8_t v) { m_.write8_phys(p.real_linear(), v); }
    void write16(x86::FarPtr p, uint16_t v) { m_.write16_phys(p.real_linear(), v); }
    void write32(x86::FarPtr p, uint32_t v) { m_.write32_phys(p.real_linear(), v); }
    std::span<uint8_t> span(x86::FarPtr p, uint32_t len) { return m_.phys(p.real_linear(), len); }
    void write_bytes(x86::FarPtr p, std::span<const uint8_t> b) { std::copy(b.begin(), b.end(), span(p, uint32_t(b.size())).begin()); }
    std::vector<uint8_t> read_bytes(x86::FarPtr p, uint32_t len) const {
        auto s = m_.phys(p.real_linear(), len);
        return {s.begin(), s.end()};
    }
    // Stops at the NUL or after max characters, so a field without a terminator does not run on
    // into the next one.
    std::string read_cstring(x86::FarPtr p, uint32_t max) const {
        std::string out;
        for (uint32_t i = 0; i < max; ++i) {
            char c = char(read8(p + uint16_t(i)));
            if (!c) break;
            out.push_back(c);
        }
        return out;
    }

private:
    x86::Memory& m_;
};

} // namespace

// own_2f_ and own_2a_ hold the addresses of DOS's own handlers, which stay known after a program
// points those vectors elsewhere. The int 2Ah handler does nothing; it gives the calls from
// critical_section a place to land. Vectors 23h, 28h and 1Bh share one empty handler.
Dos::Dos(x86::Machine& m, bios::Bios& b) : m_(m), bios_(b), code_(m, SEGMENT) {
    m_.set_vector(0x21, code_.add([this](x86::Regs& r) { int21(r); }));
    own_2f_ = code_.add([this](x86::Regs& r) { int2f(r); });
    own_2a_ = code_.add([](x86::Regs&) {});
    m_.set_vector(0x2F, own_2f_);
    m_.set_vector(0x2A, own_2a_);
    m_.set_vector(0x24, code_.add([this](x86::Regs& r) { int24(r); }));
    x86::FarPtr iret = code_.add([](x86::Regs&) {});
    for (uint8_t v : {0x23, 0x28, 0x1B}) m_.set_vector(v, iret);
    build_data_segment();
}

Dos::~Dos() {
    // A resident program keeps its files open after run() returns, so descriptors can still be
    // left at this point.
    for (auto& [index, f] : open_)
        if (f.fd >= 0) ::close(f.fd);
}

// Table offsets and entry sizes differ between the two layouts, so the whole segment is rebuilt.
// That clears the SFT entries, current directories and current PSP but leaves open_ alone, so call
// this before programs run.
void Dos::set_version(uint8_t major, uint8_t minor) {
    major_ = major;
    minor_ = minor;
    layout_ = major <= 3 ? DOS3_LAYOUT : DOS4_LAYOUT;
    build_data_segment();
}

// The drive count decides how many directory structures exist, so this rebuilds the segment too,
// with the same loss of handle and directory state as set_version.
void Dos::set_lastdrive(char letter) {
    lastdrive_ = char(std::toupper(uint8_t(letter)));
    build_data_segment();
}

// The drive is 0 for A, and the entry size comes from the layout in force. There is no range check
// here: the caller has to keep the drive below the LASTDRIVE count.
x86::FarPtr Dos::cds(unsigned drive) const { return {DATA_SEGMENT, uint16_t(CDS_ARRAY + drive * layout_.cds_entry)}; }

// One index space spans both blocks: indexes below SFT_ENTRIES fall in the handle block, and index
// SFT_ENTRIES is the first entry of the FCB block. Both blocks have a header before their first
// entry.
x86::FarPtr Dos::sft_entry(unsigned index) const {
    if (index < SFT_ENTRIES) return {DATA_SEGMENT, uint16_t(SFT_BLOCK + SFT_BLOCK_ENTRIES + index * layout_.sft_entry)};
    return {DATA_SEGMENT, uint16_t(FCB_SFT_BLOCK + SFT_BLOCK_ENTRIES + (index - SFT_ENTRIES) * layout_.sft_entry)};
}

uint8_t Dos::in_dos() const { return m_.memory().read8_phys((sda() + SDA_IN_DOS).real_linear()); }
// Read from emulated memory each time instead of from a member, so a program that swaps or edits
// the data area changes what DOS sees.
uint16_t Dos::current_psp() const { return m_.memory().read16_phys((sda() + SDA_CURRENT_PSP).real_linear()); }

// Wipes the segment and writes it afresh from layout_, lastdrive_ and drives_. Those three must be
// up to date first, because the offsets, the number of directory structures and their flags all
// come from them.
void Dos::build_data_segment() {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    auto area = real.span({DATA_SEGMENT, 0}, 0x2000);
    std::fill(area.begin(), area.end(), 0);
    x86::FarPtr lol = list_of_lists();
    real.write16({DATA_SEGMENT, SHARING_RETRY_COUNT}, 3);
    real.write16({DATA_SEGMENT, SHARING_RETRY_DELAY}, 1);
    real.write16(lol + LOL_FIRST_MCB, FIRST_PSP);
    // The device chain: NUL in the list of lists, then the character devices.
    x86::FarPtr nul = lol + LOL_NUL_DEVICE;
    real.write32(nul + DEVICE_NEXT, x86::FarPtr{DATA_SEGMENT, DEVICES}.to_dword());
    real.write16(nul + DEVICE_ATTRIBUTE, 0x8004);
    real.write_bytes(nul + DEVICE_NAME, std::span(reinterpret_cast<const uint8_t*>("NUL     "), 8));
    for (unsigned i = 0; i < DEVICE_COUNT; ++i) {
        x86::FarPtr d{DATA_SEGMENT, uint16_t(DEVICES + i * DEVICE_SIZE)};
        // Each header points at the following one, and the last, CLOCK$, ends the chain with
        // FFFFFFFFh.
        uint32_t next = i + 1 < DEVICE_COUNT ? (d + DEVICE_SIZE).to_dword() : 0xFFFFFFFF;
        real.write32(d + DEVICE_NEXT, next);
        // Bit 15 marks a character device; CON also carries the standard input and output bits,
        // and CLOCK$ the clock bit.
        real.write16(d + DEVICE_ATTRIBUTE, i == 0 ? 0x8013 : (i == 6 ? 0x8008 : 0x8000));
        real.write_bytes(d + DEVICE_NAME, std::span(reinterpret_cast<const uint8_t*>(DEVICE_NAMES[i]), 8));
    }
    real.write32(lol + LOL_CON_DEVICE, x86::FarPtr{DATA_SEGMENT, DEVICES}.to_dword());
    // System file tables: one block for handles, one for FCBs.
    real.write32(lol + LOL_SFT, x86::FarPtr{DATA_SEGMENT, SFT_BLOCK}.to_dword());
    real.write32({DATA_SEGMENT, SFT_BLOCK + SFT_BLOCK_NEXT}, 0xFFFFFFFF);
    real.write16({DATA_SEGMENT, SFT_BLOCK + SFT_BLOCK_COUNT}, SFT_ENTRIES);
    real.write32(lol + LOL_FCB_SFT, x86::FarPtr{DATA_SEGMENT, FCB_SFT_BLOCK}.to_dword());
    real.write32({DATA_SEGMENT, FCB_SFT_BLOCK + SFT_BLOCK_NEXT}, 0xFFFFFFFF);
    real.write16({DATA_SEGMENT, FCB_SFT_BLOCK + SFT_BLOCK_COUNT}, FCB_SFT_ENTRIES);
    // Pairs an SFT index with a position in DEVICE_NAMES. The two orders differ: AUX is SFT entry
    // 0 but device 1.
    const std::pair<uint8_t, unsigned> standard[] = {{SFT_AUX, 1}, {SFT_CON, 0}, {SFT_PRN, 2}};
    for (auto [index, device] : standard) {
        x86::FarPtr e = sft_entry(index);
        x86::FarPtr dev{DATA_SEGMENT, uint16_t(DEVICES + device * DEVICE_SIZE)};
        // The handle count stays 0 until run() adds the program's standard handles. These entries
        // are still not given out as free ones, because new_sft_entry starts its search at 3.
        real.write16(e + SFT_MODE, 2);
        real.write16(e + SFT_DEVICE_INFO, uint16_t(DEVINFO_CHARACTER | DEVINFO_NOT_WRITTEN | (device == 0 ? 0x03 : 0)));
        real.write32(e + SFT_DEVICE, dev.to_dword());
        real.write_bytes(e + SFT_NAME, std::span(reinterpret_cast<const uint8_t*>(DEVICE_NAMES[device]), 8));
        real.write_bytes(e + SFT_NAME + 8, std::span(reinterpret_cast<const uint8_t*>("   "), 3));
    }
    // Current directory structures, one per drive up to LASTDRIVE.
    unsigned drives = unsigned(lastdrive_ - 'A' + 1);
    real.write32(lol + LOL_CDS, x86::FarPtr{DATA_SEGMENT, CDS_ARRAY}.to_dword());
    real.write8(lol + LOL_LASTDRIVE, uint8_t(drives));
    real.write8(lol + LOL_BLOCK_DEVICES, uint8_t(drives));
    for (unsigned d = 0; d < drives; ++d) {
        x86::FarPtr c = cds(d);
        char root[4] = {char('A' + d), ':', '\\', 0};
        real.write_bytes(c + CDS_PATH, std::span(reinterpret_cast<const uint8_t*>(root), 4));
        // A drive without a host directory keeps flags of 0. map_drive sets the flag for drives
        // that are mapped after this runs.
        real.write16(c + CDS_FLAGS, drives_.contains(d) ? CDS_PHYSICAL : 0);
        // The root part "C:" is two characters long, so the backslash is at offset 2.
        real.write16(c + CDS_ROOT_LENGTH, 2);
    }
    // The swappable data area and the name pointers into it.
    x86::FarPtr s = sda();
    real.write16(s + SDA_CURRENT_PSP, 0);
    // Prefers C and otherwise falls back to A, mapped or not; map_drive moves the current drive if
    // it turns out to be unmapped.
    real.write8(s + SDA_CURRENT_DRIVE, drives_.contains(2) ? 2 : 0);
    real.write16({DATA_SEGMENT, layout_.first_name_ptr}, uint16_t(layout_.sda + SDA_NAME1));
    real.write16({DATA_SEGMENT, layout_.second_name_ptr}, uint16_t(layout_.sda + SDA_NAME2));
    real.write32({DATA_SEGMENT, layout_.current_cds}, cds(0).to_dword());
    // The critical-section patch list: two sites, disabled until someone enables them.
    real.write16({DATA_SEGMENT, layout_.patch_list}, PATCH_SITES);
    real.write16({DATA_SEGMENT, uint16_t(layout_.patch_list + 2)}, PATCH_SITES + 1);
    real.write16({DATA_SEGMENT, uint16_t(layout_.patch_list + 4)}, 0);
    real.write8({DATA_SEGMENT, PATCH_SITES}, PATCH_DISABLED);
    real.write8({DATA_SEGMENT, PATCH_SITES + 1}, PATCH_DISABLED);
}

// The root is reduced to a canonical host path, so it must already exist as a directory; otherwise
// invalid_argument is thrown and no mapping changes.
void Dos::map_drive(char letter, const std::string& root) {
    unsigned d = unsigned(std::toupper(uint8_t(letter)) - 'A');
    std::error_code ec;
    std::string canonical = fs::canonical(root, ec).string();
    if (ec || !fs::is_directory(canonical)) throw std::invalid_argument("not a directory: " + root);
    drives_[d] = HostDrive{canonical};
    // A drive beyond LASTDRIVE has no directory structure, and writing its flags would hit other
    // data. The mapping stays in drives_, so a later set_lastdrive picks it up.
    if (d < unsigned(lastdrive_ - 'A' + 1)) RealView(m_.memory()).write16(cds(d) + CDS_FLAGS, CDS_PHYSICAL);
    // If the current drive has no mapping, the new one takes over: with A current and unmapped,
    // mapping D makes D current.
    if (!drives_.contains(RealView(m_.memory()).read8(sda() + SDA_CURRENT_DRIVE))) set_current_drive(letter);
}

void Dos::set_current_drive(char letter) {
    RealView(m_.memory()).write8(sda() + SDA_CURRENT_DRIVE, uint8_t(std::toupper(uint8_t(letter)) - 'A'));
}

// --- memory ------------------------------------------------------------------------------------------------

std::optional<uint16_t> Dos::allocate(uint16_t paragraphs, uint16_t owner) {
    // First fit, relying on blocks_ being ordered by segment. With blocks at offsets 0 (10h long)
    // and 30h from FIRST_PSP, a request for 20h paragraphs fits the gap at 10h, while 21h has to
    // go behind the second block. The 32-bit sums keep a large request from wrapping past FFFFh.
    uint32_t at = FIRST_PSP;
    for (auto& [seg, b] : blocks_) {
        if (seg >= at + paragraphs) break;
        at = std::max<uint32_t>(at, uint32_t(seg) + b.paragraphs);
    }
    if (at + paragraphs > ARENA_END) return std::nullopt;
    blocks_[uint16_t(at)] = {paragraphs, owner};
    return uint16_t(at);
}

// Walks the gaps in the same way as allocate, so the figure returned is one that an immediate
// allocation of that size can get.
uint16_t Dos::largest_free() const {
    uint32_t at = FIRST_PSP, best = 0;
    for (auto& [seg, b] : blocks_) {
        if (seg > at) best = std::max<uint32_t>(best, seg - at);
        at = std::max<uint32_t>(at, uint32_t(seg) + b.paragraphs);
    }
    // The comparison guards the unsigned subtraction when the last block reaches the end of the
    // arena.
    return uint16_t(std::max<uint32_t>(best, ARENA_END > at ? ARENA_END - at : 0));
}

// The segment has to be the exact start of a block; an address inside one finds nothing and
// returns false.
bool Dos::free_block(uint16_t seg) { return blocks_.erase(seg) == 1; }

// Resizes in place and does not move the block, so growth stops at the next block or at the
// arena's end. On failure the old size stays.
bool Dos::resize_block(uint16_t seg, uint16_t paragraphs) {
    auto it = blocks_.find(seg);
    if (it == blocks_.end()) return false;
    auto next = std::next(it);
    uint32_t limit = next == blocks_.end() ? ARENA_END : next->first;
    if (uint32_t(seg) + paragraphs > limit) return false;
    it->second.paragraphs = paragraphs;
    return true;
}

void Dos::free_owned_by(uint16_t psp) {
    std::erase_if(blocks_, [psp](const auto& kv) { return kv.second.owner == psp; });
}

// --- programs ----------------------------------------------------------------------------------------------

int Dos::run(const std::string& name, const std::function<int(Process&)>& main) { return run(name, "", main); }

// Runs may nest: the caller's PSP and DTA are saved in locals and put back at the end. Throws
// runtime_error, with the environment block released again, when the program does not fit in the
// arena.
int Dos::run(const std::string& name, const std::string& tail, const std::function<int(Process&)>& main) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    uint16_t parent = current_psp();
    // The environment first, then the program's block, as DOS's loader places them.
    std::optional<uint16_t> env = allocate(ENVIRONMENT_PARAGRAPHS, 0);
    std::optional<uint16_t> block = env ? allocate(PROGRAM_PARAGRAPHS, 0) : std::nullopt;
    if (!block) {
        if (env) free_block(*env);
        throw std::runtime_error("not enough memory to run " + name);
    }
    uint16_t psp = *block;
    // Both blocks were allocated with owner 0 because the PSP's segment was not known yet. Now
    // they belong to the program, so free_owned_by can release them together with whatever the
    // program allocates.
    blocks_[*env].owner = psp;
    blocks_[psp].owner = psp;
    // After the variables comes an empty string that ends them, then a word of 1, then the
    // program's full path, which a program can read to find its own name.
    std::string environment = std::string("COMSPEC=C:\\COMMAND.COM") + '\0' + '\0' + "\x01" + '\0' + "C:\\" + name + '\0';
    real.write_bytes({*env, 0}, std::span(reinterpret_cast<const uint8_t*>(environment.data()), environment.size()));

    auto psp_area = real.span({psp, 0}, 0x100);
    std::fill(psp_area.begin(), psp_area.end(), 0);
    // Stored low byte first, so memory holds CDh 20h, the int 20h instruction.
    real.write16({psp, 0x00}, 0x20CD);  // int 20h
    real.write16({psp, 0x02}, uint16_t(psp + PROGRAM_PARAGRAPHS));
    real.write16({psp, 0x16}, parent);
    const uint8_t standard_jft[5] = {SFT_CON, SFT_CON, SFT_CON, SFT_AUX, SFT_PRN};
    for (unsigned h = 0; h < JFT_SIZE; ++h) real.write8({psp, uint16_t(0x18 + h)}, h < 5 ? standard_jft[h] : JFT_CLOSED);
    // CON appears three times in the table, so its count rises by three, matching the three closes
    // at the program's end.
    for (uint8_t index : standard_jft) real.write16(sft_entry(index) + SFT_HANDLES, uint16_t(real.read16(sft_entry(index)) + 1));
    real.write16({psp, 0x2C}, *env);
    real.write16({psp, 0x32}, JFT_SIZE);
    real.write32({psp, 0x34}, x86::FarPtr{psp, 0x18}.to_dword());
    // The length byte is at 80h and the text starts at 81h. With 126 characters the closing CR
    // lands on FFh, the last byte of the PSP.
    std::string t = tail.substr(0, 126);
    real.write8({psp, 0x80}, uint8_t(t.size()));
    real.write_bytes({psp, 0x81}, std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    real.write8({psp, uint16_t(0x81 + t.size())}, 0x0D);
    x86::FarPtr s = sda();
    x86::FarPtr parent_dta = x86::FarPtr::from_dword(real.read32(s + SDA_DTA));
    real.write16(s + SDA_CURRENT_PSP, psp);
    real.write32(s + SDA_DTA, x86::FarPtr{psp, 0x80}.to_dword());

    Process p{*this, m_, psp, name};
    Terminated end{0, false, 0};
    try {
        // A plain return from main is turned into function 4Ch, so both ways of ending arrive at
        // the catch below. Just the low byte survives: a return value of 300 ends as exit code 44.
        int code = main(p);
        x86::Regs r;
        r.set_ax(uint16_t(0x4C00 | (code & 0xFF)));
        m_.interrupt(0x21, r);
    } catch (const Terminated& t) {
        end = t;
    }
    // Only a terminate leaves here; the InDOS count of the call that ended the program goes with it.
    real.write8(s + SDA_IN_DOS, 0);
    if (end.resident) {
        // A resident program keeps its files, its environment and its other blocks; just the
        // program block changes size, with a minimum of 6 paragraphs.
        blocks_[psp].paragraphs = std::max<uint16_t>(end.paragraphs, 6);
    } else {
        end_process_on_network(psp);
        // The closes must come before the parent's PSP is restored, because function 3Eh looks the
        // handle up in the current PSP. The handle count is read from the PSP, as the program may
        // have changed it.
        for (unsigned h = 0; h < real.read16({psp, 0x32}); ++h) {
            uint8_t index = real.read8(jft_entry(psp, uint16_t(h)));
            if (index == JFT_CLOSED) continue;
            x86::Regs r;
            r.set_ah(0x3E);
            r.set_bx(uint16_t(h));
            m_.interrupt(0x21, r);
        }
        free_owned_by(psp);
    }
    real.write16(s + SDA_CURRENT_PSP, parent);
    real.write32(s + SDA_DTA, parent_dta.to_dword());
    real.write8(s + SDA_IN_DOS, 0);
    exit_code_ = end.code;
    stayed_resident_ = end.resident;
    // The high byte tells how the program ended: 03h for resident, 00h for a normal end. A
    // resident exit with code 5 is stored as 0305h.
    real.write16(s + SDA_RETURN_CODE, uint16_t((end.resident ? 0x0300 : 0) | end.code));
    return exit_code_;
}

// --- dispatch ----------------------------------------------------------------------------------------------

void Dos::write_console(char c) {
    x86::Regs r;
    r.set_ah(0x0E);
    r.set_al(uint8_t(c));
    m_.interrupt(0x10, r);
}

void Dos::set_error(x86::Regs& r, uint16_t code) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    real.write16(sda() + SDA_EXTENDED_ERROR, code);
    fail(r, code);
}

// Does nothing until a program has enabled the patch sites, and then reports entry and exit
// through int 2Ah. The first site alone is tested, so it stands for both.
void Dos::critical_section(bool enter) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    if (real.read8({DATA_SEGMENT, PATCH_SITES}) != PATCH_ENABLED) return;
    x86::Regs r;
    r.set_ax(enter ? 0x8001 : 0x8101);
    m_.interrupt(0x2A, r);
}

void Dos::int21(x86::Regs& r) {
    // InDOS counts the calls in progress; functions 4Ch and 31h leave through Dos::run, which resets it.
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    x86::FarPtr flag = sda() + SDA_IN_DOS;
    real.write8(flag, uint8_t(real.read8(flag) + 1));
    // A destructor does the decrement so that it also happens when Terminated is thrown out of
    // dispatch21.
    struct Leave {
        x86::Memory& mem;
        x86::FarPtr flag;
        ~Leave() {
            RealView real(mem);
            uint8_t v = real.read8(flag);
            // The byte may have been zeroed while the call was in progress; subtracting from 0
            // would leave 255 and make DOS look busy.
            if (v) real.write8(flag, uint8_t(v - 1));
        }
    } leave{mem, flag};
    dispatch21(r);
}

void Dos::dispatch21(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    // Pointers passed by the caller are followed through mem, which honours the processor's
    // current mode; DOS's own tables are reached through real. Mixing them up breaks calls made
    // from protected mode.
    RealView real(mem);
    // Carry starts clear, so a handler signals success by doing nothing further. A true result
    // from redirect_call means the call has been served and the switch is skipped.
    r.set_carry(false);
    if (redirect_call(r)) return;
    switch (r.ah()) {
    case 0x02:
        write_console(char(r.dl()));
        break;
    case 0x09:
        for (uint16_t off = r.dx();; ++off) {
            char c = char(mem.read8({r.ds, off}));
            if (c == '$') break;
            write_console(c);
        }
        break;
    case 0x0E:
        // A drive number beyond LASTDRIVE is ignored without an error, and the drive count is
        // returned either way.
        if (r.dl() < unsigned(lastdrive_ - 'A' + 1)) real.write8(sda() + SDA_CURRENT_DRIVE, r.dl());
        r.set_al(uint8_t(lastdrive_ - 'A' + 1));
        break;
    case 0x19:
        r.set_al(real.read8(sda() + SDA_CURRENT_DRIVE));
        break;
    case 0x1A:
        real.write32(sda() + SDA_DTA, x86::FarPtr{r.ds, r.dx()}.to_dword());
        break;
    case 0x25:
        m_.set_vector(r.al(), {r.ds, r.dx()});
        break;
    case 0x2F: {
        x86::FarPtr dta = x86::FarPtr::from_dword(real.read32(sda() + SDA_DTA));
        r.es = dta.seg;
        r.set_bx(dta.off);
        break;
    }
    case 0x30:
        r.set_al(major_);
        r.set_ah(minor_);
        r.set_bx(0);
        r.set_cx(0);
        break;
    case 0x31:
        // The exception unwinds the program's C++ frames, so its destructors run; a catch-all in
        // program code would keep it from reaching run().
        throw Terminated{r.al(), true, r.dx()};
    case 0x34:
        r.es = DATA_SEGMENT;
        r.set_bx(uint16_t(layout_.sda + SDA_IN_DOS));
        break;
    case 0x35: {
        x86::FarPtr v = m_.vector(r.al());
        r.es = v.seg;
        r.set_bx(v.off);
        break;
    }
    case 0x36: {
        // DL is 0 for the current drive, 1 for A, 2 for B.
        unsigned d = r.dl() ? r.dl() - 1u : real.read8(sda() + SDA_CURRENT_DRIVE);
        if (!drives_.contains(d)) {
            // This function reports an invalid drive by FFFFh in AX, with carry left clear.
            r.set_ax(0xFFFF);
            break;
        }
        std::error_code ec;
        auto space = fs::space(drives_[d].root, ec);
        // A cluster is 8 sectors of 512 bytes, hence the division by 4096. The count is capped at
        // FFFFh to fit BX, so a large host disk shows about 256 MB free.
        uint32_t clusters_free = ec ? 0 : uint32_t(std::min<uintmax_t>(space.available / 4096, 0xFFFF));
        r.set_ax(8);    // sectors per cluster
        r.set_bx(uint16_t(clusters_free));
        r.set_cx(512);  // bytes per sector
        r.set_dx(0xFFFF);
        break;
    }
    case 0x39: case 0x3A: case 0x3B: case 0x41: case 0x43: case 0x56:
        path_call(r);
        break;
    case 0x3C: open_file(r, true, false); break;
    case 0x3D: open_file(r, false, false); break;
    case 0x3E: close_handle(r); break;
    case 0x3F: read_handle(r); break;
    case 0x40: write_handle(r); break;
    case 0x42: seek_handle(r); break;
    case 0x47: {
        unsigned d = r.dl() ? r.dl() - 1u : real.read8(sda() + SDA_CURRENT_DRIVE);
        if (!drives_.contains(d)) {
            set_error(r, ERROR_INVALID_DRIVE);
            break;
        }
        // Returned without drive and leading backslash: "C:\GAMES" gives "GAMES", and the root
        // gives an empty string, so just the NUL is written.
        std::string dir = current_directory(d);
        mem.write_bytes({r.ds, r.si()}, std::span(reinterpret_cast<const uint8_t*>(dir.c_str()), dir.size() + 1));
        r.set_ax(0x0100);
        break;
    }
    case 0x48: {
        std::optional<uint16_t> seg = allocate(r.bx(), current_psp());
        if (!seg) {
            // BX tells the caller how much it could have had, so a program can ask for FFFFh
            // paragraphs to learn the largest free size.
            r.set_bx(largest_free());
            set_error(r, ERROR_NOT_ENOUGH_MEMORY);
        } else {
            r.set_ax(*seg);
        }
        break;
    }
    case 0x49:
        if (!free_block(r.es)) set_error(r, ERROR_INVALID_BLOCK);
        break;
    case 0x4A:
        // An unknown segment and a block that cannot grow are told apart, as callers react to the
        // two errors differently.
        if (!blocks_.contains(r.es)) set_error(r, ERROR_INVALID_BLOCK);
        else if (!resize_block(r.es, r.bx())) set_error(r, ERROR_NOT_ENOUGH_MEMORY);
        break;
    case 0x4C:
        throw Terminated{r.al(), false, 0};
    case 0x4E: find_first(r); break;
    case 0x4F: find_next(r); break;
    case 0x50:
        real.write16(sda() + SDA_CURRENT_PSP, r.bx());
        break;
    case 0x51:
    case 0x62:
        r.set_bx(current_psp());
        break;
    case 0x52:
        r.es = DATA_SEGMENT;
        r.set_bx(LIST_OF_LISTS);
        break;
    case 0x57: file_times(r); break;
    case 0x5B: open_file(r, true, true); break;
    case 0x5D:
        if (r.al() == 0x06) {
            // DS:SI gives the address of the swappable area, CX the length to save while DOS is
            // busy, and DX the shorter part to save at other times.
            r.ds = DATA_SEGMENT;
            r.set_si(layout_.sda);
            r.set_cx(layout_.sda_in_dos_size);
            r.set_dx(layout_.sda_always_size);
        } else if (r.al() == 0x00) {
            server_call(r);
        } else {
            set_error(r, ERROR_INVALID_FUNCTION);
        }
        break;
    case 0x5E: machine_name_call(r); break;
    case 0x68:  // writes go straight to the host file: committing only checks the handle
        if (jft_lookup(r.bx()) < 0) set_error(r, ERROR_INVALID_HANDLE);
        break;
    default:
        if (!dispatch_more(r)) set_error(r, ERROR_INVALID_FUNCTION);
        break;
    }
}

void Dos::machine_name_call(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    switch (r.al()) {
    case 0x00: {  // get: 15 characters and NUL at DS:DX, CH = defined, CL = NetBIOS number
        std::string name = machine_name_.value_or("");
        // Padding to 15 makes the 16 bytes copied below exactly the blank-filled name and its NUL,
        // also when no name is defined.
        name.resize(15, ' ');
        mem.write_bytes({r.ds, r.dx()}, std::span(reinterpret_cast<const uint8_t*>(name.c_str()), 16));
        r.set_ch(machine_name_ ? 1 : 0);
        r.set_cl(machine_name_number_);
        break;
    }
    case 0x01:
        if (r.ch() == 0) {
            machine_name_.reset();
        } else {
            machine_name_ = mem.read_cstring({r.ds, r.dx()}, 15);
            machine_name_number_ = r.cl();
        }
        break;
    default:
        set_error(r, ERROR_INVALID_FUNCTION);
        break;
    }
}

void Dos::int2f(x86::Regs& r) {
    // The end of the multiplex chain: the sharing program's presence and the critical-error service; the
    // redirector calls (AH=11h) that no redirector served fail.
    if (r.ah() == 0x11 && r.al() != 0x00) {
        r.set_ax(ERROR_INVALID_FUNCTION);
        r.set_carry(true);
        return;
    }
    // Without the sharing program AX stays as it was, which the caller reads as not installed.
    if (r.ax() == 0x1000 && share_installed) {
        r.set_al(0xFF);
        return;
    }
    if (r.ax() != 0x1206) return;
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    // The interrupt pushed IP, CS and the flags, six bytes, so the word the caller pushed before
    // it lies at SP+6. An SS of 0 is taken as no stack, and the word then counts as 0.
    uint16_t stack_word = r.ss ? mem.read16({r.ss, uint16_t(r.sp() + 6)}) : 0;
    // Works on a copy so that just the answer in AL returns to the caller.
    x86::Regs h = r;
    h.set_ah(uint8_t(stack_word >> 8));
    h.set_al(uint8_t(stack_word));
    m_.interrupt(0x24, h);
    r.set_al(h.al());
}

// Every critical error is recorded before it is answered. With no handler set the answer is 3,
// which fails the call.
void Dos::int24(x86::Regs& r) {
    CriticalError e{r.ah(), r.al(), r.di(), {r.bp(), r.si()}};
    critical_errors.push_back(e);
    uint8_t answer = critical_error_handler ? critical_error_handler(e) : 3;
    r.set_al(answer);
}

// --- files -------------------------------------------------------------------------------------------------

x86::FarPtr Dos::jft_entry(uint16_t psp, uint16_t handle) const {
    RealView real(m_.memory());
    if (psp == 0 || handle >= real.read16({psp, 0x32})) return {};
    return x86::FarPtr::from_dword(real.read32({psp, 0x34})) + handle;
}

// Turns a handle of the current program into an SFT index. Closed slots, handles out of range and
// indexes outside the first SFT block all give -1, which callers report as an invalid handle.
int Dos::jft_lookup(uint16_t handle) const {
    x86::FarPtr at = jft_entry(current_psp(), handle);
    if (at.is_null()) return -1;
    uint8_t index = RealView(m_.memory()).read8(at);
    return index == JFT_CLOSED || index >= SFT_ENTRIES ? -1 : index;
}

// An entry is free when its handle count is 0. The first three belong to the standard devices and
// are skipped.
int Dos::new_sft_entry() const {
    for (unsigned i = 3; i < SFT_ENTRIES; ++i)
        if (RealView(m_.memory()).read16(sft_entry(i) + SFT_HANDLES) == 0) return int(i);
    return -1;
}

// Takes the lowest closed slot, which redirection depends on: a program that closes handle 1 and
// then opens a file gets 1 again.
int Dos::new_handle() const {
    uint16_t psp = current_psp();
    if (psp == 0) return -1;
    RealView real(m_.memory());
    for (unsigned h = 0; h < real.read16({psp, 0x32}); ++h)
        if (real.read8(jft_entry(psp, uint16_t(h))) == JFT_CLOSED) return int(h);
    return -1;
}

// The directory is kept in the drive's directory structure, not in a member. Skipping three
// characters drops "C:\".
std::string Dos::current_directory(unsigned drive) const {
    std::string path = RealView(m_.memory()).read_cstring(cds(drive) + CDS_PATH, 66);
    return path.size() > 3 ? path.substr(3) : "";
}

// Expects the full form with drive and root, such as "C:\GAMES", since current_directory strips
// those three characters again.
void Dos::set_current_directory(unsigned drive, const std::string& dos) {
    RealView(m_.memory()).write_bytes(cds(drive) + CDS_PATH, std::span(reinterpret_cast<const uint8_t*>(dos.c_str()), dos.size() + 1));
}

// On failure the error is already in the registers and in the data area, so callers just return.
std::optional<ResolvedPath> Dos::resolve(x86::Regs& r, x86::FarPtr name_at, bool allow_wildcards) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    std::string name = mem.read_cstring(name_at, 127);
    unsigned drive = real.read8(sda() + SDA_CURRENT_DRIVE);
    // "b:x" selects drive 1. A character before the colon that is not a letter gives a number no
    // drive has, and the path is refused below.
    if (name.size() >= 2 && name[1] == ':') drive = unsigned(std::toupper(uint8_t(name[0])) - 'A');
    if (!drives_.contains(drive) || drive >= unsigned(lastdrive_ - 'A' + 1)) {
        set_error(r, ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    ResolvedPath out;
    if (uint16_t e = resolve_on_drive(drives_[drive], drive, name, current_directory(drive), allow_wildcards, out)) {
        set_error(r, e);
        return std::nullopt;
    }
    return out;
}

// The checks come first and the tables are written last. The slots found by new_handle and
// new_sft_entry are not reserved until then, so an early return has nothing to undo.
void Dos::open_file(x86::Regs& r, bool create, bool create_new) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    std::optional<ResolvedPath> p = resolve(r, {r.ds, r.dx()});
    if (!p) return;
    std::error_code ec;
    bool exists = fs::exists(p->host, ec);
    if (exists && fs::is_directory(p->host, ec)) return set_error(r, ERROR_ACCESS_DENIED);
    if (create_new && exists) return set_error(r, ERROR_FILE_EXISTS);
    if (!create && !exists) return set_error(r, ERROR_FILE_NOT_FOUND);
    // AL holds access in its low three bits and sharing in bits 4 to 6: 42h means read and write
    // with sharing mode 40h. Creating ignores AL and opens for both reading and writing.
    uint8_t mode = create ? 2 : uint8_t(r.al() & 0x07);
    if (mode > 2) return set_error(r, ERROR_INVALID_ACCESS);
    int handle = new_handle(), index = new_sft_entry();
    if (handle < 0 || index < 0) return set_error(r, ERROR_TOO_MANY_OPEN_FILES);
    uint8_t sharing = create ? 0 : uint8_t(r.al() & 0x70);
    // Has to precede the host open, because O_TRUNC would empty a file that another holder still
    // has open.
    if (!sharing_allows(p->host, mode, sharing)) return set_error(r, ERROR_SHARING_VIOLATION);
    critical_section(true);
    // Write-only access also opens the host file for both directions; read_handle enforces the
    // mode from the SFT entry.
    int fd = ::open(p->host.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : (mode == 0 ? O_RDONLY : O_RDWR), 0666);
    critical_section(false);
    if (fd < 0) return set_error(r, ERROR_ACCESS_DENIED);
    open_[index] = {fd, p->host, owner_machine(), owner_process(), mode, sharing};
    x86::FarPtr e = sft_entry(unsigned(index));
    auto entry = real.span(e, layout_.sft_entry);
    // Removes what the entry's previous file left, such as a date-set flag that would otherwise
    // act at the next close.
    std::fill(entry.begin(), entry.end(), 0);
    real.write16(e + SFT_HANDLES, 1);
    real.write16(e + SFT_MODE, mode);
    real.write8(e + SFT_ATTRIBUTE, 0x20);
    real.write16(e + SFT_DEVICE_INFO, uint16_t(DEVINFO_NOT_WRITTEN | p->drive));
    uint16_t time = 0, date = 0;
    host_file_time(p->host, time, date);
    real.write16(e + SFT_TIME, time);
    real.write16(e + SFT_DATE, date);
    real.write32(e + SFT_SIZE, uint32_t(fs::file_size(p->host, ec)));
    real.write32(e + SFT_POSITION, 0);
    std::string fcb = fcb_name(p->last);
    real.write_bytes(e + SFT_NAME, std::span(reinterpret_cast<const uint8_t*>(fcb.data()), 11));
    real.write16(e + SFT_OWNER, current_psp());
    // Writing the slot is what makes the handle usable; by now the SFT entry and the open_ record
    // it leads to are complete.
    real.write8(jft_entry(current_psp(), uint16_t(handle)), uint8_t(index));
    r.set_ax(uint16_t(handle));
}

void Dos::close_handle(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    int index = jft_lookup(r.bx());
    if (index < 0) return set_error(r, ERROR_INVALID_HANDLE);
    // The slot closes at once, but several handles can share one entry, so the host file stays
    // open until the last of them is gone.
    real.write8(jft_entry(current_psp(), r.bx()), JFT_CLOSED);
    x86::FarPtr e = sft_entry(unsigned(index));
    uint16_t count = real.read16(e + SFT_HANDLES);
    if (count) real.write16(e + SFT_HANDLES, uint16_t(count - 1));
    if (count <= 1 && open_.contains(index)) {
        drop_locks(index);
        ::close(open_[index].fd);
        // A time and date set with 5701h are the file's from now on.
        if (real.read16(e + SFT_DEVICE_INFO) & DEVINFO_DATE_SET)
            set_host_file_time(open_[index].host_path, real.read16(e + SFT_TIME), real.read16(e + SFT_DATE));
        // Erased last, since the descriptor and the host path used above come from this record.
        open_.erase(index);
    }
}

void Dos::read_handle(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    int index = jft_lookup(r.bx());
    if (index < 0) return set_error(r, ERROR_INVALID_HANDLE);
    if (!open_.contains(index)) {  // a character device: nothing to read in this machine
        r.set_ax(0);
        return;
    }
    x86::FarPtr e = sft_entry(unsigned(index));
    if ((real.read16(e + SFT_MODE) & 7) == 1) return set_error(r, ERROR_ACCESS_DENIED);
    // The range checked is CX bytes from the current position, before any data moves.
    if (range_locked(index, real.read32(e + SFT_POSITION), r.cx())) return set_error(r, ERROR_LOCK_VIOLATION);
    auto buffer = mem.span({r.ds, r.dx()}, r.cx());
    critical_section(true);
    // Reads at the position held in the SFT entry, which handles sharing the entry share too; the
    // host descriptor's own offset plays no part. At the end of the file AX is 0 with carry clear.
    size_t n = moved(::pread(open_[index].fd, buffer.data(), buffer.size(), off_t(real.read32(e + SFT_POSITION))));
    critical_section(false);
    real.write32(e + SFT_POSITION, uint32_t(real.read32(e + SFT_POSITION) + n));
    r.set_ax(uint16_t(n));
}

void Dos::write_handle(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    int index = jft_lookup(r.bx());
    if (index < 0) return set_error(r, ERROR_INVALID_HANDLE);
    if (!open_.contains(index)) {
        // Character devices: CON goes to the screen, PRN and LPT1-LPT3 to the BIOS printer service, the
        // others swallow the bytes.
        if (index == SFT_CON && r.cx())
            for (uint8_t c : mem.span({r.ds, r.dx()}, r.cx())) write_console(char(c));
        if (int port = printer_port(sft_entry(unsigned(index))); port >= 0) {
            auto data = mem.read_bytes({r.ds, r.dx()}, r.cx());
            for (uint8_t c : data) {
                x86::Regs p;
                p.set_ah(0x00);
                p.set_al(c);
                p.set_dx(uint16_t(port));
                m_.interrupt(0x17, p);
            }
        }
        // Devices report the full count as written, including those that drop the bytes.
        r.set_ax(r.cx());
        return;
    }
    x86::FarPtr e = sft_entry(unsigned(index));
    if ((real.read16(e + SFT_MODE) & 7) == 0) return set_error(r, ERROR_ACCESS_DENIED);
    uint32_t pos = real.read32(e + SFT_POSITION);
    if (range_locked(index, pos, r.cx())) return set_error(r, ERROR_LOCK_VIOLATION);
    critical_section(true);
    size_t n = 0;
    if (r.cx() == 0) {
        // A write of nothing sets the file's length to the position.
        std::error_code ec;
        fs::resize_file(open_[index].host_path, pos, ec);
    } else {
        auto data = mem.span({r.ds, r.dx()}, r.cx());
        n = moved(::pwrite(open_[index].fd, data.data(), data.size(), off_t(pos)));
    }
    critical_section(false);
    pos += uint32_t(n);
    real.write32(e + SFT_POSITION, pos);
    // The recorded size grows but does not shrink on an ordinary write: ending at 600 in a
    // 500-byte file makes it 600, ending at 300 leaves 500. An empty write at 100 sets it to 100.
    uint32_t size = r.cx() == 0 ? pos : std::max(pos, real.read32(e + SFT_SIZE));
    real.write32(e + SFT_SIZE, size);
    real.write16(e + SFT_DEVICE_INFO, uint16_t(real.read16(e + SFT_DEVICE_INFO) & ~DEVINFO_NOT_WRITTEN));
    r.set_ax(uint16_t(n));
}

// The BIOS printer port behind a printer device's SFT (PRN is LPT1), or -1.
int Dos::printer_port(x86::FarPtr sft) const {
    std::string name(reinterpret_cast<const char*>(m_.memory().read_bytes(sft + SFT_NAME, 8).data()), 8);
    static constexpr const char* printers[] = {"PRN     ", "LPT1    ", "LPT2    ", "LPT3    "};
    // PRN and LPT1 both give port 0, LPT2 gives 1 and LPT3 gives 2.
    for (int i = 0; i < 4; ++i)
        if (name == printers[i]) return i == 0 ? 0 : i - 1;
    return -1;
}

void Dos::seek_handle(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    int index = jft_lookup(r.bx());
    if (index < 0) return set_error(r, ERROR_INVALID_HANDLE);
    if (r.al() > 2) return set_error(r, ERROR_INVALID_FUNCTION);
    x86::FarPtr e = sft_entry(unsigned(index));
    // CX:DX is a signed distance: FFFFh:FFF0h is -16, so with AL=2 and a 100-byte file the
    // position becomes 84.
    int64_t offset = int32_t(uint32_t(r.cx()) << 16 | r.dx());
    int64_t base = r.al() == 0 ? 0 : r.al() == 1 ? int64_t(real.read32(e + SFT_POSITION)) : int64_t(real.read32(e + SFT_SIZE));
    uint32_t pos = uint32_t(base + offset);
    // A position past the end is accepted and leaves the size alone until something is written
    // there.
    real.write32(e + SFT_POSITION, pos);
    r.set_ax(uint16_t(pos));
    r.set_dx(uint16_t(pos >> 16));
}

void Dos::file_times(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    int index = jft_lookup(r.bx());
    if (index < 0) return set_error(r, ERROR_INVALID_HANDLE);
    x86::FarPtr e = sft_entry(unsigned(index));
    if (r.al() == 0) {
        r.set_cx(real.read16(e + SFT_TIME));
        r.set_dx(real.read16(e + SFT_DATE));
    } else if (r.al() == 1) {
        real.write16(e + SFT_TIME, r.cx());
        real.write16(e + SFT_DATE, r.dx());
        // Setting changes the SFT entry alone. The flag tells close_handle to carry the time over
        // to the host file, after the last write can no longer alter it.
        real.write16(e + SFT_DEVICE_INFO, uint16_t(real.read16(e + SFT_DEVICE_INFO) | DEVINFO_DATE_SET));
    } else {
        set_error(r, ERROR_INVALID_FUNCTION);
    }
}

void Dos::path_call(x86::Regs& r) {
    std::optional<ResolvedPath> p = resolve(r, {r.ds, r.dx()});
    if (!p) return;
    std::error_code ec;
    switch (r.ah()) {
    case 0x39:
        if (fs::exists(p->host, ec) || !fs::create_directory(p->host, ec)) set_error(r, ERROR_ACCESS_DENIED);
        break;
    case 0x3A:
        // The root, three characters long, cannot be removed, and the host refuses to remove a
        // directory that still has entries.
        if (!fs::is_directory(p->host, ec)) set_error(r, ERROR_PATH_NOT_FOUND);
        else if (p->dos.size() <= 3 || !fs::remove(p->host, ec)) set_error(r, ERROR_ACCESS_DENIED);
        break;
    case 0x3B:
        // Stores the directory for the drive named in the path, without making that drive current.
        if (!fs::is_directory(p->host, ec)) set_error(r, ERROR_PATH_NOT_FOUND);
        else set_current_directory(p->drive, p->dos);
        break;
    case 0x41:
        // Directories are refused here, because the host's remove would also delete an empty one.
        if (!fs::is_regular_file(p->host, ec)) set_error(r, ERROR_FILE_NOT_FOUND);
        else if (!fs::remove(p->host, ec)) set_error(r, ERROR_ACCESS_DENIED);
        break;
    case 0x43:
        // Attributes live in memory by host path and do not touch the host file. A file without a
        // stored value reads as 20h, archive; setting keeps the read-only, hidden, system and
        // archive bits.
        if (!fs::exists(p->host, ec)) set_error(r, ERROR_FILE_NOT_FOUND);
        else if (r.al() == 0) r.set_cx(fs::is_directory(p->host, ec) ? 0x10 : attributes_.contains(p->host) ? attributes_[p->host] : 0x20);
        else if (r.al() == 1) attributes_[p->host] = uint8_t(r.cx() & 0x27);
        else set_error(r, ERROR_INVALID_FUNCTION);
        break;
    case 0x56: {
        std::optional<ResolvedPath> to = resolve(r, {r.es, r.di()});
        if (!to) return;
        if (to->drive != p->drive) return set_error(r, 0x11);  // not the same device
        if (!fs::exists(p->host, ec)) return set_error(r, ERROR_FILE_NOT_FOUND);
        // Checked first because the host's rename would silently replace an existing file.
        if (fs::exists(to->host, ec)) return set_error(r, ERROR_ACCESS_DENIED);
        fs::rename(p->host, to->host, ec);
        if (ec) set_error(r, ERROR_ACCESS_DENIED);
        break;
    }
    default:
        break;
    }
}

// Fills the result part of the DTA from offset 21 on, leaving the search state before it
// untouched.
void Dos::fill_find(x86::FarPtr dta, const HostEntry& e) {
    x86::Memory& mem = m_.memory();
    RealView real(mem);
    mem.write8(dta + 21, e.attributes);
    mem.write16(dta + 22, e.time);
    mem.write16(dta + 24, e.date);
    mem.write32(dta + 26, e.size);
    uint8_t name[13] = {};
    // At most 12 characters go into 13 zeroed bytes, so the name always ends in a NUL, even a full
    // one such as LONGNAME.TXT.
    std::memcpy(name, e.name.data(), std::min<size_t>(12, e.name.size()));
    mem.write_bytes(dta + 30, name);
}

// The search state in the first 21 bytes of the DTA, as DOS keeps it there: the drive (1-based), the pattern in
// FCB form, the search attributes, the number of the next entry, and the searched directory's number.
constexpr uint16_t FIND_DRIVE = 0, FIND_PATTERN = 1, FIND_ATTRIBUTES = 12, FIND_NEXT = 13, FIND_DIRECTORY = 15;

// The DTA has no room for a host path, so it gets a number instead. Numbers start at 1, which lets
// find_next take 0 as no search, and a directory already listed keeps its number.
uint8_t Dos::find_directory_token(const std::string& host_dir) {
    auto it = std::find(find_dirs_.begin(), find_dirs_.end(), host_dir);
    if (it != find_dirs_.end()) return uint8_t(it - find_dirs_.begin() + 1);
    if (find_dirs_.size() >= 255) find_dirs_.erase(find_dirs_.begin());
    find_dirs_.push_back(host_dir);
    return uint8_t(find_dirs_.size());
}

void Dos::find_first(x86::Regs& r) {
    std::optional<ResolvedPath> p = resolve(r, {r.ds, r.dx()}, true);
    if (!p) return;
    // A name with no components (the drive's root) searches the root itself, never the folder that holds it.
    std::string dir = p->last.empty() ? p->host : p->host.substr(0, p->host.find_last_of('/'));
    std::string pattern = p->last.empty() ? "*.*" : p->last;
    std::vector<HostEntry> entries = list_matching(dir, pattern, uint8_t(r.cx()));
    x86::FarPtr dta = x86::FarPtr::from_dword(RealView(m_.memory()).read32(sda() + SDA_DTA));
    // Comes before the first write to the DTA, so a search without a match leaves its contents
    // alone.
    if (entries.empty()) return set_error(r, ERROR_NO_MORE_FILES);
    x86::Memory& mem = m_.memory();
    mem.write8(dta + FIND_DRIVE, uint8_t(p->drive + 1));
    std::string fcb = fcb_name(pattern);
    mem.write_bytes(dta + FIND_PATTERN, std::span(reinterpret_cast<const uint8_t*>(fcb.data()), 11));
    mem.write8(dta + FIND_ATTRIBUTES, uint8_t(r.cx()));
    // Entry 0 is returned by this call, so the next one starts at 1.
    mem.write16(dta + FIND_NEXT, 1);
    mem.write16(dta + FIND_DIRECTORY, find_directory_token(dir));
    fill_find(dta, entries[0]);
}

// Rebuilds the search from the DTA alone and lists the directory again, so a program can
// interleave searches by switching DTAs.
void Dos::find_next(x86::Regs& r) {
    x86::Memory& mem = m_.memory();
    x86::FarPtr dta = x86::FarPtr::from_dword(RealView(mem).read32(sda() + SDA_DTA));
    uint16_t token = mem.read16(dta + FIND_DIRECTORY), next = mem.read16(dta + FIND_NEXT);
    if (token == 0 || token > find_dirs_.size()) return set_error(r, ERROR_NO_MORE_FILES);
    std::string fcb = mem.read_cstring(dta + FIND_PATTERN, 11);
    fcb.resize(11, ' ');
    std::string base = fcb.substr(0, 8), ext = fcb.substr(8);
    // Trims the padding; a field of blanks becomes empty. "README  TXT" turns back into
    // "README.TXT", and a blank extension leaves the base without a dot.
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    std::string pattern = ext.empty() ? base : base + "." + ext;
    std::vector<HostEntry> entries = list_matching(find_dirs_[token - 1], pattern, mem.read8(dta + FIND_ATTRIBUTES));
    // Running out of entries leaves the stored number as it is, so further calls keep giving the
    // same error.
    if (next >= entries.size()) return set_error(r, ERROR_NO_MORE_FILES);
    mem.write16(dta + FIND_NEXT, uint16_t(next + 1));
    fill_find(dta, entries[next]);
}

} // namespace dos
