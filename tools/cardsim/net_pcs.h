#pragma once
// The pieces the network commands share: a server PC that shares a host directory, a client PC with the
// client resident and a network drive, and a DOS program on it that copies and lists files.
#include "peernet/client/client.h"
#include "peernet/server/server.h"
#include "platform/pc/dos_pc.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace cardsim::net {

namespace fs = std::filesystem;
using x86::FarPtr;

inline const char* const SERVER_NAME = "CARDSRV";
inline const char* const RESOURCE_NAME = "SHARE";
inline const char* const PRINTER_NAME = "PRINTER";
inline const char* const USER_NAME = "GUEST";
inline const peernet::PasswordValue PASSWORD = {'c', 'a', 'r', 'd'};
constexpr char NETWORK_DRIVE = 'E';

template <class T> void put_field(T& field, const std::string& s) {
    std::memset(&field, 0, sizeof field);
    std::memcpy(&field, s.data(), std::min(sizeof field, s.size()));
}

inline void write_file(const fs::path& p, const void* data, size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(static_cast<const char*>(data), std::streamsize(n));
}

// The server's control files in `control` (its drive C): one shared directory, drive D, and the printer on
// LPT1, for one user.
inline void write_control_files(const fs::path& control, uint16_t connections) {
    using namespace peernet::server;
    ServerConfig c{};
    c.signature = SIGNATURE;
    put_field(c.name, SERVER_NAME);
    c.wait_multiplier = 1;
    c.config_14h = 0x14;
    c.config_15h = 0x15;
    c.connections = connections;
    c.process_slots = 6;
    c.resources = 2;
    c.printers = 1;
    c.printer_buffer_size = 1024;
    c.receive_buffers = 4;
    c.io_buffers = 2;
    c.receive_size = 512;
    c.io_size = 1024;
    write_file(control / "TRELNT" / "TRLCTL" / "SERVER", &c, sizeof c);
    SharedResource r{};
    r.id = 0x0101;
    r.type = peernet::RESOURCE_DIRECTORY;
    r.rights = 0;
    put_field(r.name, RESOURCE_NAME);
    put_field(r.local_path, "D:\\");
    // And the PC's parallel printer, with its print area.
    SharedResource printer{};
    printer.id = 0x0301;
    printer.type = peernet::RESOURCE_PRINTER;
    put_field(printer.name, PRINTER_NAME);
    put_field(printer.local_path, "LPT1");
    fs::create_directories(control / "TRELNT" / "TRLCTL" / "SLPT1");
    std::vector<uint8_t> resources(2 + 2 * sizeof r);
    std::memcpy(resources.data(), &SIGNATURE, 2);
    std::memcpy(resources.data() + 2, &r, sizeof r);
    std::memcpy(resources.data() + 2 + sizeof r, &printer, sizeof printer);
    write_file(control / "TRELNT" / "TRLCTL" / "RESOURCE", resources.data(), resources.size());
    UserFileHeader h{0, SIGNATURE, 0, 1, 0};
    UserRecord u{};
    u.user_number = 2;
    put_field(u.name, USER_NAME);
    std::memcpy(u.password, PASSWORD.data(), 4);
    std::vector<uint8_t> users(sizeof h + sizeof u);
    std::memcpy(users.data(), &h, sizeof h);
    std::memcpy(users.data() + sizeof h, &u, sizeof u);
    write_file(control / "TRELNT" / "TRLCTL" / "USER", users.data(), users.size());
}

// A temporary host folder, removed with the object.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& tag) {
        static unsigned counter = 0;
        path = fs::temp_directory_path() / ("cardsim-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The directory the server shares: --share DIR, or a temporary one holding a README when none is given.
// Empty, with the message written, when DIR is not a directory.
inline fs::path shared_directory(const std::string& given, std::unique_ptr<TempDir>& temporary, const std::string& command,
                                 std::ostream& out) {
    fs::path share = given;
    if (share.empty()) {
        temporary = std::make_unique<TempDir>("share");
        share = temporary->path;
        write_file(share / "README.TXT", "shared by the server PC\r\n", 25);
    }
    if (!fs::is_directory(share)) {
        out << "cardsim " << command << ": --share must name a directory\n";
        return {};
    }
    return share;
}

// The server's PC: its control files on drive C (a temporary folder), the shared directory as drive D.
struct ServerPc {
    TempDir control{"server"};
    pc::DosPc pc;
    std::unique_ptr<ipx::Ipx> ipx;
    std::unique_ptr<peernet::server::Server> server;

    // `connections`: the size of the server's connection table.
    ServerPc(std::shared_ptr<x86::Clock> clock, const fs::path& share, const std::function<void(ipx::Ipx&)>& attach,
             uint16_t connections = 4)
        : pc(std::move(clock)) {
        write_control_files(control.path, connections);
        pc.dos.map_drive('C', control.path.string());
        pc.dos.map_drive('D', share.string());
        ipx = std::make_unique<ipx::Ipx>(pc.machine);
        attach(*ipx);
        server = std::make_unique<peernet::server::Server>(pc.dos, *ipx);
    }
    // Loads the server; its console output on failure.
    bool start(std::ostream& out) {
        pc.dos.run("SERVER.EXE", "", [&](dos::Process& p) { return server->main(p); });
        if (pc.dos.last_stayed_resident()) return true;
        out << pc.dos.console();
        return false;
    }
    // What the server PC's parallel printer has received.
    const std::string& printed() const { return pc.bios.printed(0); }
    ipx::Address address() const {
        ipx::Address a{};
        a.network = ipx->network();
        a.node = ipx->node();
        a.set_socket(server->request_socket());
        return a;
    }
};

// A DOS program's file calls on the client PC.
struct Program {
    dos::Process& p;
    x86::Memory& mem;
    uint16_t seg;
    static constexpr uint16_t NAME = 0x0000, DTA = 0x0100, BUFFER = 0x1000, CHUNK = 0x8000;
    explicit Program(dos::Process& proc) : p(proc), mem(proc.machine.memory()), seg(uint16_t(proc.psp + 0x100)) {}

    x86::Regs call(x86::Regs r) {
        p.int86(0x21, r);
        return r;
    }
    x86::Regs on_name(uint16_t ax, const std::string& name, uint16_t cx = 0) {
        mem.write_bytes({seg, NAME}, std::span(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1));
        x86::Regs r;
        r.set_ax(ax);
        r.set_cx(cx);
        r.ds = seg;
        r.set_dx(NAME);
        return call(r);
    }
    x86::Regs handle_call(uint8_t ah, uint16_t handle, uint16_t count = 0) {
        x86::Regs r;
        r.set_ah(ah);
        r.set_bx(handle);
        r.set_cx(count);
        r.ds = seg;
        r.set_dx(BUFFER);
        return call(r);
    }
    // Copies `from` to `to` a chunk at a time; the bytes copied, or a negative DOS error.
    long copy(const std::string& from, const std::string& to) {
        x86::Regs in = on_name(0x3D00, from);
        if (in.carry()) return -long(in.ax());
        x86::Regs out = on_name(0x3C00, to);
        if (out.carry()) {
            handle_call(0x3E, in.ax());
            return -long(out.ax());
        }
        long total = 0;
        for (;;) {
            x86::Regs rd = handle_call(0x3F, in.ax(), CHUNK);
            if (rd.carry()) {
                total = -long(rd.ax());
                break;
            }
            if (rd.ax() == 0) break;
            x86::Regs wr = handle_call(0x40, out.ax(), rd.ax());
            if (wr.carry() || wr.ax() != rd.ax()) {
                total = wr.carry() ? -long(wr.ax()) : -0x27;  // disk full
                break;
            }
            total += rd.ax();
        }
        handle_call(0x3E, in.ax());
        x86::Regs cl = handle_call(0x3E, out.ax());
        if (cl.carry() && total >= 0) total = -long(cl.ax());
        return total;
    }
    // Redirects `local` (a drive "E:", type 4, or a printer "LPT1", type 3) to `network`: 0 or the DOS error.
    uint16_t redirect(const std::string& local, const std::string& network, uint8_t type) {
        mem.write_bytes({seg, 0x200}, std::span(reinterpret_cast<const uint8_t*>(local.c_str()), local.size() + 1));
        mem.write_bytes({seg, 0x300}, std::span(reinterpret_cast<const uint8_t*>(network.c_str()), network.size() + 1));
        x86::Regs m;
        m.set_ax(0x5F03);
        m.set_bl(type);
        m.ds = seg;
        m.set_si(0x200);
        m.es = seg;
        m.set_di(0x300);
        m = call(m);
        return m.carry() ? m.ax() : 0;
    }
    // Prints the file `from` on `device` (LPT1 to LPT3), redirected to the server's printer unless it is
    // already, and ends the print job; the bytes printed, or a negative DOS error.
    long print(const std::string& from, const std::string& device) {
        uint16_t e = redirect(device, std::string("\\\\") + SERVER_NAME + "\\" + PRINTER_NAME, 3);
        if (e && e != 0x55) return -long(e);  // 55h: already redirected
        long n = copy(from, device);
        x86::Regs end;
        end.set_ax(0x5D09);
        call(end);
        return n;
    }
    struct Entry {
        std::string name;
        uint8_t attribute;
        uint32_t size;
    };
    // The entries a find lists, or the DOS error of the find first.
    std::vector<Entry> list(const std::string& pattern, uint16_t& error) {
        x86::Regs d;
        d.set_ah(0x1A);
        d.ds = seg;
        d.set_dx(DTA);
        call(d);
        std::vector<Entry> entries;
        x86::Regs r = on_name(0x4E00, pattern, 0x10);
        error = r.carry() ? r.ax() : 0;
        for (unsigned n = 0; !r.carry() && n < 1000; ++n) {
            entries.push_back({mem.read_cstring({seg, uint16_t(DTA + 30)}, 13), mem.read8({seg, uint16_t(DTA + 21)}),
                               mem.read32({seg, uint16_t(DTA + 26)})});
            x86::Regs next;
            next.set_ah(0x4F);
            r = call(next);
        }
        return entries;
    }
};

// The client's PC: drive C over a host folder, the client resident, attached to the server and with the
// shared directory as drive E.
struct ClientPc {
    pc::DosPc pc;
    std::unique_ptr<ipx::Ipx> ipx;
    std::unique_ptr<peernet::client::Client> client;

    ClientPc(std::shared_ptr<x86::Clock> clock, const fs::path& local, const std::function<void(ipx::Ipx&)>& attach)
        : pc(std::move(clock)) {
        pc.dos.map_drive('C', local.string());
        pc.dos.set_current_drive('C');
        ipx = std::make_unique<ipx::Ipx>(pc.machine);
        attach(*ipx);
        client = std::make_unique<peernet::client::Client>(pc.dos);
    }
    // Loads the client, attaches to the server at `server` and maps drive E to its shared directory.
    bool start(const ipx::Address& server, std::ostream& out) {
        pc.dos.run("CLIENT.EXE", "", [&](dos::Process& p) { return client->main(p); });
        if (!pc.dos.last_stayed_resident()) {
            out << pc.dos.console();
            return false;
        }
        x86::Memory& mem = pc.machine.memory();
        FarPtr block{0x9F00, 0};  // above the programs
        auto zero = mem.span(block, 0x30);
        std::fill(zero.begin(), zero.end(), 0);
        mem.write_bytes(block, std::span(reinterpret_cast<const uint8_t*>(SERVER_NAME), std::strlen(SERVER_NAME)));
        mem.write(block + 0x10, server);
        mem.write_bytes(block + 0x1C, std::span(reinterpret_cast<const uint8_t*>(USER_NAME), std::strlen(USER_NAME)));
        mem.write(block + 0x2C, PASSWORD);
        x86::Regs r;
        r.set_bx(peernet::client::CLIENT_API_ATTACH);
        r.es = block.seg;
        r.set_di(block.off);
        pc.machine.call(client->api_entry(), r);
        if (r.carry()) {
            out << "attach to " << SERVER_NAME << " failed, error " << std::hex << r.ax() << std::dec << "\n";
            return false;
        }
        bool mapped = false;
        run([&](Program& p) {
            std::string local = std::string(1, NETWORK_DRIVE) + ":";
            std::string network = std::string("\\\\") + SERVER_NAME + "\\" + RESOURCE_NAME;
            uint16_t e = p.redirect(local, network, 4);
            mapped = e == 0;
            if (mapped) out << local << " is " << network << "\n";
            else out << "redirecting " << local << " failed, error " << std::hex << e << std::dec << "\n";
        });
        return mapped;
    }
    void run(const std::function<void(Program&)>& body) {
        pc.dos.run("NETDEMO.EXE", "", [&](dos::Process& p) {
            Program prog(p);
            body(prog);
            return 0;
        });
    }
};

// One command of the client program: "put LOCAL REMOTE", "get REMOTE LOCAL", "dir [PATTERN]", "del NAME",
// "md DIR", "rd DIR" (remote names on the network drive, local ones on drive C), "print LOCAL [LPTn]" (on the
// server's printer). Returns false on failure.
inline bool client_command(Program& p, const std::vector<std::string>& words, std::ostream& out) {
    const std::string net = std::string(1, NETWORK_DRIVE) + ":\\";
    auto fail = [&](const std::string& what, long error) {
        out << what << ": DOS error " << std::hex << error << std::dec << "\n";
        return false;
    };
    const std::string& verb = words[0];
    if ((verb == "put" || verb == "get") && words.size() == 3) {
        std::string from = verb == "put" ? "C:\\" + words[1] : net + words[1];
        std::string to = verb == "put" ? net + words[2] : "C:\\" + words[2];
        long n = p.copy(from, to);
        if (n < 0) return fail(verb + " " + from, -n);
        out << "copied " << from << " to " << to << ", " << n << " bytes\n";
        return true;
    }
    if (verb == "dir" && words.size() <= 2) {
        uint16_t error = 0;
        std::string pattern = net + (words.size() == 2 ? words[1] : "*.*");
        auto entries = p.list(pattern, error);
        if (error && error != 0x12) return fail("dir " + pattern, error);
        out << "directory of " << pattern << "\n";
        for (const auto& e : entries)
            out << "  " << e.name << std::string(e.name.size() < 13 ? 13 - e.name.size() : 1, ' ')
                << ((e.attribute & 0x10) ? std::string("<DIR>") : std::to_string(e.size)) << "\n";
        out << "  " << entries.size() << " entries\n";
        return true;
    }
    if (verb == "print" && (words.size() == 2 || words.size() == 3)) {
        std::string device = words.size() == 3 ? words[2] : "LPT1";
        for (char& ch : device) ch = char(std::toupper(uint8_t(ch)));
        if (device != "LPT1" && device != "LPT2" && device != "LPT3") {
            out << "print: the printer is LPT1, LPT2 or LPT3\n";
            return false;
        }
        long n = p.print("C:\\" + words[1], device);
        if (n < 0) return fail("print " + words[1] + " on " + device, -n);
        out << "printed C:\\" << words[1] << " on " << device << " (\\\\" << SERVER_NAME << "\\" << PRINTER_NAME << "), "
            << n << " bytes\n";
        return true;
    }
    static const std::pair<const char*, uint16_t> simple[] = {{"del", 0x4100}, {"md", 0x3900}, {"rd", 0x3A00}};
    for (auto [name, ax] : simple) {
        if (verb != name || words.size() != 2) continue;
        x86::Regs r = p.on_name(ax, net + words[1]);
        if (r.carry()) return fail(verb + " " + net + words[1], r.ax());
        out << verb << " " << net << words[1] << "\n";
        return true;
    }
    out << "unknown command: " << verb
        << " (put LOCAL REMOTE, get REMOTE LOCAL, dir [PATTERN], del NAME, md DIR, rd DIR, print LOCAL [LPTn])\n";
    return false;
}

} // namespace cardsim::net
