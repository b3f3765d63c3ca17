// Drive and printer redirections: the redirection list (int 21h AX=5F02h, 5F05h), redirect (5F03h) and
// cancel (5F04h), reached through the redirector's subfunction 1Eh with the int 21h function as the stack word.
#include "peernet/client/client.h"
#include "peernet/client/dos_fields.h"

#include <algorithm>
#include <cstring>

namespace peernet::client {

namespace {

// A redirected drive's CDS leads back to its table entry: the word at 45h holds D_HEAP plus index
// times sizeof(DriveEntry), which entry_of_cds turns into the index again.
constexpr uint16_t CDS_FLAGS = 0x43, CDS_ENTRY = 0x45, CDS_RESOURCE = 0x47, CDS_CONNECTION = 0x4A, CDS_ROOT_LENGTH = 0x4F;
constexpr uint16_t CDS_NETWORK = 0x8000, CDS_PHYSICAL = 0x4000, CDS_SUBSTITUTED = 0x1000;
// The path field ends where the flags word starts, at 43h, so a path there has at most 66
// characters and its NUL.
constexpr unsigned CDS_PATH_BYTES = 0x43;

} // namespace

// Works on stack_word_, which copy_dos_state took from DOS's stack at the outermost entry, not on
// a register.
uint16_t Client::redirection(x86::Regs& r) {
    switch (stack_word_) {
    case 0x5F02: return list_redirection(r, false);
    case 0x5F05: return list_redirection(r, true);
    case 0x5F03: return redirect_drive(r);
    case 0x5F04: return cancel_redirection(r);
    default: return E_INVALID_FUNCTION;
    }
}

uint16_t Client::list_redirection(x86::Regs& r, bool with_connection) {
    uint16_t index = caller_bx_;
    // A free entry ends the list as well as the table's end does: remove_entry closes gaps, so the
    // used entries stand together at the front.
    if (index >= drive_entries_.size() || drive_entries_[index].type == 0) return E_NO_MORE_FILES;
    const DriveEntry& e = drive_entries_[index];
    if (e.type == RESOURCE_PRINTER) {
        mem_.write_bytes({r.es, r.di()}, captures_[e.device].network_name);
        const char* device = DEVICE_NAMES[e.device];
        mem_.write_bytes({caller_ds_, r.si()}, std::span(reinterpret_cast<const uint8_t*>(device), std::strlen(device) + 1));
    } else {
        x86::FarPtr cds = x86::FarPtr::from_dword(e.target);
        // The clamp to 66 keeps the read inside the path field whatever length the CDS holds. For
        // "\\SRV\DATA\" the root length is 10, so the copy is "\\SRV\DATA" without its backslash,
        // and the NUL has to be appended.
        uint16_t root = std::min<uint16_t>(mem_.read16(cds + CDS_ROOT_LENGTH), CDS_PATH_BYTES - 1);
        auto path = mem_.read_bytes(cds, root);
        path.push_back(0);
        mem_.write_bytes({r.es, r.di()}, path);
        const uint8_t local[3] = {uint8_t('A' + e.device), ':', 0};
        mem_.write_bytes({caller_ds_, r.si()}, local);
    }
    r.set_bl(e.type);
    r.set_bh(0);
    r.set_ch(uint8_t(index));
    r.set_cl(uint8_t(e.rights | 0x80));
    if (with_connection) r.set_bp(e.connection);
    return 0;
}

// The network name "\\SERVER\RESOURCE" at ES:DI, which must fit `room` bytes with its NUL, and the server's
// connection; the name upper-cased and the resource part.
uint16_t Client::network_target(x86::Regs& r, size_t room, std::string& net, std::string& resource, uint8_t& connection) {
    net = mem_.read_cstring({r.es, r.di()}, 128);
    for (char& c : net) c = char(std::toupper(uint8_t(c)));
    // Searching from index 2 skips the two leading backslashes: in "\\SRV\DATA" the result is 5,
    // so the server's name has 3 characters. A result of 2 means an empty server name.
    size_t server_end = net.size() > 2 ? net.find('\\', 2) : std::string::npos;
    if (net.rfind("\\\\", 0) != 0 || server_end == std::string::npos || server_end == 2) return E_BAD_NET_NAME;
    resource = net.substr(server_end + 1);
    // A resource name must stay shorter than NAME_BYTES because add_entry copies it into a zeroed
    // field of that size, where the last byte remains its NUL.
    if (server_end - 2 > NAME_BYTES || resource.empty() || resource.size() >= NAME_BYTES ||
        resource.find('\\') != std::string::npos || net.size() + 1 > room)
        return E_BAD_NET_NAME;
    // attached_server reads emulated memory, so the upper-cased name has to be put there first.
    x86::FarPtr name = scratch();
    mem_.write_bytes(name, std::span(reinterpret_cast<const uint8_t*>(net.c_str()), net.size() + 1));
    unsigned length = 0;
    connection = attached_server(name + 2, length);
    return connection ? 0 : ERROR_NO_SUCH_SERVER;
}

// Makes a new entry of `type` for a resource of the server; the entry's index, or the error (the transport's
// or the server's code as it came) with the entry removed again.
uint16_t Client::add_entry(uint8_t type, uint8_t device, uint8_t connection, const std::string& resource, size_t& index) {
    // Needs a free entry, which redirect_drive makes sure of with table_full(); without one,
    // find_if would give end() and an index past the table.
    auto free_entry = std::find_if(drive_entries_.begin(), drive_entries_.end(), [](const DriveEntry& e) { return e.type == 0; });
    index = size_t(free_entry - drive_entries_.begin());
    DriveEntry e{};
    e.type = type;
    e.device = device;
    e.connection = connection;
    drive_entries_[index] = e;
    // The bytes after the name stay zero, so the server gets a field of fixed size.
    uint8_t body[1 + NAME_BYTES] = {type};
    std::memcpy(body + 1, resource.data(), resource.size());
    mem_.write_bytes(scratch(0x60), body);
    Outcome o = request(connection, REQ_FIND_RESOURCE, {fragment(scratch(0x60), sizeof body)}, {fragment(scratch(0xA0), 3)});
    if (!o.ok) {
        // Clearing the entry makes it free again, and the caller then has nothing to undo.
        drive_entries_[index] = DriveEntry{};
        return o.result;
    }
    // The reply is three bytes: the resource's id as a word, then the rights byte.
    drive_entries_[index].resource_id = mem_.read16(scratch(0xA0));
    drive_entries_[index].rights = mem_.read8(scratch(0xA2));
    return 0;
}

bool Client::table_full() const {
    return std::none_of(drive_entries_.begin(), drive_entries_.end(), [](const DriveEntry& e) { return e.type == 0; });
}

uint16_t Client::redirect_drive(x86::Regs& r) {
    uint8_t type = r.bl();
    if (type != RESOURCE_DIRECTORY && type != RESOURCE_PRINTER) return E_INVALID_FUNCTION;
    if (type == RESOURCE_PRINTER) return redirect_printer(r);
    std::string local = mem_.read_cstring({caller_ds_, r.si()}, 3);
    char letter = local.empty() ? 0 : char(std::toupper(uint8_t(local[0])));
    if (local.size() != 2 || local[1] != ':' || letter < 'A' || letter > last_drive_) return E_BAD_DEVICE;
    unsigned drive = unsigned(letter - 'A');
    // A CDS takes 51h bytes in DOS 3 and 58h in later ones, so drive C (number 2) lies at A2h or
    // B0h in the array.
    unsigned cds_size = dos_major_ == 3 ? 0x51 : 0x58;
    x86::FarPtr cds = cds_array_ + uint16_t(drive * cds_size);
    uint16_t flags = mem_.read16(cds + CDS_FLAGS);
    // Every refusal comes before the first write to the CDS, so a failed redirection leaves the
    // drive as it was.
    if (flags & CDS_NETWORK) return E_ALREADY_REDIRECTED;
    if (flags & CDS_SUBSTITUTED) return E_SUBSTITUTED;
    if (table_full()) return E_TABLE_FULL;
    // "\\SERVER\RESOURCE": the path must fit the CDS with its trailing backslash.
    std::string net, resource;
    uint8_t connection = 0;
    // The room is 66 bytes: a name of 65 characters and its NUL pass, and the backslash added
    // below then fills the field's 67 bytes exactly.
    if (uint16_t e = network_target(r, CDS_PATH_BYTES - 1, net, resource, connection)) return e;
    size_t index = 0;
    if (uint16_t e = add_entry(type, uint8_t(drive), connection, resource, index)) return e;
    DriveEntry& made = drive_entries_[index];
    // These have to be saved before the CDS is overwritten below, as restore_cds gives the drive
    // back from them.
    made.target = cds.to_dword();
    made.saved_45 = mem_.read16(cds + CDS_ENTRY);
    made.saved_47 = mem_.read16(cds + CDS_RESOURCE);
    std::string path = net + "\\";
    mem_.write_bytes(cds, std::span(reinterpret_cast<const uint8_t*>(path.c_str()), path.size() + 1));
    mem_.write16(cds + CDS_FLAGS, CDS_NETWORK | CDS_PHYSICAL);
    mem_.write16(cds + CDS_ENTRY, uint16_t(D_HEAP + index * sizeof(DriveEntry)));
    mem_.write16(cds + CDS_RESOURCE, made.resource_id);
    mem_.write8(cds + CDS_CONNECTION, connection);
    // The root length leaves out the trailing backslash, so what drive_target cuts off after the
    // root begins with one.
    mem_.write16(cds + CDS_ROOT_LENGTH, uint16_t(net.size()));
    return 0;
}

// Puts the drive at its root directory, "C:\" for device 2, since the earlier current directory
// was not saved.
void Client::restore_cds(const DriveEntry& e) {
    x86::FarPtr cds = x86::FarPtr::from_dword(e.target);
    const uint8_t path[4] = {uint8_t('A' + e.device), ':', '\\', 0};
    mem_.write_bytes(cds, path);
    mem_.write16(cds + CDS_ROOT_LENGTH, 2);
    // For a local drive the two saved words are the pointer to its parameter block. Both zero
    // means the letter had no drive behind it, and it becomes invalid again.
    mem_.write16(cds + CDS_FLAGS, e.saved_45 || e.saved_47 ? CDS_PHYSICAL : 0);
    mem_.write16(cds + CDS_ENTRY, e.saved_45);
    mem_.write16(cds + CDS_RESOURCE, e.saved_47);
}

// Removes an entry; the later ones move up and their CDS back-references follow.
void Client::remove_entry(size_t index) {
    // The table keeps its size: the erased entry is made up for by an empty one at the end.
    // Pointers into the table refer to other entries afterwards.
    drive_entries_.erase(drive_entries_.begin() + long(index));
    drive_entries_.push_back(DriveEntry{});
    // Entries before `index` have not moved. After removing entry 1 of three, the former entry 2
    // is entry 1, and its CDS or capture must say so.
    for (size_t i = index; i < drive_entries_.size(); ++i) {
        const DriveEntry& e = drive_entries_[i];
        if (e.type == RESOURCE_DIRECTORY)
            mem_.write16(x86::FarPtr::from_dword(e.target) + CDS_ENTRY, uint16_t(D_HEAP + i * sizeof(DriveEntry)));
        if (e.type == RESOURCE_PRINTER) captures_[e.device].redirection = uint8_t(i);
    }
}

uint16_t Client::cancel_redirection(x86::Regs& r) {
    std::string local = mem_.read_cstring({caller_ds_, r.si()}, 5);
    // Printer names are tried first; what is not a device must be a letter and a colon.
    if (int device = device_of_name(local); device >= 0) return cancel_capture(unsigned(device));
    char letter = local.empty() ? 0 : char(std::toupper(uint8_t(local[0])));
    if (local.size() != 2 || local[1] != ':' || letter < 'A' || letter > last_drive_) return E_REDIRECTION_NOT_FOUND;
    unsigned cds_size = dos_major_ == 3 ? 0x51 : 0x58;
    x86::FarPtr cds = cds_array_ + uint16_t(unsigned(letter - 'A') * cds_size);
    DriveEntry* e = entry_of_cds(cds);
    if (!e) return E_REDIRECTION_NOT_FOUND;
    // The CDS is restored first, because remove_entry overwrites the entry that `e` points to.
    restore_cds(*e);
    remove_entry(size_t(e - drive_entries_.data()));
    return 0;
}

} // namespace peernet::client
