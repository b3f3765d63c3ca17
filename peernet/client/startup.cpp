/*
 * Takes the DOS program from its command line to its exit, either staying resident or removing the
 * copy that already is. Loading checks for IPX, an earlier copy and the DOS version, then builds
 * the records in the data segment, hooks the interrupts, opens two sockets and sizes the tables
 * before it ends as a resident program. Unloading runs in a second copy, which reaches the first
 * through the segments its multiplex answer gives and the old vectors kept in its Globals record.
 * The IPX entry point has to be known before any socket or event call, and the data segment has to
 * be cleared before any record is written to it.
 */
#include "peernet/client/client.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace peernet::client {

namespace {

const char BANNER[] = "Trellnet Client - Version 1.1\r\n";
const char LOADED[] = "\r\nCLIENT.EXE was loaded successfully.\r\n";
const char SR15[] =
    "\x07\r\nStatus Report 15:    CLIENT.EXE was not loaded because the\r\n"
    "                     appropriate IPX file had not been executed.\r\n"
    "                     Load IPX before loading CLIENT.EXE.";
const char SR13[] =
    "\x07\r\nStatus Report 13:    CLIENT.EXE is already in memory; it\r\n"
    "                     was not loaded again.";
const char SR14[] =
    "\x07\r\nStatus Report 14:    CLIENT.EXE was not loaded because DOS\r\n"
    "                     version 3.0 (or above) was not in memory.";
const char SR23[] =
    "\x07\r\nStatus Report 23:    CLIENT.EXE was not loaded because an IPX\r\n"
    "                     socket could not be opened.  Please configure\r\n"
    "                     IPX with more sockets before loading CLIENT.EXE.";
const char SR43[] =
    "\x07\r\nStatus Report 43:    CLIENT.EXE was not unloaded because it is not\r\n"
    "                     currently loaded.";
const char SR44[] =
    "\x07\r\nStatus Report 44:    CLIENT.EXE was not unloaded because the version\r\n"
    "                     of CLIENT.EXE in memory is not the same as this one.\r\n"
    "                     You must run the same version of CLIENT.EXE in\r\n"
    "                     order to unload it.";
const char SR45[] =
    "\x07\r\nStatus Report 45:    CLIENT.EXE was not unloaded because another program\r\n"
    "                     was loaded after it.  You must unload this other\r\n"
    "                     program first before unloading CLIENT.EXE.";
const char SR46[] = "\r\nStatus Report 46:    CLIENT.EXE was unloaded from memory.";

const char* const CAPTURE_NAMES[] = {"PRN Capture", "LPT1 Capture", "LPT2 Capture", "LPT3 Capture"};
// "No response from server", a blank, a 16-character name field, CR LF, the advice and NUL: 74 bytes.
const std::string CRITICAL_TEXT = std::string("No response from server") + std::string(17, ' ') +
                                  "\r\nCheck network cabling or server" + '\0';
// Offset in the PSP of the word that holds the environment's segment.
constexpr uint16_t ENVIRONMENT = 0x2C;

// Swaps the two bytes, so 0x4001 becomes 0x0140; IPX takes socket numbers high byte first.
uint16_t be_swap(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

} // namespace

Client::Client(dos::Dos& dos) : dos_(dos), m_(dos.machine()), mem_(dos.machine().memory()) {}

int Client::main(dos::Process& p) {
    psp_ = p.psp;
    // The PSP is 256 bytes, 0x10 paragraphs, and the program follows it; unload relies on the same
    // distance to get back to the PSP.
    cs_ = uint16_t(psp_ + 0x10);
    ds_ = uint16_t(cs_ + CODE_PARAGRAPHS * 4);
    print(p, BANNER);
    x86::Regs r;
    // The IPX installation check: AL comes back as FFh when IPX is present, with its entry point
    // in ES:DI.
    r.set_ax(0x7A00);
    m_.interrupt(0x2F, r);
    if (r.al() != 0xFF) return refuse(p, SR15, 3);
    ipx_entry_ = {r.es, r.di()};
    // The first character of the command tail above blank decides.
    uint8_t length = mem_.read8({psp_, 0x80});
    for (uint8_t i = 0; i < length; ++i) {
        char c = char(mem_.read8({psp_, uint16_t(0x81 + i)}));
        // Blanks and control characters are skipped, so " u" unloads, while a tail that starts
        // with any other visible character loads.
        if (uint8_t(c) <= ' ') continue;
        if (c == 'U' || c == 'u') return unload(p);
        break;
    }
    return load(p);
}

void Client::print(dos::Process&, const std::string& text) {
    // Printed with function 09h, which ends at "$": longer texts go in pieces.
    x86::FarPtr buffer{ds_, D_TRANSIENT};
    // 300 characters go out as 255 and 45, each with its own "$", so the buffer needs at most 256
    // bytes. A "$" inside the text would cut its piece short.
    for (size_t at = 0; at < text.size(); at += 255) {
        std::string piece = text.substr(at, 255) + "$";
        mem_.write_bytes(buffer, std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
        x86::Regs r;
        r.set_ah(0x09);
        r.ds = buffer.seg;
        r.set_dx(buffer.off);
        m_.interrupt(0x21, r);
    }
}

// The exit code is ORed into AL of the terminate call, so it has to fit in one byte.
int Client::refuse(dos::Process& p, const char* report, int exit_code) {
    print(p, report);
    x86::Regs r;
    r.set_ax(uint16_t(0x4C00 | exit_code));
    m_.interrupt(0x21, r);
    return exit_code;
}

Client::Globals Client::globals() const { return mem_.read<Globals>({ds_, D_GLOBALS}); }
// Writes the whole record back. A copy read before a call to hook() is therefore stale, and
// storing it would wipe out the vector that hook() saved.
void Client::set_globals(const Globals& g) { mem_.write(x86::FarPtr{ds_, D_GLOBALS}, g); }

// `saved` selects the Globals field that keeps the previous vector, which unhook and a later
// unloading copy put back.
void Client::hook(uint8_t vector, Handler h, uint32_t Globals::*saved) {
    Globals g = globals();
    g.*saved = m_.hook(vector, {cs_, h}).to_dword();
    set_globals(g);
}

void Client::unhook(uint8_t vector, uint32_t Globals::*saved) { m_.set_vector(vector, x86::FarPtr::from_dword(globals().*saved)); }

int Client::load(dos::Process& p) {
    x86::Regs r;
    r.set_ax(MUX_CLIENT);
    m_.interrupt(0x2F, r);
    if (r.al() == 0xFF) return refuse(p, SR13, 1);
    r = {};
    r.set_ah(0x30);
    m_.interrupt(0x21, r);
    // AL is the major and AH the minor version: 3.10 reads as 3 and 10 and passes, 3.0 reads as 3
    // and 0 and is refused.
    if (r.al() < 3 || (r.al() == 3 && r.ah() < 10)) return refuse(p, SR14, 2);
    dos_major_ = r.al();
    r = {};
    r.set_ah(0x52);
    m_.interrupt(0x21, r);
    // Function 52h returns DOS's list of lists in ES:BX, with LASTDRIVE at offset 21h. A value of
    // 5 makes the last drive E.
    uint8_t lastdrive = mem_.read8({r.es, uint16_t(r.bx() + 0x21)});
    last_drive_ = char('A' + lastdrive - 1);
    r = {};
    r.set_ah(0x34);
    m_.interrupt(0x21, r);
    // Function 34h returns the address of the InDOS flag. Its segment is kept because
    // raise_critical_error writes DOS's error fields there.
    dos_data_ = r.es;
    in_dos_offset_ = r.bx();

    // The resident records start out as the program image has them.
    auto data = mem_.span({ds_, 0}, D_HEAP);
    // Clearing has to come before the writes below, since the text, the device headers and Globals
    // all lie in this area.
    std::fill(data.begin(), data.end(), 0);
    mem_.write_bytes({ds_, D_CRITICAL_TEXT},
                     std::span(reinterpret_cast<const uint8_t*>(CRITICAL_TEXT.data()), CRITICAL_TEXT.size()));
    // A DOS device header: FFFFFFFFh ends the driver chain, the attribute word at +4 has bit 15
    // set for a character device, and the name at +10 is blank-padded to eight bytes.
    mem_.write32({ds_, D_DEVICE_HEADER}, 0xFFFFFFFF);
    mem_.write16({ds_, D_DEVICE_HEADER + 4}, 0x8000);
    mem_.write_bytes({ds_, D_DEVICE_HEADER + 10}, std::span(reinterpret_cast<const uint8_t*>("TRELNT  "), 8));
    // The device of captured printers: a character device whose routines return at once (a far return).
    mem_.write32({ds_, D_PRINTER_DEVICE}, 0xFFFFFFFF);
    mem_.write16({ds_, D_PRINTER_DEVICE + 4}, 0xA000);
    // The strategy and interrupt entries at +6 and +8 both point just past the 18-byte header, at
    // the single far return stored there.
    mem_.write16({ds_, D_PRINTER_DEVICE + 6}, D_PRINTER_DEVICE + 18);
    mem_.write16({ds_, D_PRINTER_DEVICE + 8}, D_PRINTER_DEVICE + 18);
    mem_.write_bytes({ds_, D_PRINTER_DEVICE + 10}, std::span(reinterpret_cast<const uint8_t*>("TRELNT  "), 8));
    mem_.write8({ds_, D_PRINTER_DEVICE + 18}, 0xCB);
    Globals g{};
    g.own_psp = psp_;
    set_globals(g);

    read_configuration(p);

    // Message socket and the screen hooks.
    uint16_t message_socket = 0;
    if (!open_socket(SOCKET_CLIENT_MESSAGE, message_socket)) return refuse(p, SR23, 7);
    start_messages();
    hook(0x10, H_INT10, &Globals::saved_int10);
    hook(0x13, H_INT13, &Globals::saved_int13);
    hook(0x2A, H_INT2A, &Globals::saved_int2a);
    m_.bind({cs_, H_INT10}, [this](x86::Regs& x) { int10(x); });
    m_.bind({cs_, H_INT13}, [this](x86::Regs& x) { int13(x); });
    m_.bind({cs_, H_INT2A}, [this](x86::Regs& x) { int2a(x); });
    // Read again because the three hook() calls have stored vectors since `g` was last written.
    g = globals();
    // The keyboard vectors are only noted here; neither interrupt is hooked by this code.
    g.saved_int09 = m_.vector(0x09).to_dword();
    g.saved_int16 = m_.vector(0x16).to_dword();
    set_globals(g);
    r = {};
    r.es = ds_;
    r.set_si(D_TARGET);
    ipx(ipx::FN_INTERNETWORK_ADDRESS, r);
    // IPX writes ten bytes to ES:SI, the network number in the first four and the node in the next
    // six.
    own_network_ = mem_.read<ipx::NetworkNumber>({ds_, D_TARGET});
    own_node_ = mem_.read<ipx::Node>({ds_, D_TARGET + 4});

    // Print capture hooks and its event.
    m_.bind({cs_, H_INT17}, [this](x86::Regs& x) { int17(x); });
    m_.bind({cs_, H_INT28}, [this](x86::Regs& x) { int28(x); });
    m_.bind({cs_, H_CAPTURE_EVENT}, [this](x86::Regs& x) { capture_event(x); });
    hook(0x17, H_INT17, &Globals::saved_int17);
    hook(0x28, H_INT28, &Globals::saved_int28);
    ipx::Ecb capture{};
    // IPX calls this address when the event falls due, which is how capture_event gets control. AX
    // below is the delay, 3 ticks.
    capture.esr = x86::FarPtr{cs_, H_CAPTURE_EVENT}.to_dword();
    set_ecb(D_CAPTURE_ECB, capture);
    r = {};
    r.set_ax(3);
    r.es = ds_;
    r.set_si(D_CAPTURE_ECB);
    ipx(ipx::FN_SCHEDULE_SPECIAL_EVENT, r);
    r = {};
    m_.interrupt(0x11, r);
    // Bits 14 and 15 of the equipment word count the printers: an AX of 4021h means one.
    printers_ = uint8_t(r.ax() >> 14);
    for (unsigned i = 0; i < 4; ++i) {
        captures_[i] = CaptureSlot{};
        // The LPT names are exactly 12 characters, so strncpy adds no NUL after them; "PRN
        // Capture" has 11 and gets one.
        std::strncpy(captures_[i].settings.capture_name, CAPTURE_NAMES[i], 12);
    }

    // The multiplex interface and the API.
    m_.bind({cs_, H_INT2F}, [this](x86::Regs& x) { int2f(x); });
    m_.bind({cs_, H_API}, [this](x86::Regs& x) { api(x); });
    hook(0x2F, H_INT2F, &Globals::saved_int2f);

    r = {};
    r.set_ah(0x49);
    // The environment block is a separate allocation that would stay occupied, so it is given back
    // before the program goes resident.
    r.es = mem_.read16({psp_, ENVIRONMENT});
    m_.interrupt(0x21, r);

    // Tables sized from LASTDRIVE and IPX.
    unsigned drives = std::clamp<unsigned>(lastdrive + 3u, 6, 30);
    drive_entries_.assign(drives, DriveEntry{});
    // The entries are kept in drive_entries_, yet heap_ advances by their size, which counts
    // towards the resident size computed at the end.
    heap_ = uint16_t(D_HEAP + drives * sizeof(DriveEntry));
    r = ipx(ipx::FN_MAX_PACKET_SIZE);
    max_packet_ = r.ax();
    // A count of 300 is stored as 255. Zero stays zero, and send_request takes that as 256.
    retry_count_ = r.cx() > 255 ? 255 : uint8_t(r.cx());
    // The data size offered in attach requests leaves 64 bytes of the packet for headers: 576
    // gives 512.
    offer_ = uint16_t(max_packet_ - 64);
    // 8 drive entries give 6, raised to 8 slots; 30 give 28, cut to 16.
    unsigned slot_count = std::clamp<unsigned>(drives - 2, 8, 16);
    ConnectionSlot fresh{};
    fresh.connection_id = NO_CONNECTION;
    slots_.assign(slot_count, fresh);
    heap_ = uint16_t(heap_ + slot_count * sizeof(ConnectionSlot));
    scratch_ = heap_;
    bounce_ = uint16_t(scratch_ + SCRATCH_BYTES);
    heap_ = uint16_t(bounce_ + BOUNCE_BYTES);
    // Socket 0 lets IPX choose a free number. On failure each vector hooked above has to go back,
    // and the event and the message socket have to be released, because they would otherwise lead
    // into memory of a program that has ended.
    if (!open_socket(0, request_socket_)) {
        unhook(0x2F, &Globals::saved_int2f);
        unhook(0x17, &Globals::saved_int17);
        unhook(0x28, &Globals::saved_int28);
        ipx_ecb(ipx::FN_CANCEL, D_CAPTURE_ECB);
        close_socket(SOCKET_CLIENT_MESSAGE);
        unhook(0x10, &Globals::saved_int10);
        unhook(0x13, &Globals::saved_int13);
        unhook(0x2A, &Globals::saved_int2a);
        return refuse(p, SR23, 7);
    }
    g = globals();
    g.request_socket = request_socket_;
    set_globals(g);
    // Only the packet type is fixed here; send_request fills in addresses, ids and sequence for
    // each request.
    PacketHead head{};
    head.ipx.packet_type = PACKET_TYPE_REQUEST;
    mem_.write(x86::FarPtr{ds_, D_SEND_HEAD}, head);
    setup_ecb(D_SEND_ECB, request_socket_, {{x86::FarPtr{ds_, D_SEND_HEAD}.to_dword(), sizeof(PacketHead)}}, {});
    setup_ecb(D_RECEIVE_ECB, request_socket_, {{x86::FarPtr{ds_, D_RECEIVE_HEAD}.to_dword(), sizeof(PacketHead)}}, {});

    print(p, LOADED);
    // Closed only after the last message, which needs standard output. The loop stops at the first
    // handle that will not close.
    for (int h = 4; h >= 0; --h) {
        r = {};
        r.set_ah(0x3E);
        r.set_bx(uint16_t(h));
        m_.interrupt(0x21, r);
        if (r.carry()) break;
    }
    resident_ = true;
    // The size runs from the PSP to the end of the heap and is rounded up to paragraphs: 20481
    // bytes need 1281.
    uint32_t bytes = uint32_t(ds_ - psp_) * 16 + heap_;
    r = {};
    r.set_ax(0x3100);
    r.set_dx(uint16_t((bytes + 15) / 16));
    m_.interrupt(0x21, r);
    return 0;
}

void Client::read_configuration(dos::Process& p) {
    config_ = Config{};
    read_configuration_files(
        m_, x86::FarPtr{ds_, D_TRANSIENT + 0x200}, [&](x86::Regs& r) { m_.interrupt(0x21, r); },
        [&](const BlockReader& block) { return read_config(config_, block, [&](const std::string& text) { print(p, text); }); });
}

// Nothing is changed until the version and the vectors have been checked, so a refusal leaves the
// resident copy working.
int Client::unload(dos::Process& p) {
    x86::Regs r;
    r.set_ax(MUX_CLIENT);
    m_.interrupt(0x2F, r);
    if (r.al() != 0xFF) return refuse(p, SR43, 8);
    if (r.dx() != CLIENT_VERSION) return refuse(p, SR44, 9);
    uint16_t resident_ds = r.bx();
    x86::FarPtr api{r.es, r.di()};
    uint16_t resident_cs = api.seg;
    Globals g = mem_.read<Globals>({resident_ds, D_GLOBALS});
    auto owned = [&](uint8_t v, Handler h) { return m_.vector(v) == x86::FarPtr{resident_cs, h}; };
    // Vector 17h may already hold its saved value again; the other five must still point to the
    // resident handlers.
    bool int17_ok = owned(0x17, H_INT17) || m_.vector(0x17) == x86::FarPtr::from_dword(g.saved_int17);
    // A program that hooked a vector later chains into this code. Putting the old vector back
    // would cut it out, and freeing the memory would leave its chain pointing nowhere.
    if (!owned(0x10, H_INT10) || !owned(0x13, H_INT13) || !owned(0x28, H_INT28) || !owned(0x2A, H_INT2A) ||
        !owned(0x2F, H_INT2F) || !int17_ok)
        return refuse(p, SR45, 11);
    // Detaching runs inside the resident copy, so it has to come before its vectors and sockets
    // are taken away.
    r = {};
    r.set_bx(CLIENT_API_DETACH_ALL);
    m_.call(api, r);
    auto restore = [&](uint8_t v, uint32_t saved) { m_.set_vector(v, x86::FarPtr::from_dword(saved)); };
    restore(0x2F, g.saved_int2f);
    restore(0x17, g.saved_int17);
    restore(0x28, g.saved_int28);
    // IPX must hold no pointer to either event block once the memory that contains them is free.
    for (uint16_t event : {D_CAPTURE_ECB, D_POPUP_ECB}) {
        r = {};
        r.es = resident_ds;
        r.set_si(event);
        r.set_bx(ipx::FN_CANCEL);
        m_.call(ipx_entry_, r);
    }
    r = {};
    r.set_bx(ipx::FN_CLOSE_SOCKET);
    r.set_dx(be_swap(SOCKET_CLIENT_MESSAGE));
    m_.call(ipx_entry_, r);
    restore(0x10, g.saved_int10);
    restore(0x13, g.saved_int13);
    restore(0x2A, g.saved_int2a);
    r = {};
    r.set_bx(ipx::FN_CLOSE_SOCKET);
    // The number comes from the resident Globals, as this copy has opened no request socket of its
    // own.
    r.set_dx(be_swap(g.request_socket));
    m_.call(ipx_entry_, r);
    r = {};
    r.set_ah(0x49);
    // The block starts at the PSP, 0x10 paragraphs below the code segment, so this frees the whole
    // resident program.
    r.es = uint16_t(resident_cs - 0x10);
    m_.interrupt(0x21, r);
    print(p, SR46);
    r = {};
    r.set_ax(0x4C00);
    m_.interrupt(0x21, r);
    return 0;
}

} // namespace peernet::client
