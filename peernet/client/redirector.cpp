// The network redirector: DOS's int 2Fh AH=11h calls on redirected drives, on names that begin with two
// backslashes and an attached server, and on remote files, turned into requests to the servers.
#include "peernet/client/client.h"
#include "peernet/client/dos_fields.h"

#include <algorithm>
#include <cstring>

namespace peernet::client {

namespace {

// Sent by close_file in the date word, with a zero time, when the file's stamp is not to be set.
constexpr uint16_t CLOSE_KEEPS_STAMP = 0x0200;
// The drive byte of a search on a name without a drive (and of SFTs without a CDS).
constexpr uint8_t NO_DRIVE = 0x1A;

// Offsets of DOS's fields that the redirector reads, for DOS 3 and for DOS 4 and later.
enum DosItem : unsigned { SEARCH_ATTRIBUTE, FIRST_NAME, SECOND_NAME, DTA, CURRENT_CDS, CURRENT_PSP, ERROR_LOCUS,
                          EXTENDED_ERROR, ERROR_ACTION, EXTENDED_OPEN_ACTION };
// Indexed by DosItem, so both tables must keep the enumeration's order. The closing 0 says that
// DOS 3 has no extended open action, and extended_open tests for it.
constexpr uint16_t DOS3_ITEMS[] = {0x0508, 0x054A, 0x054C, 0x02DA, 0x053A, 0x02DE, 0x02D1, 0x02D2, 0x02D4, 0};
constexpr uint16_t DOS4_ITEMS[] = {0x056D, 0x05B2, 0x05B4, 0x032C, 0x05A2, 0x0330, 0x0323, 0x0324, 0x0326, 0x05F4};
// The pointer to the CDS array is read at 26h + 16h = 3Ch in DOS's data segment.
constexpr uint16_t LIST_OF_LISTS = 0x0026, LOL_CDS = 0x16, SHARING_RETRIES = 0x001A;

// CDS fields.
constexpr uint16_t CDS_ENTRY = 0x45, CDS_RESOURCE = 0x47, CDS_ROOT_LENGTH = 0x4F, CDS_FLAGS = 0x43;
constexpr uint16_t CDS_NETWORK = 0x8000;

// Which subfunctions the client serves; the others go on to the previous handler.
bool served(uint8_t sub) {
    // This list has to agree with the cases of serve(): a number added here alone would fail with
    // E_INVALID_FUNCTION and no longer reach the previous handler.
    switch (sub) {
    case 0x00: case 0x01: case 0x03: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0A:
    case 0x0B: case 0x0C: case 0x0E: case 0x0F: case 0x11: case 0x13: case 0x16: case 0x17: case 0x18:
    case 0x19: case 0x1B: case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20: case 0x21: case 0x22: case 0x23:
    case 0x25: case 0x2D: case 0x2E:
        return true;
    default:
        return false;
    }
}


// "NAME.EXT" as the 11 blank-padded characters of a directory entry.
void to_fcb(const char* name, uint8_t out[11]) {
    std::memset(out, ' ', 11);
    // Handled apart, as the dots of these two names would otherwise be taken for the start of an
    // extension.
    if (name[0] == '.') {  // "." and ".."
        for (unsigned i = 0; i < 2 && name[i] == '.'; ++i) out[i] = '.';
        return;
    }
    unsigned i = 0, o = 0;
    // Characters after the eighth are passed over until the dot, so "LONGNAME1.C" becomes
    // "LONGNAME" and "C  ". The limit of 13 bounds the scan when no NUL comes.
    for (; name[i] && name[i] != '.' && i < 13; ++i)
        if (o < 8) out[o++] = uint8_t(name[i]);
    if (name[i] == '.') {
        ++i;
        // Output jumps to column 8 however short the name was, which leaves the blanks between:
        // "README.TXT" gives "README  TXT".
        for (o = 8; name[i] && o < 11 && i < 13; ++i) out[o++] = uint8_t(name[i]);
    }
}

} // namespace

// Access 0 is reading, 1 writing and 2 both. Rights of 0 allow everything, 1 reading alone, 2
// writing alone, so access 2 passes with rights 0 and nothing else; unknown rights values deny.
bool rights_allow(uint8_t rights, int access) {
    switch (rights) {
    case 0: return true;
    case 1: return access == 0;
    case 2: return access == 1;
    default: return false;
    }
}

// Turns a request's result into a code DOS programs know. With a high byte of 99h, 98h or 80h the
// low byte already is the DOS error: 9902h becomes 2, file not found.
uint16_t dos_error(uint16_t result) {
    uint8_t high = uint8_t(result >> 8);
    if (high == 0x99 || high == 0x98 || high == 0x80) return result & 0xFF;
    if (high == 0x88) return 0x4E;
    if (result == ERROR_CONNECTION_LOST) return 0x33;
    return E_NETWORK_ERROR;
}

// Where a request goes and what it is about, filled by drive_target or unc_target. `rest` is the
// path below the resource and ends with a NUL within PATH_BYTES; connection 0 means none.
struct Client::Target {
    uint8_t connection = 0;
    uint16_t resource = 0;
    uint8_t rights = 0;
    uint8_t drive = 0x1A;  // the device information's drive bits: the CDS's drive, or 1Ah without one
    uint8_t rest[PATH_BYTES] = {};
};

// `item` is a DosItem and the result an offset in DOS's data segment; 0 marks a field this DOS
// lacks.
uint16_t Client::sda_offset(unsigned item) const { return (dos_major_ == 3 ? DOS3_ITEMS : DOS4_ITEMS)[item]; }

// --- the dispatcher ----------------------------------------------------------------------------------------

void Client::copy_dos_state(const x86::Regs& r) {
    caller_bx_ = r.bx();
    caller_ds_ = r.ds;
    // The interrupt pushed IP, CS and the flags, 6 bytes, so the word DOS pushed before the call
    // is at SP+6.
    stack_word_ = mem_.read16({r.ss, uint16_t(r.sp() + 6)});
    search_attribute_ = mem_.read8(dos_field(sda_offset(SEARCH_ATTRIBUTE)));
    first_name_ = mem_.read16(dos_field(sda_offset(FIRST_NAME)));
    second_name_ = mem_.read16(dos_field(sda_offset(SECOND_NAME)));
    dta_ = x86::FarPtr::from_dword(mem_.read32(dos_field(sda_offset(DTA))));
    current_cds_ = x86::FarPtr::from_dword(mem_.read32(dos_field(sda_offset(CURRENT_CDS))));
    current_psp_ = mem_.read16(dos_field(sda_offset(CURRENT_PSP)));
    cds_array_ = x86::FarPtr::from_dword(mem_.read32(dos_field(uint16_t(LIST_OF_LISTS + LOL_CDS))));
    psp_field_ = current_psp_;
}

void Client::redirector(x86::Regs& r) {
    uint8_t sub = r.al();
    // Calls that are not served go on with their registers unchanged, before any state is copied.
    if (sub >= 0x2F || redirector_off_ || !served(sub)) {
        chain(&Globals::saved_int2f, r);
        return;
    }
    windows_section(true);
    // qualify_name leaves a section open after a success under Windows. It is closed here, after
    // this call has entered its own, so the protection has no gap between the two.
    for (; qualify_sections_; --qualify_sections_) windows_section(false);
    bool outermost = nesting_ == 0;
    if (outermost) copy_dos_state(r);
    ++nesting_;
    // The drive a critical-error prompt names: the open file's or the current directory's.
    uint8_t drive = 0x1A;
    x86::FarPtr sft{r.es, r.di()};
    // For these subfunctions ES:DI is the open file's SFT, and the low five bits of its device
    // information are the drive.
    if ((sub >= 0x06 && sub <= 0x0B) || sub == 0x21) drive = mem_.read8(sft + SFT_DEVICE_INFO) & 0x1F;
    else if (int d = drive_of_cds(current_cds_); d >= 0) drive = uint8_t(d);
    uint16_t error;
    {
        // The object covers the call itself; its destructor runs at the end of this block, before
        // the result goes into the registers.
        DosCall call(*this, sub, drive, {r.ss, r.sp()});
        // Nested name qualification is declined, which keeps qualify_result_ as the outer call set
        // it.
        error = sub == 0x23 && !outermost ? 0xFFFF : serve(sub, r);
    }
    if (error) {
        r.set_carry(true);
        // For subfunction 23h carry alone says that the name is not the client's. AX stays as it
        // was and no error is posted, since DOS then qualifies the name itself.
        if (sub != 0x23) {
            r.set_ax(error);
            post_error(error);
        }
    } else {
        r.set_carry(false);
    }
    --nesting_;
    windows_section(false);
}

// Stores the details in DOS's own fields, so that a program asking for extended error information
// gets this failure and not an earlier one.
void Client::post_error(uint16_t error) {
    mem_.write16(dos_field(sda_offset(EXTENDED_ERROR)), error);
    mem_.write8(dos_field(sda_offset(ERROR_ACTION)), 0x02);
    mem_.write8(dos_field(uint16_t(sda_offset(ERROR_ACTION) + 1)), 0x02);
    mem_.write8(dos_field(sda_offset(ERROR_LOCUS)), 0x03);
}

// Gives 0 or the DOS error code; redirector() makes carry and AX of it, so the cases set registers
// for results alone.
uint16_t Client::serve(uint8_t sub, x86::Regs& r) {
    switch (sub) {
    case 0x00:
        // FFh in AL is the usual int 2Fh answer for "installed".
        r.set_ax(0x6EFF);
        return 0;
    // Changing a directory entry asks for access 2, full rights, while CHDIR below asks for
    // reading.
    case 0x01: return path_request(REQ_RMDIR, 2, false, 0);
    case 0x03: return path_request(REQ_MKDIR, 2, false, 0);
    case 0x05: return path_request(REQ_CHDIR, 0, false, 0);
    case 0x06: return close_file(r);
    case 0x07: {
        x86::FarPtr sft{r.es, r.di()};
        uint16_t handle = mem_.read16(sft + SFT_HANDLE);
        mem_.write16(scratch(), handle);
        Outcome o = request(mem_.read8(sft + SFT_CONNECTION), REQ_COMMIT, {fragment(scratch(), 2)}, {});
        return o.ok ? 0 : dos_error(o.result);
    }
    case 0x08: return read_file(r);
    case 0x09: return write_file(r);
    case 0x0A:
    case 0x0B: return lock_file(r, sub);
    case 0x0C: {
        Target t;
        uint16_t e = drive_target(t, 0xFFFF);
        // Starts as a failure, so a missing redirection or missing rights end in the same branch
        // as a failed request.
        Outcome o{false, 0};
        if (!e && rights_allow(t.rights, 0)) {
            mem_.write16(scratch(), t.resource);
            o = request(t.connection, REQ_DISK_SPACE, {fragment(scratch(), 2)}, {fragment(scratch(0xA0), 8)});
        }
        if (!o.ok) {
            // Failure is told by AX = FFFFh with carry clear, the way DOS reports free space for
            // an invalid drive, so no error code is returned.
            r.set_ax(0xFFFF);
            return 0;
        }
        r.set_dx(mem_.read16(scratch(0xA0)));
        r.set_bx(mem_.read16(scratch(0xA2)));
        r.set_cx(mem_.read16(scratch(0xA4)));
        r.set_ax(mem_.read16(scratch(0xA6)));
        return 0;
    }
    // The stack word holds the new attributes and goes before the path in the request.
    case 0x0E: return path_request(REQ_FILE_ATTRIBUTES, 2, true, stack_word_);
    case 0x0F: {
        Target t;
        if (uint16_t e = drive_target(t, first_name_)) return e;
        if (!rights_allow(t.rights, 0)) return E_ACCESS_DENIED;
        // The mask 16h lets hidden and system files and directories be found too. The DTA is left
        // alone, as the program did not ask for a search.
        uint16_t e = find_first(t, 0x16, false, 0);
        // One name was asked for, so an empty search means that the file does not exist.
        if (e) return e == E_NO_MORE_FILES ? E_FILE_NOT_FOUND : e;
        FindData f;
        std::memcpy(&f, last_find_.data(), sizeof f);
        r.set_ax(f.attribute);
        // The size is split over two registers: 12345h gives BX = 1 and DI = 2345h.
        r.set_bx(uint16_t(f.size >> 16));
        r.set_di(uint16_t(f.size));
        return 0;
    }
    case 0x11: {
        Target from, to;
        if (uint16_t e = drive_target(from, first_name_)) return e;
        // Both names are resolved against the current CDS, so one connection and one resource id
        // serve for the pair.
        if (uint16_t e = drive_target(to, second_name_)) return e;
        if (!rights_allow(from.rights, 2)) return E_ACCESS_DENIED;
        mem_.write16(scratch(), from.resource);
        // The request is the resource's id, then the old and the new path, each in a field of
        // PATH_BYTES.
        mem_.write_bytes(scratch(2), from.rest);
        mem_.write_bytes(scratch(2 + PATH_BYTES), to.rest);
        Outcome o = request(from.connection, REQ_RENAME, {fragment(scratch(), 2 + 2 * PATH_BYTES)}, {});
        return o.ok ? 0 : dos_error(o.result);
    }
    case 0x13: return path_request(REQ_DELETE, 1, false, 0);
    case 0x16:
    case 0x17:
    case 0x18: return open_file(r, sub);
    case 0x19: {
        if (search_attribute_ == 0x08) return E_FILE_NOT_FOUND;
        Target t;
        // Without BBh the last qualified name had no attached server, and the name cannot be one
        // to search there.
        if (qualify_result_ != 0xBB) return E_FILE_NOT_FOUND;
        if (uint16_t e = unc_target(t, first_name_)) return e;
        if (!rights_allow(t.rights, 0)) return E_ACCESS_DENIED;
        // Marked as a search without a drive, so that find next comes back here for the next entries.
        if (uint16_t e = find_first(t, search_attribute_, true, uint8_t(NO_DRIVE | 0x80))) return e;
        // The DTA's drive byte cannot tell which server was searched, so find_next takes it from
        // here. There is one such pair: a later search by server name replaces it.
        unc_find_connection_ = t.connection;
        unc_find_resource_ = t.resource;
        return 0;
    }
    case 0x1B: {
        Target t;
        if (uint16_t e = drive_target(t, first_name_)) return e;
        if (!rights_allow(t.rights, 0)) return E_ACCESS_DENIED;
        // An attribute of exactly 08h asks for the label alone, which is answered from the CDS
        // without a request.
        if (search_attribute_ == 0x08) return volume_label();
        return find_first(t, search_attribute_, true, uint8_t(t.drive | 0x80));
    }
    case 0x1C: return find_next();
    case 0x1D: to_every_connection(REQ_CLOSE_PROCESS_FILES); return 0;
    case 0x1E: return redirection(r);
    case 0x1F: return printer_setup(r);
    case 0x20: to_every_connection(REQ_FLUSH_ALL); return 0;
    case 0x21: {
        x86::FarPtr sft{r.es, r.di()};
        mem_.write16(scratch(), mem_.read16(sft + SFT_HANDLE));
        Outcome o = request(mem_.read8(sft + SFT_CONNECTION), REQ_SEEK_FROM_END, {fragment(scratch(), 2)},
                            {fragment(scratch(0xA0), 4)});
        if (!o.ok) return dos_error(o.result);
        uint32_t size = mem_.read32(scratch(0xA0));
        // The server's size is the current one, as other stations may have changed the file, and
        // the SFT's copy is brought up to it.
        mem_.write32(sft + SFT_SIZE, size);
        // The sum wraps at 32 bits, so negative offsets work: size 100 with CX:DX = FFFFFFF6h
        // gives 90.
        uint32_t at = size + (uint32_t(r.cx()) << 16 | r.dx());
        r.set_dx(uint16_t(at >> 16));
        r.set_ax(uint16_t(at));
        return 0;
    }
    case 0x22:
        r.set_ax(0);
        return 0;
    case 0x23: return qualify_name(r);
    case 0x25: return printer_mode(r);
    case 0x2D:
        if (caller_bx_ < 4) r.set_cx(0);
        return 0;
    case 0x2E: return extended_open(r);
    default: return E_INVALID_FUNCTION;
    }
}

// --- helpers -----------------------------------------------------------------------------------------------

Client::Outcome Client::request(uint8_t connection, uint16_t code, std::initializer_list<FragmentDescriptor> out,
                                std::initializer_list<FragmentDescriptor> in) {
    // The lists' arrays live until the end of the caller's full expression, so the spans are valid
    // during the call and must not be kept.
    return send_request(connection, code, std::span(out.begin(), out.size()), std::span(in.begin(), in.size()));
}

// Gives the drive number of a CDS, or -1 when the pointer is not the exact start of one up to the
// last drive. In DOS 4 and later, 108h past the array's start is 3, drive D.
int Client::drive_of_cds(x86::FarPtr cds) const {
    unsigned size = dos_major_ == 3 ? 0x51 : 0x58;
    // An offset of FFFFh stands for "no CDS", which is what qualify_name stores.
    if (cds.seg != cds_array_.seg || cds.off < cds_array_.off || cds.off == 0xFFFF) return -1;
    unsigned d = (cds.off - cds_array_.off) / size;
    if ((cds.off - cds_array_.off) % size || d > unsigned(last_drive_ - 'A')) return -1;
    return int(d);
}

// Trusts no single field of the CDS: the network flag must be set, the word at 45h must fall
// exactly on an entry, and that entry must be a directory redirection that points back to this
// CDS. Otherwise the drive counts as not redirected by this client.
DriveEntry* Client::entry_of_cds(x86::FarPtr cds) {
    if (drive_of_cds(cds) < 0 || !(mem_.read16(cds + CDS_FLAGS) & CDS_NETWORK)) return nullptr;
    uint16_t at = mem_.read16(cds + CDS_ENTRY);
    if (at < D_HEAP || (at - D_HEAP) % sizeof(DriveEntry)) return nullptr;
    size_t index = (at - D_HEAP) / sizeof(DriveEntry);
    if (index >= drive_entries_.size()) return nullptr;
    DriveEntry& e = drive_entries_[index];
    if (e.type != RESOURCE_DIRECTORY || e.target != cds.to_dword()) return nullptr;
    return &e;
}

// The current CDS's redirection and, unless `name_offset` is FFFFh, the path of DOS's qualified name after
// the CDS's root.
uint16_t Client::drive_target(Target& t, uint16_t name_offset) {
    DriveEntry* e = entry_of_cds(current_cds_);
    if (!e) return E_PATH_NOT_FOUND;
    t.connection = e->connection;
    t.resource = mem_.read16(current_cds_ + CDS_RESOURCE);
    t.rights = e->rights;
    t.drive = uint8_t(drive_of_cds(current_cds_));
    // Requests about the drive as a whole, such as disk space, need no path.
    if (name_offset == 0xFFFF) return 0;
    uint16_t root = mem_.read16(current_cds_ + CDS_ROOT_LENGTH);
    // DOS's name starts with the CDS's root, so "\\SRV\DATA\DIR\A.TXT" with a root of 10 leaves
    // "\DIR\A.TXT".
    auto rest = mem_.read_bytes(dos_field(uint16_t(name_offset + root)), PATH_BYTES);
    // A path without its NUL in the field is refused rather than cut, since a cut path could name
    // another file.
    if (std::find(rest.begin(), rest.end(), 0) == rest.end()) return E_PATH_NOT_FOUND;
    std::copy(rest.begin(), rest.end(), t.rest);
    return 0;
}

// The server of a name that follows two backslashes: the connection when it is attached, and the length of
// its name.
uint8_t Client::attached_server(x86::FarPtr name, unsigned& length) {
    // Zeroed, as the comparison below covers the whole field with its padding.
    Name n{};
    // The loop has one turn more than the field has bytes: a name of NAME_BYTES characters is
    // accepted when its end follows, and a longer one is turned down before it could be stored.
    for (length = 0; length < NAME_BYTES + 1; ++length) {
        uint8_t c = mem_.read8(name + uint16_t(length));
        if (c == 0 || c == '\\') break;
        if (length == NAME_BYTES) return 0;
        n[length] = uint8_t(std::toupper(c));
    }
    if (length == 0) return 0;
    // Connections count from 1, slot 0 being connection 1, which leaves 0 to mean "not attached".
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].state == SLOT_ATTACHED && slots_[i].server_name == n) return uint8_t(i + 1);
    return 0;
}

// A name "\\SERVER\RESOURCE\rest": the resource found on the server, the rest of the name as the path.
uint16_t Client::unc_target(Target& t, uint16_t name_offset) {
    x86::FarPtr name = dos_field(name_offset);
    unsigned length = 0;
    t.connection = attached_server(name + 2, length);
    if (!t.connection) return E_PATH_NOT_FOUND;
    // Skips the two backslashes, the server and the backslash after it: in "\\SRV\DATA\X" the
    // length is 3 and the resource starts at 6.
    x86::FarPtr resource = name + uint16_t(2 + length + 1);
    uint8_t body[1 + NAME_BYTES] = {RESOURCE_DIRECTORY};
    unsigned n = 0;
    for (; n <= NAME_BYTES; ++n) {
        uint8_t c = mem_.read8(resource + uint16_t(n));
        if (c == 0 || c == '\\' || c == ':') break;
        if (n == NAME_BYTES) return E_PATH_NOT_FOUND;  // no resource name is that long
        body[1 + n] = c;
    }
    // Begins at the character that ended the resource name, so the path keeps its leading
    // backslash: "\X" in the example above.
    auto rest = mem_.read_bytes(resource + uint16_t(n), PATH_BYTES);
    if (std::find(rest.begin(), rest.end(), 0) == rest.end()) return E_PATH_NOT_FOUND;
    std::copy(rest.begin(), rest.end(), t.rest);
    mem_.write_bytes(scratch(), body);
    // The resource is looked up anew for each name, as no drive entry holds its id and rights.
    Outcome o = request(t.connection, REQ_FIND_RESOURCE, {fragment(scratch(), sizeof body)}, {fragment(scratch(0xA0), 3)});
    if (!o.ok) return dos_error(o.result);
    t.resource = mem_.read16(scratch(0xA0));
    t.rights = mem_.read8(scratch(0xA2));
    // No drive letter belongs to such a name, so the SFT gets the number that stands for none.
    t.drive = 0x1A;
    return 0;
}

// A name that reached the redirector without a redirected drive.
uint16_t Client::name_target(Target& t, uint16_t name_offset) {
    if (qualify_result_ == 0xAA) return E_FILE_NOT_FOUND;
    if (qualify_result_ != 0xBB) return E_FILE_NOT_FOUND;
    if (uint16_t e = unc_target(t, name_offset)) return e;
    // Opening by server name asks for full rights, even when the file would be read alone.
    if (!rights_allow(t.rights, 2)) return E_ACCESS_DENIED;
    return 0;
}

// A request on the current CDS's path, optionally with a word before the path.
uint16_t Client::path_request(uint16_t code, int access, bool with_word, uint16_t word) {
    // The resource's id and the path follow each other in the scratch area. With a word in front
    // they move up by two bytes, so the id is at 2 and the path at 4 instead of 0 and 2.
    Target t;
    if (uint16_t e = drive_target(t, first_name_)) return e;
    if (!rights_allow(t.rights, access)) return E_ACCESS_DENIED;
    uint16_t at = 0;
    if (with_word) {
        mem_.write16(scratch(), word);
        at = 2;
    }
    mem_.write16(scratch(at), t.resource);
    mem_.write_bytes(scratch(uint16_t(at + 2)), t.rest);
    Outcome o = request(t.connection, code, {fragment(scratch(), uint16_t(at + sizeof(Path)))}, {});
    return o.ok ? 0 : dos_error(o.result);
}

void Client::to_every_connection(uint16_t code) {
    // The results are not looked at: one server that fails does not keep the others from being
    // told.
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].state == SLOT_ATTACHED) request(uint8_t(i + 1), code, {}, {});
}

// --- finds -------------------------------------------------------------------------------------------------

uint16_t Client::find_first(const Target& t, uint8_t attributes, bool fill_dta, uint8_t state_byte) {
    // Sends attributes, resource id and path, and keeps the entry in last_find_ for fill_find_dta,
    // find_next and the callers that want its fields. With `fill_dta` false the program's DTA is
    // not touched.
    mem_.write16(scratch(), attributes);
    mem_.write16(scratch(2), t.resource);
    mem_.write_bytes(scratch(4), t.rest);
    Outcome o = request(t.connection, REQ_FIND_FIRST, {fragment(scratch(), 4 + PATH_BYTES)},
                        {fragment(scratch(0xA0), 2), fragment(scratch(0xA2), sizeof(FindData))});
    if (!o.ok) return dos_error(o.result);
    auto found = mem_.read_bytes(scratch(0xA2), sizeof(FindData));
    std::copy(found.begin(), found.end(), last_find_.begin());
    // A zero `state_byte` means that the drive byte of the server's own search state is used. Bit
    // 7 marks a search as remote.
    if (fill_dta) fill_find_dta(state_byte ? state_byte : uint8_t(last_find_[0] | 0x80));
    return 0;
}

// The DTA from the last find reply: search state, then the entry as a directory entry at 15h.
void Client::fill_find_dta(uint8_t drive_byte) {
    FindData f;
    std::memcpy(&f, last_find_.data(), sizeof f);
    mem_.write_bytes(dta_, std::span(f.search_state, 21));
    // Must follow the copy of the 21 state bytes, whose first byte it replaces.
    mem_.write8(dta_, drive_byte);
    uint8_t name[11];
    // Makes sure that the name ends inside its field before it is scanned; `f` is a copy, so
    // last_find_ keeps the server's bytes.
    f.name[12] = 0;
    to_fcb(f.name, name);
    mem_.write_bytes(dta_ + 0x15, name);
    // The offsets are those of a directory entry moved by 15h: attribute 0Bh, time 16h, date 18h
    // and size 1Ch become 20h, 2Bh, 2Dh and 31h.
    mem_.write8(dta_ + 0x20, f.attribute);
    mem_.write16(dta_ + 0x2B, f.time);
    mem_.write16(dta_ + 0x2D, f.date);
    mem_.write32(dta_ + 0x31, f.size);
}

// A search for the volume label alone: the resource name is the label.
uint16_t Client::volume_label() {
    std::string path = mem_.read_cstring(current_cds_, 67);
    size_t server_end = path.size() > 2 ? path.find('\\', 2) : std::string::npos;
    if (path.rfind("\\\\", 0) != 0 || server_end == std::string::npos) return E_FILE_NOT_FOUND;
    std::string label = path.substr(server_end + 1);
    // From the CDS path "\\SRV\DATA\" this leaves "DATA"; a current directory after it is cut off
    // too.
    label = label.substr(0, label.find('\\'));
    std::string name = mem_.read_cstring(dos_field(first_name_), 128);
    // Without a backslash or colon find_last_of gives npos, and npos + 1 is 0, so the whole name
    // is kept.
    name = name.substr(name.find_last_of("\\:") + 1);
    uint8_t search[11];
    to_fcb(name.c_str(), search);
    mem_.write_bytes(dta_ + 0x01, search);
    uint8_t field[11];
    std::memset(field, ' ', 11);
    // The label is padded with blanks and cut at 11 characters, with no dot put in after the
    // eighth.
    std::memcpy(field, label.data(), std::min<size_t>(11, label.size()));
    mem_.write_bytes(dta_ + 0x15, field);
    mem_.write8(dta_ + 0x20, 0x08);
    return 0;
}

uint16_t Client::find_next() {
    // Bit 7 is the remote mark that the earlier fill set; the rest is the drive.
    uint8_t drive = mem_.read8(dta_) & 0x7F;
    uint8_t connection = 0;
    uint16_t resource = 0;
    if (drive == NO_DRIVE && unc_find_connection_) {
        connection = unc_find_connection_;
        resource = unc_find_resource_;
    } else {
        if (drive > unsigned(last_drive_ - 'A')) return E_NO_MORE_FILES;
        unsigned size = dos_major_ == 3 ? 0x51 : 0x58;
        x86::FarPtr cds = cds_array_ + uint16_t(drive * size);
        // Checked again for each step, since the redirection may have been cancelled between two
        // calls.
        DriveEntry* e = entry_of_cds(cds);
        if (!e) return E_NO_MORE_FILES;
        connection = e->connection;
        resource = mem_.read16(cds + CDS_RESOURCE);
    }
    mem_.write16(scratch(), resource);
    // The search state is taken from the program's DTA, so several searches can run in turn, each
    // going on from its own.
    mem_.write_bytes(scratch(2), mem_.read_bytes(dta_, 21));
    // The server gets the drive byte without the remote mark, which is set again when the DTA is
    // filled.
    mem_.write8(scratch(2), drive);
    // The DTA keeps 21 bytes of state; the remainder of the record is filled up from the last
    // reply, whichever search that belonged to.
    mem_.write_bytes(scratch(2 + 21), std::span(last_find_.data() + 21, sizeof(FindData) - 21));
    Outcome o = request(connection, REQ_FIND_NEXT, {fragment(scratch(), 2 + sizeof(FindData))},
                        {fragment(scratch(0xA0), 2), fragment(scratch(0xA2), sizeof(FindData))});
    if (!o.ok) return dos_error(o.result);
    auto found = mem_.read_bytes(scratch(0xA2), sizeof(FindData));
    std::copy(found.begin(), found.end(), last_find_.begin());
    fill_find_dta(uint8_t(drive | 0x80));
    return 0;
}

// --- open, create, extended open ---------------------------------------------------------------------------

uint16_t Client::open_on(const Target& t, x86::FarPtr sft, bool create, uint16_t word) {
    uint16_t code = REQ_OPEN;
    if (create) {
        if (!rights_allow(t.rights, 1)) return E_CREATE_DENIED;
        // On a create the word's high byte asks for a new file and its low byte is the attribute:
        // 0120h means "create new" with attribute 20h, 0020h creates or truncates.
        code = word >> 8 ? REQ_CREATE_NEW : REQ_CREATE_OR_TRUNCATE;
        word &= 0xFF;
    }
    mem_.write16(scratch(), word);
    mem_.write16(scratch(2), t.resource);
    mem_.write_bytes(scratch(4), t.rest);
    Outcome o = request(t.connection, code, {fragment(scratch(), 4 + PATH_BYTES)}, {fragment(scratch(0xA0), sizeof(DirectoryData))});
    if (!o.ok) return dos_error(o.result);
    DirectoryData d = mem_.read<DirectoryData>(scratch(0xA0));
    // A created file is open for reading and writing; on a plain open the mode is left as it
    // stands.
    if (create) mem_.write16(sft + SFT_MODE, 2);
    mem_.write8(sft + SFT_ATTRIBUTE, d.attribute);
    mem_.write16(sft + SFT_DEVICE_INFO, uint16_t(DEVINFO_REMOTE | DEVINFO_NOT_WRITTEN | t.drive));
    mem_.write16(sft + SFT_OPEN_NUMBER, ++open_number_);
    mem_.write16(sft + SFT_TIME, d.time);
    mem_.write16(sft + SFT_DATE, d.date);
    mem_.write32(sft + SFT_SIZE, d.size);
    mem_.write32(sft + SFT_POSITION, 0);
    mem_.write8(sft + SFT_RIGHTS, t.rights);
    // Later reads, writes, locks and the close find the file by this handle and the connection
    // below, without looking at the drive again.
    mem_.write16(sft + SFT_HANDLE, d.handle);
    mem_.write8(sft + SFT_CONNECTION, t.connection);
    mem_.write16(sft + SFT_OWNER, current_psp_);
    return 0;
}

uint16_t Client::open_file(x86::Regs& r, uint8_t sub) {
    // qualify_result_ is a small device index after a captured printer's name, AAh for an ordinary
    // name and BBh for one with an attached server, so a value below the captures' count means a
    // printer.
    if (qualify_result_ < captures_.size()) return capture_open({r.es, r.di()}, sub != 0x16);
    Target t;
    // Subfunction 18h creates without a CDS, so its name is resolved by the server's name whatever
    // the qualification found.
    bool with_drive = sub != 0x18 && qualify_result_ == 0xAA;
    if (uint16_t e = with_drive ? drive_target(t, first_name_) : name_target(t, first_name_)) return e;
    return open_on(t, {r.es, r.di()}, sub != 0x16, stack_word_);
}

uint16_t Client::extended_open(x86::Regs& r) {
    if (qualify_result_ < captures_.size()) {
        uint16_t e = capture_open({r.es, r.di()}, false);
        if (!e) r.set_cx(1);
        return e;
    }
    Target t;
    bool with_drive = qualify_result_ == 0xAA;
    if (uint16_t e = with_drive ? drive_target(t, first_name_) : name_target(t, first_name_)) return e;
    x86::FarPtr sft{r.es, r.di()};
    // DOS 3 has no such field, and the action is then 0, which refuses both existing and missing
    // files.
    uint8_t action = sda_offset(EXTENDED_OPEN_ACTION) ? mem_.read8(dos_field(sda_offset(EXTENDED_OPEN_ACTION))) : 0;
    // Looks whether the file exists before choosing. The mask 06h includes hidden and system files
    // but no directories.
    uint16_t found = find_first(t, 0x06, false, 0);
    uint16_t e = 0, taken = 0;
    if (found == 0) {
        if ((action & 0x0F) == 0) return E_FILE_NOT_FOUND;
        // The action's low half is for an existing file: 0 fails, 2 replaces it, other values open
        // it. The high half is for a missing one: 0 fails, others create. So 12h replaces or
        // creates, and 01h opens existing files alone.
        if ((action & 0x0F) == 2) {
            e = open_on(t, sft, true, r.cl());
            taken = 3;
        } else {
            e = open_on(t, sft, false, mem_.read16(sft + SFT_MODE));
            taken = 1;
        }
    } else if (found == E_NO_MORE_FILES) {
        if ((action >> 4) == 0) return E_FILE_NOT_FOUND;
        e = open_on(t, sft, true, r.cl());
        taken = 2;
    } else {
        // A search that failed for another reason says nothing about the file, so nothing is
        // opened or created.
        return found;
    }
    // CX tells the program what was done: 1 opened, 2 created, 3 replaced.
    if (!e) r.set_cx(taken);
    return e;
}

// --- read, write, close, lock ------------------------------------------------------------------------------

uint16_t Client::read_file(x86::Regs& r) {
    x86::FarPtr sft{r.es, r.di()};
    uint16_t wanted = r.cx();
    // Zero from the start, so that the early returns report no bytes read.
    r.set_cx(0);
    if (mem_.read16(sft + SFT_HANDLE) == CAPTURE_MARKER) return 0;
    uint8_t connection = mem_.read8(sft + SFT_CONNECTION);
    uint16_t handle = mem_.read16(sft + SFT_HANDLE);
    uint32_t position = mem_.read32(sft + SFT_POSITION);
    // DOS's own data area (within 50h paragraphs above the InDOS flag's paragraph) is read through the
    // bounce buffer, a chunk that fits it at a time.
    uint32_t dos_area = (uint32_t(dos_data_) << 4) + (in_dos_offset_ & 0xFFF0);
    uint32_t dta = dta_.real_linear();
    bool bounce = dta >= dos_area && dta < dos_area + 0x500;
    uint16_t total = 0;
    while (wanted > total) {
        uint16_t left = uint16_t(wanted - total);
        const ConnectionSlot* slot = connection && connection <= slots_.size() ? &slots_[connection - 1] : nullptr;
        // A request asks for no more than one reply can carry: 3000 bytes over a connection with a
        // limit of 1024 go as 1024, 1024 and 952. Without a known limit all that is left is asked
        // for at once.
        uint16_t count = std::min<uint16_t>(left, slot && slot->max_reply ? slot->max_reply : left);
        if (bounce) count = std::min<uint16_t>(count, BOUNCE_BYTES);
        x86::FarPtr into = bounce ? x86::FarPtr{ds_, bounce_} : dta_ + total;
        // The byte is put back when the server sends no data, so a read at the end of the file
        // leaves the buffer's start unchanged.
        uint8_t first = mem_.read8(into);
        mem_.write16(scratch(), handle);
        mem_.write32(scratch(2), position + total);
        mem_.write16(scratch(6), count);
        mem_.write16(scratch(8), left);
        Outcome o = request(connection, REQ_READ, {fragment(scratch(), 10)}, {fragment(scratch(0xA0), 2), fragment(into, count)});
        if (!o.ok) {
            r.set_cx(total);
            return dos_error(o.result);
        }
        // The server's count is held to what was asked for, which keeps the copy and the total
        // inside the program's buffer.
        uint16_t got = std::min<uint16_t>(mem_.read16(scratch(0xA0)), count);
        if (got == 0) mem_.write8(into, first);
        if (bounce) mem_.write_bytes(dta_ + total, mem_.read_bytes(into, got));
        total = uint16_t(total + got);
        // Less than was asked for means the end of the file, and another request would bring
        // nothing.
        if (got < count) break;
    }
    mem_.write32(sft + SFT_POSITION, position + total);
    r.set_cx(total);
    return 0;
}

// REQ_WRITE packets of at most the connection's request size from `position` on, until all is written or the
// server writes less than it was sent; `written` counts what it took.
Client::Outcome Client::write_packets(uint8_t connection, uint16_t handle, uint32_t position, x86::FarPtr data,
                                      uint16_t length, uint16_t& written) {
    // Set before anything can fail and raised after each reply, so `written` is right for the
    // caller on failure too.
    written = 0;
    while (written < length) {
        uint16_t left = uint16_t(length - written);
        const ConnectionSlot* slot = connection && connection <= slots_.size() ? &slots_[connection - 1] : nullptr;
        uint16_t count = std::min<uint16_t>(left, slot && slot->max_request ? slot->max_request : left);
        mem_.write16(scratch(), handle);
        mem_.write32(scratch(2), position + written);
        mem_.write16(scratch(6), count);
        // The server also learns how much is still to come, this packet included.
        mem_.write16(scratch(8), left);
        Outcome o = request(connection, REQ_WRITE, {fragment(scratch(), 10), fragment(data + written, count)},
                            {fragment(scratch(0xA0), 2)});
        if (!o.ok) return o;
        // A reply that claims more than was sent must not move the next packet past unsent data.
        uint16_t done = std::min<uint16_t>(mem_.read16(scratch(0xA0)), count);
        written = uint16_t(written + done);
        if (done < count) break;
    }
    return {true, 0};
}

uint16_t Client::write_file(x86::Regs& r) {
    x86::FarPtr sft{r.es, r.di()};
    uint16_t length = r.cx();
    r.set_cx(0);
    if (mem_.read16(sft + SFT_HANDLE) == CAPTURE_MARKER) {
        // The count was cleared above, and the capture takes it from the registers.
        r.set_cx(length);
        return capture_dos_write(r);
    }
    // The file counts as written from here on, whether or not the request succeeds.
    mem_.write16(sft + SFT_DEVICE_INFO, uint16_t(mem_.read16(sft + SFT_DEVICE_INFO) & ~DEVINFO_NOT_WRITTEN));
    uint8_t connection = mem_.read8(sft + SFT_CONNECTION);
    uint16_t handle = mem_.read16(sft + SFT_HANDLE);
    uint32_t position = mem_.read32(sft + SFT_POSITION);
    auto header = [&](uint32_t at, uint16_t count, uint16_t remaining) {
        mem_.write16(scratch(), handle);
        mem_.write32(scratch(2), at);
        mem_.write16(scratch(6), count);
        mem_.write16(scratch(8), remaining);
    };
    if (length == 0) {
        // The file's length becomes the position.
        mem_.write32(sft + SFT_SIZE, 0);
        // A packet with a count of 0 is DOS's way to set the length, cutting or extending the
        // file. The SFT's size holds 0 until the server has agreed.
        header(position, 0, 0);
        Outcome o = request(connection, REQ_WRITE, {fragment(scratch(), 10)}, {fragment(scratch(0xA0), 2)});
        if (!o.ok) return dos_error(o.result);
        mem_.write32(sft + SFT_SIZE, position);
        return 0;
    }
    uint16_t total = 0;
    Outcome o = write_packets(connection, handle, position, dta_, length, total);
    if (!o.ok) {
        r.set_cx(total);
        return dos_error(o.result);
    }
    position += total;
    mem_.write32(sft + SFT_POSITION, position);
    // The size grows but does not shrink: 100 bytes written at 950 of a file of 1000 make it 1050,
    // while the same at 200 leave 1000.
    if (position > mem_.read32(sft + SFT_SIZE)) mem_.write32(sft + SFT_SIZE, position);
    r.set_cx(total);
    return 0;
}

uint16_t Client::close_file(x86::Regs& r) {
    x86::FarPtr sft{r.es, r.di()};
    uint16_t handles = mem_.read16(sft + SFT_HANDLES);
    // Gives one handle back. A count that is already 0 stays 0 and does not wrap to FFFFh.
    auto release = [&] {
        if (handles) mem_.write16(sft + SFT_HANDLES, uint16_t(handles - 1));
        return uint16_t(0);
    };
    if (mem_.read16(sft + SFT_HANDLE) == CAPTURE_MARKER) return capture_dos_close(r);
    uint8_t connection = mem_.read8(sft + SFT_CONNECTION);
    uint16_t handle = mem_.read16(sft + SFT_HANDLE);
    mem_.write16(scratch(), handle);
    // Other handles still use the file, so the server is asked to commit it and keeps it open; the
    // outcome of that does not stop the close.
    if (handles > 1) {
        request(connection, REQ_COMMIT, {fragment(scratch(), 2)}, {});
        return release();
    }
    uint16_t info = mem_.read16(sft + SFT_DEVICE_INFO);
    if (connection == 0xFF || (connection && connection <= slots_.size() && slots_[connection - 1].state == SLOT_LOST)) {
        // The connection is gone, and the file with it on the server: nothing to tell it.
        mem_.write8(sft + SFT_DEVICE_INFO + 1, 0);
        return release();
    }
    // The file's stamp is sent when a program set it and the rights allow writing; otherwise the
    // server is told to leave it.
    bool stamp = (info & DEVINFO_DATE_SET) && rights_allow(mem_.read8(sft + SFT_RIGHTS), 1);
    mem_.write16(scratch(2), stamp ? mem_.read16(sft + SFT_TIME) : 0);
    mem_.write16(scratch(4), stamp ? mem_.read16(sft + SFT_DATE) : CLOSE_KEEPS_STAMP);
    Outcome o = request(connection, REQ_CLOSE, {fragment(scratch(), 6)}, {});
    // The handle count is given back after the server's consent, so a failed close leaves the SFT
    // in use.
    if (!o.ok) return dos_error(o.result);
    mem_.write8(sft + SFT_DEVICE_INFO + 1, 0);
    return release();
}

uint16_t Client::lock_file(x86::Regs& r, uint8_t sub) {
    x86::FarPtr sft{r.es, r.di()};
    uint32_t offset, length;
    bool unlock;
    // DOS 3 passes the range in CX:DX and SI with the stack word, and has a subfunction of its own
    // for unlocking. Later versions use 0Ah with a block of offset and length at DS:BP, and BL = 1
    // to unlock.
    if (dos_major_ == 3) {
        offset = uint32_t(r.cx()) << 16 | r.dx();
        length = uint32_t(r.si()) << 16 | stack_word_;
        unlock = sub == 0x0B;
    } else {
        x86::FarPtr block{r.ds, r.bp()};
        offset = mem_.read32(block);
        length = mem_.read32(block + 4);
        unlock = r.bl() == 1;
    }
    mem_.write16(scratch(), mem_.read16(sft + SFT_HANDLE));
    mem_.write32(scratch(2), offset);
    mem_.write32(scratch(6), length);
    uint8_t connection = mem_.read8(sft + SFT_CONNECTION);
    unsigned retries = mem_.read16(dos_field(SHARING_RETRIES));
    Outcome o{false, 0};
    // The first try comes on top of the retries: a count of 3 makes up to four requests, and the
    // last one's error is returned.
    for (unsigned attempt = 0; attempt <= retries; ++attempt) {
        // Between tries DOS's sharing delay is a counted busy loop; it takes no virtual time here.
        o = request(connection, unlock ? REQ_UNLOCK_RANGE : REQ_LOCK_RANGE, {fragment(scratch(), 10)}, {});
        if (o.ok) return 0;
    }
    return dos_error(o.result);
}

// --- qualify -----------------------------------------------------------------------------------------------

uint16_t Client::qualify_name(x86::Regs& r) {
    auto raw = mem_.read_bytes({r.ds, r.si()}, 64);
    std::vector<uint8_t> name;
    for (uint8_t c : raw) {
        if (c == 0) break;
        name.push_back(c == '/' ? '\\' : uint8_t(std::toupper(c)));
    }
    // The value for ordinary names, set first so that it holds when the name is declined below.
    qualify_result_ = 0xAA;
    // Whether the server is attached: from a copy, so that the caller's name stays as it was.
    x86::FarPtr copy = scratch();
    name.push_back(0);
    mem_.write_bytes(copy, name);
    unsigned length = 0;
    // The size counts the NUL, so 4 means two backslashes and at least one more character.
    if (name.size() >= 4 && name[0] == '\\' && name[1] == '\\' && attached_server(copy + 2, length)) {
        qualify_result_ = 0xBB;
    } else {
        // The last part of the name, up to a dot, blank or colon, may name a captured printer.
        std::string text(name.begin(), name.end() - 1);
        size_t start = text.find_last_of("\\:");
        std::string last = text.substr(start == std::string::npos ? 0 : start + 1);
        last = last.substr(0, last.find_first_of(". :"));
        int device = device_of_name(last);
        // FFFFh makes redirector() set carry, and DOS goes on with the name; neither the caller's
        // buffer nor the current CDS has been changed.
        if (device < 0 || !captures_[size_t(device)].captured) return 0xFFFF;
        qualify_result_ = uint8_t(device);
        // The whole name, with its directory and extension, is replaced by the bare device name
        // and its NUL.
        name.assign(DEVICE_NAMES[device], DEVICE_NAMES[device] + std::strlen(DEVICE_NAMES[device]) + 1);
    }
    if (windows_) {
        // This section outlasts the call on purpose: it spans the time until DOS makes the next
        // call with the qualified name, when redirector() closes it by the counter.
        windows_section(true);
        ++qualify_sections_;
    }
    mem_.write_bytes({r.es, r.di()}, name);
    // Tells DOS that the name belongs to no drive. The next outermost call copies this value into
    // current_cds_, and drive_of_cds answers -1 for it.
    mem_.write32(dos_field(sda_offset(CURRENT_CDS)), 0xFFFFFFFF);
    return 0;
}

} // namespace peernet::client
