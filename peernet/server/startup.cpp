// Loading, the control files, the layout of the data segment, the resident start and unloading.
#include "peernet/config_file.h"
#include "peernet/server/control_records.h"
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"

#include <algorithm>
#include <cstring>

namespace peernet::server {

namespace {

const char* const CONTROL_DIR = "C:\\TRELNT\\TRLCTL";
const char* const SERVER_FILE = "C:\\TRELNT\\TRLCTL\\SERVER";
const char* const RESOURCE_FILE = "C:\\TRELNT\\TRLCTL\\RESOURCE";
const char* const USER_FILE = "C:\\TRELNT\\TRLCTL\\USER";

// The number is the key status_report searches by. It prints the first line flush left and indents
// the rest, so every entry needs at least one line.
struct Report {
    int number;
    std::vector<const char*> lines;
};

// Entries are found by linear search on the number, so their order here has no effect. A number
// with no entry prints nothing at all.
const Report REPORTS[] = {
    {2, {"Status Report  2:  SERVER.EXE was already loaded in memory; it was not", "loaded again."}},
    {4, {"Status Report  4:  SERVER.EXE was not loaded because DOS 3.0 (or above)", "was not in memory."}},
    {5, {"Status Report  5:  DOS SHARE was not executed before an attempt to",
         "load SERVER.EXE;  SERVER.EXE will be loaded anyway."}},
    {6, {"Status Report  6:  SERVER.EXE was not loaded because IPXDRV.COM had not been", "executed."}},
    {7, {"Status Report  7:  SERVER.EXE was not loaded because the Trellnet", "configuration file could not be found."}},
    {9, {"Status Report  9:  SERVER.EXE was not loaded because its version and the",
         "version of NET.EXE are incompatible."}},
    {10, {"Status Report 10:  SERVER.EXE will be loaded even though the FILES= ",
          "parameter in CONFIG.SYS is lower than 30, the", "minimum suggested."}},
    {21, {"Status Report 21:  The user database file is corrupt or missing."}},
    {25, {"Status Report 25:  More network directories and printers have been defined",
          "than are allowed by the configuration of SERVER.EXE."}},
    {26, {"Status Report 26:  The file that defines network directories and printers", "is corrupt or missing."}},
    {11, {"Status Report 11:  The print area control file for a defined printer was not",
          "found. SERVER.EXE created one with default values."}},
    {17, {"Status Report 17:  Print jobs were found in printer area. All jobs were placed", "on HOLD."}},
    {24, {"Status Report 24:  SERVER.EXE cannot initialize network printer."}},
    {27, {"Status Report 27:  SERVER.EXE was loaded but is not operational."}},
    {32, {"Status Report 32:  The size of receive buffers specified in the",
          "server configuration is too big for the LAN card", "being used.  The receive buffer size was changed to",
          "the maximum packet size allowed by the LAN card."}},
    {36, {"Status Report 36:  Selected configuration of SERVER.EXE exceeds", "64k of data memory.  Use NET.EXE to reduce",
          "configuration parameters.  Reboot machine now;", "then reconfigure server with NET.EXE, while",
          "SERVER.EXE is not loaded."}},
    {37, {"Status Report 37:  CLIENT.EXE was loaded before SERVER.EXE. SERVER.EXE",
          "should be loaded first if a Network Printer is, or", "will be, attached to this machine."}},
    {38, {"Status Report 38:  Not enough memory to load."}},
    {39, {"Status Report 39:  The IO buffer size specified in the server", "configuration is not a multiple of 16.  The",
          "IO buffer size was changed to a multiple of 16."}},
    {40, {"Status Report 40:  The IO buffer size multiplier specified by the",
          "server configuration is not a valid multiple of", "the receive buffer size.  The IO buffer size was",
          "changed to 2 times the receive buffer size."}},
    {41, {"Status Report 41:  The number of IO buffers specified in the", "server configuration is greater than the",
          "number of connections.  The number of IO buffers", "was changed to the number of connections."}},
    {42, {"Status Report 42:  Byte value greater than 255 in configuration", "file was truncated."}},
    {49, {"Status Report 49:  SERVER.EXE was not unloaded because it is not", "currently loaded."}},
    {50, {"Status Report 50:  SERVER.EXE was not unloaded because the version",
          "of SERVER.EXE in memory is not the same as this one.", "You must run the save version of SERVER.EXE in",
          "order to unload it."}},
    {51, {"Status Report 51:  SERVER.EXE was not unloaded because another program",
          "was loaded after it.  You must unload this other", "program first before unloading SERVER.EXE."}},
    {52, {"Status Report 52:  SERVER.EXE was unloaded from memory."}},
    {55, {"Status Report 55:  SERVER.EXE was not loaded because an IPX", "socket could not be opened.  Please configure",
          "IPX with more sockets before loading SERVER.EXE."}},
    {56, {"Status Report 56:  SERVER.EXE was not loaded because SHLx.COM has", "been loaded.  Please load SERVER.EXE before",
          "loading SHLx.COM."}},
};

// Turns a word between the machine's low-byte-first order and the high-byte-first order IPX uses
// for socket numbers: 1234h becomes 3412h. Applying it twice gives the value back. The shift is
// done in int, and the cast drops the bits above 16.
uint16_t swap16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

} // namespace

Server::Server(dos::Dos& dos, ipx::Ipx& ipx) : dos_(dos), ipx_(ipx), m_(dos.machine()) {}

Server::~Server() = default;

// The records live in the server's data segment and these accessors work on copies. A change made
// to the returned record is lost until it is written back with the matching put function.
ServerConnection Server::conn(uint16_t id) const { return mem().read<ServerConnection>(at(id)); }
void Server::put_conn(uint16_t id, const ServerConnection& c) { m_.memory().write(at(id), c); }
RequestBufferHead Server::head(uint16_t b) const { return mem().read<RequestBufferHead>(at(b)); }
void Server::put_head(uint16_t b, const RequestBufferHead& h) { m_.memory().write(at(b), h); }
IoBuffer Server::io(uint16_t a) const { return mem().read<IoBuffer>(at(a)); }
void Server::put_io(uint16_t a, const IoBuffer& v) { m_.memory().write(at(a), v); }
// Index 0 is the control directory that load_resources enters itself, so the table holds
// cfg_.resources + 1 records. The index is not checked here.
SharedResource Server::res(unsigned i) const {
    return mem().read<SharedResource>(at(uint16_t(lay_.resources + i * RESOURCE_SIZE)));
}
void Server::put_res(unsigned i, const SharedResource& r) {
    m_.memory().write(at(uint16_t(lay_.resources + i * RESOURCE_SIZE)), r);
}
ServerConnection Server::connection_at(uint16_t id) const { return conn(id); }
SharedResource Server::resource(unsigned index) const { return res(index); }
uint8_t Server::buffer_state(unsigned index) const { return mem().read8(at(buffer_at(index))); }
// Turns a slot's offset into a segment of its own, which is exact only because compute_layout puts
// the slots on a 16-byte boundary. With ds_ = 2000h and the slots at 1230h, slot 0 is at segment
// 2123h.
uint16_t Server::slot_segment(unsigned slot) const { return uint16_t(ds_ + lay_.slots / 16 + slot * (PROCESS_SLOT_SIZE / 16)); }
x86::FarPtr Server::ecb(unsigned which) const { return at(uint16_t(fixed::ECBS + which * fixed::ECB_STRIDE)); }
// HOOKED and saved_ share one index. A vector that is not in HOOKED, or is not hooked yet, gives a
// null pointer, which direct_dos tests for.
x86::FarPtr Server::prev(uint8_t vector) const {
    for (unsigned i = 0; i < 10; ++i)
        if (HOOKED[i] == vector) return saved_[i];
    return {};
}

// Keeps the count of free buffers in step with the state byte, counting only real changes into and
// out of BUFFER_FREE, so setting the same state twice does no harm. lay_out_tables writes the
// state bytes directly and sets the count itself.
void Server::set_state(uint16_t b, uint8_t state) {
    uint8_t old = mem().read8(at(b));
    if (old == BUFFER_FREE && state != BUFFER_FREE) --stats_.free_buffers;
    if (old != BUFFER_FREE && state == BUFFER_FREE) ++stats_.free_buffers;
    m_.memory().write8(at(b), state);
}

// ---- console --------------------------------------------------------------------------------------------

void Server::print(const std::string& text) {
    // Text longer than the message area goes out in pieces, each one byte short of the area to
    // leave room for the closing dollar sign. Empty text makes no call.
    for (size_t from = 0; from < text.size(); from += fixed::MESSAGE_SIZE - 1) {
        std::string s = text.substr(from, fixed::MESSAGE_SIZE - 1) + "$";
        m_.memory().write_bytes(at(fixed::MESSAGE), std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        // DOS function 09h prints up to the first dollar sign, so the text itself must not contain
        // one.
        Regs r;
        r.set_ah(0x09);
        r.ds = ds_;
        r.set_dx(fixed::MESSAGE);
        m_.interrupt(0x21, r);
    }
}

void Server::status_report(int number) {
    for (const Report& rep : REPORTS) {
        if (rep.number != number) continue;
        // Each report starts with the bell character except 52, which tells of a successful
        // unload.
        std::string s = number == 52 ? "" : "\x07";
        s += "\r\n";
        s += rep.lines[0];
        for (size_t i = 1; i < rep.lines.size(); ++i) s += std::string("\r\n\t\t   ") + rep.lines[i];
        s += "\r\n";
        print(s);
        return;
    }
}

// ---- files at start-up --------------------------------------------------------------------------------------

uint16_t Server::dos_open(const std::string& name, uint8_t mode, bool& ok) {
    // The extra byte copies the string's terminating NUL, which DOS needs to find the end of the
    // name. The name must fit the area at FILE_NAME, which dos_create uses too.
    m_.memory().write_bytes(at(fixed::FILE_NAME), std::span(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1));
    Regs r;
    r.set_ah(0x3D);
    r.set_al(mode);
    r.ds = ds_;
    r.set_dx(fixed::FILE_NAME);
    direct_dos(r);
    // When carry is set, AX holds a DOS error code and not a handle, so callers must look at ok
    // before they use the result.
    ok = !r.carry();
    return r.ax();
}

uint16_t Server::dos_create(const std::string& name, bool& ok) {
    m_.memory().write_bytes(at(fixed::FILE_NAME), std::span(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1));
    Regs r;
    // Function 3Ch also succeeds on a file that exists and cuts it to zero length. CX = 0 asks for
    // a plain file without attributes.
    r.set_ah(0x3C);
    r.set_cx(0);
    r.ds = ds_;
    r.set_dx(fixed::FILE_NAME);
    direct_dos(r);
    ok = !r.carry();
    return r.ax();
}

// A view of the scratch area and not a copy: the next read into that area changes what the span
// shows, so a record must be parsed before another is read.
std::span<const uint8_t> Server::scratch(uint16_t count) { return m_.memory().span(at(fixed::SCRATCH), count); }

void Server::dos_close(uint16_t handle) {
    Regs r;
    r.set_ah(0x3E);
    r.set_bx(handle);
    direct_dos(r);
}

// Reading fewer bytes than asked for is not an error to DOS and leaves ok true, so callers compare
// the count with the record size themselves. A failed read returns 0, never the error code.
uint16_t Server::dos_read(uint16_t handle, FarPtr to, uint16_t count, bool& ok) {
    Regs r;
    r.set_ah(0x3F);
    r.set_bx(handle);
    r.set_cx(count);
    r.ds = to.seg;
    r.set_dx(to.off);
    direct_dos(r);
    ok = !r.carry();
    return ok ? r.ax() : 0;
}

// The SERVER file, held open read-only: clients that take every other handle still leave this one, which
// the server gives up for the moment it reads the user database.
void Server::take_reserve_handle() {
    bool ok = false;
    uint16_t h = dos_open(SERVER_FILE, 0x40, ok);
    // After a failed open reserve_handle_ holds an error code. The flag keeps
    // release_reserve_handle from closing that number as if it were a handle.
    reserve_open_ = ok;
    reserve_handle_ = h;
}

// Can be called repeatedly: the flag is cleared after the first close, so a handle number that DOS
// has since given to another file is not closed by mistake.
void Server::release_reserve_handle() {
    if (reserve_open_) dos_close(reserve_handle_);
    reserve_open_ = false;
}

void Server::direct_dos(Regs& r) {
    // The condition groups as (resident_ or a saved vector) ? previous handler : current vector.
    // Before the hooks are in place the current int 21h vector is used. Afterwards calls go to the
    // handler behind the server's own, so its file work does not pass through on_int21 again.
    FarPtr v = resident_ || !saved_[6].is_null() ? prev(0x21) : m_.vector(0x21);
    if (v.is_null()) v = m_.vector(0x21);
    m_.call(v, r);
}

// ---- loading --------------------------------------------------------------------------------------------

int Server::main(dos::Process& p) {
    // The segments come first because at() addresses the data segment through ds_, and everything
    // below, even printing, goes through it. The code starts 10h paragraphs after the PSP, which
    // is 256 bytes long, and the data follows the code. unload relies on the same distance to get
    // back from the code segment to the PSP.
    psp_ = p.psp;
    code_ = std::make_unique<x86::CodeSegment>(m_, uint16_t(psp_ + 0x10));
    ds_ = uint16_t(psp_ + 0x10 + fixed::CODE_PARAGRAPHS);
    auto fixed_area = m_.memory().span(at(0), fixed::SIZE);
    // Must come before the first print, file name or ECB, as all of these are kept in this area.
    std::fill(fixed_area.begin(), fixed_area.end(), 0);
    auto stack = m_.memory().span(at(fixed::STACK), fixed::STACK_SIZE);
    std::fill(stack.begin(), stack.end(), 0x53);
    // The command tail starts at offset 81h of the PSP. Only its first character that is not a
    // space or tab counts, so "U", "u" and "UNLOAD" all unload, while an empty tail loads.
    std::string tail = m_.memory().read_cstring({psp_, 0x81}, 127);
    size_t first = tail.find_first_not_of(" \t");
    bool unloading = first != std::string::npos && (tail[first] == 'U' || tail[first] == 'u');
    print("Trellnet Server - Version 1.1\r\n");
    // The program's path, behind the environment's double NUL and the string count.
    uint16_t env = m_.memory().read16({psp_, 0x2C});
    // The path lies four bytes past the first NUL of the pair: two NULs, then a count word. With
    // the NULs at 40h and 41h the count is at 42h and the path at 44h. The limit ends the search
    // when no pair is found.
    for (uint16_t off = 0; off < 0x7FFD; ++off) {
        if (m_.memory().read8({env, off}) == 0 && m_.memory().read8({env, uint16_t(off + 1)}) == 0) {
            program_path_ = m_.memory().read_cstring({env, uint16_t(off + 4)}, 63);
            break;
        }
    }
    m_.memory().write_bytes(at(fixed::PROGRAM_PATH), std::span(reinterpret_cast<const uint8_t*>(program_path_.c_str()), program_path_.size() + 1));
    Regs r;
    r.set_ah(0x30);
    m_.interrupt(0x21, r);
    // AL is the major version. This and the following checks return before any vector or socket
    // has been touched, so there is nothing to undo.
    if (r.al() < 3) {
        status_report(4);
        return 0;
    }
    r = {};
    r.set_ax(ipx::Ipx::MUX);
    m_.interrupt(0x2F, r);
    if (r.al() != 0xFF) {
        status_report(6);
        return 0;
    }
    // The entry point is stored in the data segment as well as used here, because a later run of
    // the program that unloads the server reads it from the resident copy's segment.
    mem().write32(at(fixed::IPX_ENTRY), FarPtr{r.es, r.di()}.to_dword());
    Regs q;
    // IPX writes ten bytes to ES:SI: four of network number and six of node address, split into
    // the two members below.
    q.set_bx(0x8000 | ipx::FN_INTERNETWORK_ADDRESS);
    q.es = ds_;
    q.set_si(fixed::OWN_ADDRESS);
    m_.call(FarPtr{r.es, r.di()}, q);
    std::memcpy(own_network_.data(), mem().read_bytes(at(fixed::OWN_ADDRESS), 4).data(), 4);
    std::memcpy(own_node_.data(), mem().read_bytes(at(fixed::OWN_ADDRESS + 4), 6).data(), 6);
    q = {};
    q.set_bx(0x8000 | ipx::FN_MAX_PACKET_SIZE);
    m_.call(FarPtr{r.es, r.di()}, q);
    // correct_config limits the receive buffers by this size, so it must be known before load
    // runs.
    max_packet_ = q.ax();
    r = {};
    r.set_ah(0xDC);
    // CX is cleared first because a system in which nobody answers this function leaves it alone.
    // Any other value on return means the shell is there.
    r.set_cx(0);
    m_.interrupt(0x21, r);
    if (r.cx() != 0) {
        status_report(56);
        return 0;
    }
    // Unloading gets here only after the same DOS, IPX and shell checks as loading.
    if (unloading) return unload(p);
    return load(p);
}

int Server::load(dos::Process& p) {
    Regs r;
    // A resident server answers this in on_int2f with AL = FFh, which prevents a second copy.
    r.set_ax(MUX_SERVER);
    m_.interrupt(0x2F, r);
    if (r.al() == 0xFF) {
        status_report(2);
        return 0;
    }
    r = {};
    r.set_ax(0xD800);
    m_.interrupt(0x2F, r);
    if (r.al() == 0xFF) {
        status_report(37);
        // Loading goes on with the client present. Its entry point is kept because hook_vectors
        // asks it for the int 17h handler it replaced.
        client_api_ = {r.es, r.di()};
    }
    r = {};
    r.set_ax(0x1000);
    m_.interrupt(0x2F, r);
    share_found_ = r.al() == 0xFF;
    if (!share_found_) status_report(5);
    // The system file tables: a chain from the list of lists, each block with its count at offset 4.
    r = {};
    r.set_ah(0x52);
    m_.interrupt(0x21, r);
    // Offset 4 of the list of lists holds the far pointer to the first file table block. Each
    // block starts with the pointer to the next, and an offset of FFFFh ends the chain.
    FarPtr block = FarPtr::from_dword(mem().read32(FarPtr{r.es, r.bx()} + 4));
    sft_count_ = 0;
    // Adds up the entries of all blocks: one of 5 and one of 25 give 30, just enough to avoid
    // report 10. The guard stops after 64 blocks should the chain be damaged or circular.
    for (unsigned guard = 0; block.off != 0xFFFF && guard < 64; ++guard) {
        sft_count_ = uint16_t(sft_count_ + mem().read16(block + 4));
        block = FarPtr::from_dword(mem().read32(block));
    }
    if (sft_count_ < 30) status_report(10);
    // A handle table entry is one byte holding a file table index, with FFh meaning closed. At
    // most 255 entries keeps the indexes at 0 to 254, clear of that mark.
    if (sft_count_ > 255) sft_count_ = 255;
    r = {};
    r.set_ah(0x2C);
    m_.interrupt(0x21, r);
    start_.hour = r.ch();
    start_.minute = r.cl();
    start_.second = r.dh();
    r = {};
    r.set_ah(0x2A);
    m_.interrupt(0x21, r);
    start_.year = r.cx();
    start_.month = r.dh();
    start_.day = r.dl();
    // The order matters: the layout needs the corrected sizes, read_net_cfg borrows memory from
    // the layout, and the hooks come last of the steps that can end the load. Up to there a
    // failure can simply return, because no vector has been changed and open_sockets closes what
    // it opened.
    if (!read_server_file()) return 0;
    correct_config();
    if (!compute_layout()) return 0;
    read_net_cfg();
    if (!open_sockets()) return 0;
    hook_vectors();
    r = {};
    // Function 34h returns the address of DOS's InDOS flag in ES:BX.
    r.set_ah(0x34);
    m_.interrupt(0x21, r);
    in_dos_ = {r.es, r.bx()};
    // Free the environment block.
    r = {};
    r.set_ah(0x49);
    // Word 2Ch of the PSP is the environment's segment. The program path was copied out of it in
    // main, so the block is no longer needed.
    r.es = mem().read16({psp_, 0x2C});
    m_.interrupt(0x21, r);
    resident_start();
    r = {};
    r.set_ax(0x3100);
    // Function 31h keeps this many paragraphs, counted from the PSP, and gives back the rest. The
    // zero in AL is the exit code.
    r.set_dx(resident_paragraphs_);
    p.int86(0x21, r);
    return 0;
}

bool Server::read_server_file() {
    bool ok = false;
    uint16_t h = dos_open(SERVER_FILE, 0x02, ok);
    if (!ok) {
        status_report(7);
        return false;
    }
    uint16_t n = dos_read(h, at(fixed::SCRATCH), sizeof(ServerConfig), ok);
    dos_close(h);
    // A failed read is treated like a file that is too short, so both end in report 7.
    SignedRecord read = ok ? read_signed_record(scratch(n), cfg_) : SignedRecord::Short;
    if (read == SignedRecord::Short) {
        status_report(7);
        return false;
    }
    m_.memory().write_bytes(at(fixed::SERVER_NAME), std::span<const uint8_t>(cfg_.name, 16));
    if (read == SignedRecord::WrongSignature) {
        status_report(9);
        return false;
    }
    return true;
}

void Server::correct_config() {
    // 33h is added for what travels in the packet besides the buffer's contents. With a maximum
    // packet of 576 bytes a receive size of 600 is cut to 525. This step is first because the IO
    // buffer size below is derived from the result.
    if (cfg_.receive_size + 0x33u > max_packet_) {
        cfg_.receive_size = uint16_t(max_packet_ - 0x33);
        status_report(32);
    }
    // Leaves no more IO buffers than connections, which also keeps them within the two headers per
    // connection that lay_out_tables sets up.
    if (cfg_.io_buffers > cfg_.connections) {
        cfg_.io_buffers = cfg_.connections;
        status_report(41);
    }
    // The size must be at least twice the receive size; it is not checked when there are no IO
    // buffers. For a receive size of 525 anything below 1050 becomes 1050.
    if (cfg_.io_buffers && cfg_.io_size < 2u * cfg_.receive_size) {
        cfg_.io_size = uint16_t(2 * cfg_.receive_size);
        status_report(40);
    }
    // Rounding comes after the doubling, which can itself give a size that is not a multiple of
    // 16: 1050 becomes 1056. Rounding up never takes the size below the minimum just set.
    if (cfg_.io_buffers && cfg_.io_size % 16) {
        cfg_.io_size = uint16_t((cfg_.io_size + 15) & ~15u);
        status_report(39);
    }
}

bool Server::compute_layout() {
    Regs r;
    // Function 5D06h returns the swappable data area in DS:SI, the size to save while in DOS in CX
    // and the size to save always in DX. The layout reserves a copy of each.
    r.set_ax(0x5D06);
    m_.interrupt(0x21, r);
    dos_sda_ = {r.ds, r.si()};
    sda_in_dos_size_ = r.cx();
    sda_always_size_ = r.dx();
    // Offset in DOS's data segment of the list that resident_start walks, chosen by major version.
    patch_list_ = dos_.major_version() <= 3 ? 0x02C3 : 0x0315;

    const uint32_t resources = cfg_.resources + 1u;
    // Each RequestBuffer has room for the handlers' work areas whatever the receive size.
    uint32_t buffer_size = std::max<uint32_t>(cfg_.receive_size, MIN_BODY) + 0x40;
    // A separate estimate of the data size, checked along with the real end offset further down.
    // The sums are 32 bits wide so that a total above 64K shows up and does not wrap to a small
    // number.
    uint32_t need = fixed::SIZE + (sda_always_size_ + 6u) + (sda_in_dos_size_ + 8u) + 127u * resources +
                    uint32_t(cfg_.printers) * (142u + cfg_.printer_buffer_size) + sft_count_ + 100u * cfg_.process_slots +
                    sizeof(ServerConnection) * (cfg_.connections + 1u) + cfg_.receive_buffers * buffer_size +
                    (cfg_.io_buffers ? 50u * cfg_.connections + uint32_t(cfg_.io_buffers) * cfg_.io_size : 0u) + 52u;
    Layout l{};
    uint32_t o = fixed::SIZE;
    // Hands out the next n bytes and returns where they start. The order of the calls is therefore
    // the order in memory, and a count of zero takes no room.
    auto take = [&](uint32_t n) {
        uint32_t here = o;
        o += n;
        return here;
    };
    // Rounds up to a paragraph, so 1234h becomes 1240h. The process slots need this because
    // slot_segment divides their offset by 16.
    auto align = [&] { o = (o + 15) & ~15u; };
    uint32_t sda_copy = take(sda_always_size_ + 6u), sda_save = take(sda_in_dos_size_ + 8u);
    uint32_t res = take(RESOURCE_SIZE * resources);
    uint32_t prn = take(uint32_t(cfg_.printers) * (142u + cfg_.printer_buffer_size));
    uint32_t handles = take(sft_count_);
    uint32_t owners = take(2u * cfg_.process_slots), psps = take(2u * cfg_.process_slots);
    align();
    uint32_t slots = take(PROCESS_SLOT_SIZE * cfg_.process_slots);
    uint32_t conns = take(sizeof(ServerConnection) * cfg_.connections);
    // Taken straight after the connections so that the spare record can be reached as one more
    // connection, with index cfg_.connections.
    uint32_t spare = take(sizeof(ServerConnection));
    uint32_t bufs = take(buffer_size * cfg_.receive_buffers);
    uint32_t ioh = take(cfg_.io_buffers ? 2u * IO_HEADER_SIZE * cfg_.connections : 0u);
    align();
    uint32_t iod = take(uint32_t(cfg_.io_buffers) * cfg_.io_size);
    uint32_t lookup = take(0x22u + 0x12u * resources);
    // Every area must be reachable with a 16-bit offset from ds_. Only after this check can the
    // offsets be narrowed to 16 bits without loss.
    if (need > 0x10000 || o > 0xFFF0) {
        status_report(36);
        return false;
    }
    // The values are matched to the members by position, so this list must follow the order in
    // which Layout declares them.
    l = {uint16_t(sda_copy), uint16_t(sda_save), uint16_t(res), uint16_t(prn), uint16_t(handles), uint16_t(owners),
         uint16_t(psps), uint16_t(slots), uint16_t(conns), uint16_t(spare), uint16_t(bufs), uint16_t(ioh),
         uint16_t(iod), uint16_t(lookup), uint16_t(o), uint16_t(buffer_size), uint16_t(buffer_size - sizeof(RequestBufferHead)),
         sft_count_};
    lay_ = l;
    // Counts from the PSP: the paragraphs in front of the data segment, then the data rounded up.
    // An end offset of 1234h adds 124h paragraphs.
    resident_paragraphs_ = uint16_t((ds_ - psp_) + (o + 15) / 16);
    // Word 2 of the PSP is the segment just past the memory block, so the difference is the
    // block's size in paragraphs.
    uint16_t block = uint16_t(mem().read16({psp_, 0x02}) - psp_);
    if (resident_paragraphs_ > block) {
        status_report(38);
        return false;
    }
    return true;
}

// NET.CFG: DOMAIN and NETWORK SHARING, found and read as the client reads its own. The tables' area, laid out
// only at the resident start, holds the name and the blocks meanwhile.
void Server::read_net_cfg() {
    // The position in this list is what match_keyword returns and what the code below tests: 0 is
    // the domain, 1 the sharing switch.
    static const char* const KEYWORDS[] = {"DOMAIN", "NETWORK SHARING"};
    auto read_file = [&](const BlockReader& block) {
        ConfigTokenizer tokens(block);
        bool known = false;
        std::string token, value;
        char ended = 0, value_end = 0;
        while (tokens.next(token, ended)) {
            // Only a word ended by an equals sign can be a keyword; others are passed over one at
            // a time.
            if (ended != '=') continue;
            int k = match_keyword(token, KEYWORDS);
            if (k < 0) continue;
            // Set before the value is examined, so a file that has a keyword with an unusable
            // value still counts as one with known keywords.
            known = true;
            if (!tokens.next(value, value_end)) break;
            if (k == 0) {
                std::optional<uint16_t> v = decimal_value(value);
                if (!v) continue;
                // The domain is kept in one byte. A value of 300 gives report 42 and is used as
                // 255, while text that is not a number leaves the earlier domain in place.
                if (*v > 255) {
                    status_report(42);
                    v = 255;
                }
                domain_ = uint8_t(*v);
                print("DOMAIN " + std::to_string(*v) + "\n\r");
            } else {
                // Only the first two letters are compared, so any value beginning with ON switches
                // sharing on and any beginning with OF switches it off. Others leave the setting
                // unchanged, without a message.
                if (value.compare(0, 2, "ON") == 0) sharing_on_ = true;
                else if (value.compare(0, 2, "OF") == 0) sharing_on_ = false;
                else continue;
                print(std::string("NETWORK SHARING ") + (sharing_on_ ? "ON" : "OFF") + "\n\r");
            }
        }
        return known;
    };
    // The buffer is the place of the data area copy, so this has to run after compute_layout and
    // before resident_start fills it.
    read_configuration_files(m_, at(lay_.sda_copy), [&](Regs& r) { direct_dos(r); }, read_file);
}

bool Server::open_sockets() {
    FarPtr entry = FarPtr::from_dword(mem().read32(at(fixed::IPX_ENTRY)));
    auto open = [&](uint16_t socket, uint16_t& out) {
        Regs r;
        r.set_bx(0x8000 | ipx::FN_OPEN_SOCKET);
        // FFh asks IPX to keep the socket open until it is closed explicitly. Otherwise it would
        // be closed when the loading program ends, although the server stays resident.
        r.set_al(0xFF);
        // Socket 0 lets IPX choose a free number, which it returns in DX. Both directions are
        // swapped because IPX holds socket numbers high byte first.
        r.set_dx(swap16(socket));
        m_.call(entry, r);
        out = swap16(r.dx());
        return r.al() == ipx::SOCKET_OPENED;
    };
    auto close = [&](uint16_t socket) {
        Regs r;
        r.set_bx(0x8000 | ipx::FN_CLOSE_SOCKET);
        r.set_dx(swap16(socket));
        m_.call(entry, r);
    };
    uint16_t lookup = 0;
    if (!open(0, request_socket_)) {
        status_report(55);
        return false;
    }
    if (!open(0, watchdog_socket_)) {
        // Each later failure closes the sockets already opened, since they would otherwise remain
        // open after the program has ended.
        close(request_socket_);
        status_report(55);
        return false;
    }
    if (!open(SOCKET_SERVER_LOOKUP, lookup)) {
        close(watchdog_socket_);
        close(request_socket_);
        status_report(55);
        return false;
    }
    // Kept in normal byte order in the data segment, where unload finds them and swaps them again
    // before closing.
    mem().write16(at(fixed::SOCKETS), request_socket_);
    mem().write16(at(fixed::SOCKETS + 2), watchdog_socket_);
    mem().write16(at(fixed::SOCKETS + 4), SOCKET_SERVER_LOOKUP);
    return true;
}

void Server::hook_vectors() {
    // Puts the new handler in front and saves the old one twice: in saved_ for prev(), which the
    // handlers chain through, and in the data segment for the later program run that unloads the
    // server.
    auto hook = [&](uint8_t v, x86::Handler h) {
        FarPtr mine = code_->add(std::move(h));
        FarPtr old = m_.hook(v, mine);
        for (unsigned i = 0; i < 10; ++i)
            if (HOOKED[i] == v) {
                saved_[i] = old;
                mem().write32(at(uint16_t(fixed::SAVED_VECTORS + 4 * i)), old.to_dword());
            }
    };
    // These entry points must exist before resident_start, which stores their addresses in the
    // ECBs that IPX calls back through.
    receive_esr_ = code_->add([this](Regs& r) { request_receive_esr(r); });
    reply_esr_ = code_->add([this](Regs& r) { reply_sent_esr(r); });
    read_ahead_esr_ = code_->add([this](Regs& r) { read_ahead_sent_esr(r); });
    api_entry_ = code_->add([this](Regs& r) { server_api(r); });
    lookup_esr_ = code_->add([this](Regs& r) { lookup_esr(r); });
    lookup_sent_esr_ = code_->add([this](Regs&) {
        if (!down_) post_lookup_listen();
    });
    watchdog_esr_ = code_->add([this](Regs& r) { watchdog_listen_esr(r); });
    iret_ = code_->add([](Regs&) {});
    // The critical error handler never asks the user. It counts the error, keeps the code from the
    // low byte of DI and answers 3, which makes DOS fail the call and return an error to the
    // server.
    int24_ = code_->add([this](Regs& r) {
        ++stats_.critical_errors;
        last_critical_error_ = uint8_t(r.di());
        r.set_al(3);
    });
    hook(0x2F, [this](Regs& r) { on_int2f(r); });
    hook(0x28, [this](Regs& r) { on_int28(r); });
    hook(0x2A, [this](Regs& r) { on_int2a(r); });
    hook(0x21, [this](Regs& r) { on_int21(r); });
    // The server prints through the int 17h handler that was in force before it, and with a resident client
    // before the client, so that its own printing is never captured.
    hook(0x17, [this](Regs& r) { on_int17(r); });
    // prev() has the old handler only once the hook above is done. This remains the choice when
    // there is no client or it returns with carry set.
    int17_chain_ = prev(0x17);
    if (!client_api_.is_null()) {
        Regs q;
        q.set_bx(14);  // CLIENT_API_GET_OLD_INT17
        m_.call(client_api_, q);
        if (!q.carry()) int17_chain_ = {q.es, q.bx()};
    }
    hook(0x14, [this](Regs& r) { on_int14(r); });
    hook(0x05, [this](Regs& r) { on_int05(r); });
    hook(0x08, [this](Regs& r) { on_int08(r); });
    hook(0x09, [this](Regs& r) { on_int09(r); });
    // Read directly after hooking, so this is the server's own keyboard entry and not the previous
    // handler.
    int09_entry_ = m_.vector(0x09);
    hook(0x13, [this](Regs& r) { on_int13(r); });
}

// ---- resident start -----------------------------------------------------------------------------------------

void Server::resident_start() {
    // Take DOS's swappable data area: the server's own copy, with InDOS set.
    auto live = mem().read_bytes(dos_sda_, uint16_t(sda_always_size_ + 6));
    m_.memory().write_bytes(at(lay_.sda_copy), live);
    // The second byte of the data area is the InDOS flag. Only the copy is changed; DOS's live
    // area stays as it is.
    m_.memory().write8(at(uint16_t(lay_.sda_copy + 1)), 1);
    // Enable DOS's critical-section calls.
    for (uint16_t i = 0; i < 64; ++i) {
        // The list is a row of word offsets in DOS's data segment, ended by a zero word and read
        // for at most 64 entries. Every changed site is remembered in patch_sites_.
        uint16_t site = mem().read16({dos_sda_.seg, uint16_t(patch_list_ + 2 * i)});
        if (!site) break;
        patch_sites_.push_back(site);
        m_.memory().write8({dos_sda_.seg, site}, 0x50);
    }
    // A missing or unusable file takes the server down but lets it stay resident. Too many entries
    // only bring a report, and those that fit are used.
    LoadResult loaded = load_resources();
    if (loaded == LoadResult::Failed) {
        status_report(26);
        down_ = true;
    } else if (loaded == LoadResult::TooMany) {
        status_report(25);
    }
    set_up_printers();
    // Enlarge the handle table: close 4, 3 and 2, then point the PSP at a table with one entry per SFT entry.
    for (uint16_t h : {4, 3, 2}) {
        Regs r;
        r.set_ah(0x3E);
        r.set_bx(h);
        direct_dos(r);
        if (r.carry()) break;
    }
    auto table = m_.memory().span(at(lay_.handle_table), lay_.handle_count);
    // FFh marks a closed handle. Handles 0 and 1 both get file table entry 1, so the messages
    // further down still reach the screen.
    std::fill(table.begin(), table.end(), 0xFF);
    if (lay_.handle_count > 1) table[0] = table[1] = 1;
    // Words 32h and 34h of the PSP are the size and the far address of the handle table. The table
    // is filled before DOS is pointed at it.
    m_.memory().write16({psp_, 0x32}, lay_.handle_count);
    m_.memory().write32({psp_, 0x34}, at(lay_.handle_table).to_dword());
    handle_owner_.assign(lay_.handle_count, {});
    // Opened after the table was replaced, because a handle opened earlier would have its entry in
    // the old table and be lost.
    take_reserve_handle();
    lay_out_tables();
    read_user_header();
    // The three listen ECBs, the reply ECB, the error ECB and its packet.
    for (unsigned i = 0; i < 3; ++i) {
        ipx::Ecb e{};
        e.esr = receive_esr_.to_dword();
        e.set_socket(request_socket_);
        e.fragment_count = 1;
        // The listen ECBs are only prepared here. They are given to IPX further down, once buffers
        // exist and the server is known to be up.
        m_.memory().write(ecb(fixed::ECB_LISTEN + i), e);
    }
    ipx::Ecb reply{};
    reply.esr = reply_esr_.to_dword();
    reply.set_socket(request_socket_);
    reply.fragment_count = 1;
    m_.memory().write(ecb(fixed::ECB_REPLY), reply);
    ipx::Ecb error{};
    error.set_socket(request_socket_);
    error.fragment_count = 1;
    m_.memory().write(ecb(fixed::ECB_ERROR), error);
    // The first fragment descriptor follows the fixed part of an ECB at offset 24h.
    m_.memory().write(ecb(fixed::ECB_ERROR) + 0x24, ipx::Fragment{at(fixed::ERROR_PACKET).to_dword(), 39});
    PacketHead ep{};
    ep.ipx.packet_type = PACKET_TYPE_REPLY;
    // The busy answer is built in advance, so that it can be sent without needing a request
    // buffer.
    ep.request.result = RESULT_SERVER_BUSY;
    m_.memory().write(at(fixed::ERROR_PACKET), ep);
    ipx::Ecb ra{};
    ra.esr = read_ahead_esr_.to_dword();
    ra.set_socket(request_socket_);
    ra.fragment_count = 2;
    m_.memory().write(ecb(fixed::ECB_READ_AHEAD), ra);
    prepare_lookup_listen();
    prepare_watchdog_ecbs();
    // A server that is down never listens, so no request reaches it, though it still answers on
    // int 2Fh and can be unloaded.
    if (!down_) {
        post_lookup_listen();
        post_watchdog_listen();
        for (unsigned i = 0; i < 3; ++i) post_receive_buffer(ecb(fixed::ECB_LISTEN + i));
    }
    if (down_) status_report(27);
    else print("\r\nSERVER.EXE was loaded successfully.\r\n");
    // The standard handles are closed only after the last message, since DOS prints through handle
    // 1.
    for (uint16_t h : {0, 1}) {
        Regs r;
        r.set_ah(0x3E);
        r.set_bx(h);
        direct_dos(r);
    }
    write_audit_record(AUDIT_STARTED);
    // A server that is down never runs its scheduler: what went wrong is written to the log now.
    if (down_ && error_log_count_) flush_error_log();
    // Cleared at the very end, because load_resources reports a wrong signature on the screen only
    // while this is set.
    initialising_ = false;
    resident_ = true;
}

Server::LoadResult Server::load_resources() {
    const unsigned table = cfg_.resources + 1u;
    auto area = m_.memory().span(at(lay_.resources), RESOURCE_SIZE * table);
    // Entries that are not filled from the file stay zero. The control record is cleared in the
    // same way, and so its name and path, copied without a NUL, are padded with zeros.
    std::fill(area.begin(), area.end(), 0);
    SharedResource control{};
    control.id = 0;
    control.type = RESOURCE_DIRECTORY;
    control.rights = 0;
    std::memcpy(control.name, "TRLCTL", 6);
    std::memcpy(control.local_path, CONTROL_DIR, std::strlen(CONTROL_DIR));
    // Entered before the file is opened, so the control directory exists even if the file is
    // missing or corrupt.
    put_res(0, control);
    resources_loaded_ = 1;
    directories_loaded_ = 1;
    bool ok = false;
    uint16_t h = dos_open(RESOURCE_FILE, 0x02, ok);
    if (!ok) {
        queue_error_log_text(26);
        return LoadResult::Failed;
    }
    uint16_t n = dos_read(h, at(fixed::SCRATCH), sizeof(ResourceFileHeader), ok);
    ResourceFileHeader header;
    SignedRecord read = ok ? read_signed_record(scratch(n), header) : SignedRecord::Short;
    if (read != SignedRecord::Good) {
        dos_close(h);
        if (read == SignedRecord::WrongSignature && initialising_) {
            status_report(9);
            down_ = true;
        }
        return LoadResult::Failed;
    }
    ResourceFilter filter(cfg_);
    for (;;) {
        n = dos_read(h, at(fixed::SCRATCH), RESOURCE_SIZE, ok);
        // A short record, whether at the end of the file or in a cut-off tail, ends the loop
        // without being used.
        if (!ok || n < RESOURCE_SIZE) break;
        std::optional<SharedResource> rec = filter.take(scratch(n));
        // Tested before storing, so that nothing is written beyond the table once the filter is
        // full.
        if (filter.full()) break;
        // The filter's count gives the position, so rejected records leave no gaps. A count of 2
        // stores at index 1, behind the control directory at 0.
        if (rec) put_res(filter.loaded() - 1, *rec);
    }
    dos_close(h);
    resources_loaded_ = filter.loaded();
    directories_loaded_ = filter.directories();
    return filter.too_many() ? LoadResult::TooMany : LoadResult::Ok;
}

void Server::lay_out_tables() {
    // Process slots, free.
    for (unsigned s = 0; s < cfg_.process_slots; ++s) {
        m_.memory().write16(at(uint16_t(lay_.slot_owners + 2 * s)), SLOT_OWNER_FREE);
        m_.memory().write16(at(uint16_t(lay_.slot_psps + 2 * s)), SLOT_PSP_FREE);
        init_process_slot(s);
    }
    // Connections, every one reset, and the spare record behind them.
    for (unsigned c = 0; c <= cfg_.connections; ++c) {
        // The loop runs up to and including cfg_.connections, which is the index of the spare
        // record.
        ServerConnection rec{};
        rec.magic = CONNECTION_MAGIC;
        rec.cache_state = REPLY_UNCACHED;
        rec.deferred_status = NO_DEFERRED_STATUS;
        put_conn(connection_offset(c), rec);
    }
    // Request buffers, filled with 55h and free.
    auto bufs = m_.memory().span(at(lay_.request_buffers), uint32_t(lay_.buffer_size) * cfg_.receive_buffers);
    std::fill(bufs.begin(), bufs.end(), 0x55);
    for (unsigned b = 0; b < cfg_.receive_buffers; ++b) {
        m_.memory().write8(at(buffer_at(b)), BUFFER_FREE);
        m_.memory().write16(at(uint16_t(buffer_at(b) + 1)), 0);
    }
    // Set here directly, because the state bytes above were written without set_state.
    stats_.free_buffers = cfg_.receive_buffers;
    // IoBuffers: two headers per connection; the first ones get a data area and form the chain.
    if (cfg_.io_buffers) {
        // With 4 connections and 3 IO buffers there are 8 headers. Headers 0, 1 and 2 get data
        // areas and are chained 0 to 1 to 2, whose next is 0 as the end mark. Headers 3 to 7 have
        // no data area.
        for (unsigned i = 0; i < 2u * cfg_.connections; ++i) {
            IoBuffer h{};
            h.magic = IO_BUFFER_MAGIC;
            if (i < cfg_.io_buffers) {
                h.state = IO_FREE;
                h.next = i + 1 < cfg_.io_buffers ? uint16_t(lay_.io_headers + (i + 1) * IO_HEADER_SIZE) : 0;
                h.data = at(uint16_t(lay_.io_data + i * cfg_.io_size)).to_dword();
                h.size = cfg_.io_size;
            } else {
                h.state = IO_NO_DATA;
            }
            put_io(uint16_t(lay_.io_headers + i * IO_HEADER_SIZE), h);
        }
    }
}

void Server::read_user_header() {
    bool ok = false;
    uint16_t h = dos_open(USER_FILE, 0x02, ok);
    if (!ok) {
        status_report(21);
        queue_error_log_text(29);
        down_ = true;
        return;
    }
    uint16_t n = dos_read(h, at(fixed::SCRATCH), sizeof(UserFileHeader), ok);
    dos_close(h);
    UserFileHeader u;
    SignedRecord read = ok ? read_signed_record(scratch(n), u) : SignedRecord::Short;
    // Nothing is taken over from a record that is too short, and a failed read counts as one.
    if (read == SignedRecord::Short) {
        status_report(21);
        queue_error_log_text(29);
        down_ = true;
        return;
    }
    // Taken over even when the signature is wrong; that case still takes the server down just
    // below.
    lookup_word_ = u.lookup_word;
    audit_ = u.audit;
    if (read == SignedRecord::WrongSignature) {
        status_report(21);
        down_ = true;
    }
}

// ---- the multiplex answer, the API and unloading -----------------------------------------------------------

void Server::on_int2f(Regs& r) {
    // This answer is what load and unload look for. unload takes the version from DX, the resident
    // data segment from BX and the API entry from ES:SI. CL tells whether the service is up.
    if (r.ax() == MUX_SERVER) {
        r.set_al(0xFF);
        r.set_dx(SERVER_VERSION);
        r.set_cl(down_ ? 0 : 1);
        r.set_bx(ds_);
        r.es = api_entry_.seg;
        r.set_si(api_entry_.off);
        r.set_di(fixed::SERVER_NAME);
        return;
    }
    // DOS's network installation check: the server adds its bit to what the programs behind it answer.
    if (r.ah() == 0xB8 && r.al() == 0x00) {
        r.set_bx(0);
        // The handlers behind are asked first and their answer is then added to, so bits set by
        // other network programs in BL survive.
        m_.call(prev(0x2F), r);
        r.set_bl(uint8_t(r.bl() | 0x40));
        r.set_al(uint8_t(r.al() + 1));
        return;
    }
    if (r.ax() == 0xB809) {
        r.set_ax(0x0101);
        return;
    }
    // A true result means the call has been answered; everything else goes on down the chain.
    if (windows_mux(r)) return;
    m_.call(prev(0x2F), r);
}

// The far API: function 0 in BX shuts the service down, 1 copies a connection's user name and client
// address (DX = its number, 1 for the first record) to ES:DI.
void Server::server_api(Regs& r) {
    if (r.bx() == 0) {
        shut_down();
        r.set_ax(0);
        r.set_carry(false);
        return;
    }
    if (r.bx() == 1) {
        unsigned number = r.dx();
        // The zero test must stand first: it keeps number - 1 from wrapping to a huge index. The
        // record is looked at only when the number is in range.
        if (number == 0 || number > cfg_.connections || !(conn(connection_offset(number - 1)).flags & CONN_IN_USE)) {
            r.set_ax(0xFFFF);
            r.set_carry(true);
            return;
        }
        ServerConnection c = conn(connection_offset(number - 1));
        // The caller's buffer gets 16 bytes of name, not necessarily ended by a NUL, and the
        // client address directly behind them.
        mem().write_bytes({r.es, r.di()}, std::span<const uint8_t>(c.name, 16));
        mem().write({r.es, uint16_t(r.di() + 16)}, c.client);
        r.set_ax(0);
        r.set_carry(false);
        return;
    }
    // An unknown function returns 1 with carry set, distinct from the FFFFh given for a bad
    // connection number.
    r.set_ax(1);
    r.set_carry(true);
}

void Server::shut_down() {
    // Set first, so that a lookup answer finishing during the shutdown does not post its listen
    // again.
    down_ = true;
    for (unsigned c = 0; c < cfg_.connections; ++c)
        if (conn(connection_offset(c)).flags & CONN_IN_USE) reset_connection(connection_offset(c));
    // What is still open (spool files of the printers) is closed under the server's own data area.
    swap_in_server_sda();
    use_server_psp();
    for (uint16_t h = 0; h < lay_.handle_count; ++h) {
        if (mem().read8(at(uint16_t(lay_.handle_table + h))) == 0xFF) continue;
        Regs r;
        r.set_ah(0x3E);
        r.set_bx(h);
        direct_dos(r);
    }
    restore_dos_sda();
    sda_saved_ = false;
}

// Runs in a second, temporary copy of the program and works on the resident one through the
// addresses that copy returns.
int Server::unload(dos::Process& p) {
    Regs r;
    r.set_ax(MUX_SERVER);
    m_.interrupt(0x2F, r);
    if (r.al() != 0xFF) {
        status_report(49);
        return 0;
    }
    // The fixed offsets used below are this program's own, so they fit the resident data only if
    // the versions match.
    if (r.dx() != SERVER_VERSION) {
        status_report(50);
        return 0;
    }
    uint16_t rds = r.bx();
    FarPtr api{r.es, r.si()};
    uint16_t resident_cs = api.seg;
    // All vectors are checked before anything is changed. If another program has hooked one since,
    // putting the old vector back would cut that program out and leave it chaining into freed
    // memory.
    for (uint8_t v : HOOKED)
        if (m_.vector(v).seg != resident_cs) {
            status_report(51);
            return 0;
        }
    Regs a;
    // Function 0 lets the resident copy end its connections and close its files while its memory
    // and hooks are still in place.
    a.set_bx(0);
    m_.call(api, a);
    FarPtr entry = FarPtr::from_dword(mem().read32({rds, fixed::IPX_ENTRY}));
    for (unsigned i = 0; i < fixed::ECB_COUNT; ++i) {
        Regs c;
        // IPX may still hold these ECBs, which lie in the memory about to be freed. Without the
        // cancel it could later write there or call a routine that is gone.
        c.set_bx(0x8000 | ipx::FN_CANCEL);
        c.es = rds;
        c.set_si(uint16_t(fixed::ECBS + i * fixed::ECB_STRIDE));
        m_.call(entry, c);
    }
    for (unsigned i : {2u, 1u, 0u}) {
        Regs c;
        c.set_bx(0x8000 | ipx::FN_CLOSE_SOCKET);
        c.set_dx(swap16(mem().read16({rds, uint16_t(fixed::SOCKETS + 2 * i)})));
        m_.call(entry, c);
    }
    for (unsigned i = 0; i < 10; ++i)
        m_.set_vector(HOOKED[i], FarPtr::from_dword(mem().read32({rds, uint16_t(fixed::SAVED_VECTORS + 4 * i)})));
    // Close every handle of the resident's table under its own PSP, then free its memory.
    uint16_t resident_psp = uint16_t(resident_cs - 0x10);
    // With the vectors restored, int 21h no longer enters the resident copy. DOS closes handles
    // for the current PSP, so the resident's is made current first.
    Regs s;
    s.set_ah(0x50);
    s.set_bx(resident_psp);
    m_.interrupt(0x21, s);
    uint16_t count = mem().read16({resident_psp, 0x32});
    FarPtr table = FarPtr::from_dword(mem().read32({resident_psp, 0x34}));
    for (uint16_t h = 0; h < count; ++h) {
        // Closes what shut_down left open. The table lies in the resident's memory, so this must
        // come before that is freed.
        if (mem().read8(table + h) == 0xFF) continue;
        Regs c;
        c.set_ah(0x3E);
        c.set_bx(h);
        m_.interrupt(0x21, c);
    }
    s = {};
    // This program's own PSP is made current again before the resident block goes, so that DOS
    // does not keep running under a PSP in freed memory.
    s.set_ah(0x50);
    s.set_bx(p.psp);
    m_.interrupt(0x21, s);
    Regs f;
    f.set_ah(0x49);
    f.es = resident_psp;
    m_.interrupt(0x21, f);
    status_report(52);
    return 0;
}

} // namespace peernet::server
