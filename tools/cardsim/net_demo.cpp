#include "platform/ipx/network.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/net_pcs.h"
#include "tools/cardsim/options.h"

#include <functional>
#include <ostream>

namespace {

using namespace cardsim::net;

std::string visible(const std::string& bytes) {
    std::string v;
    for (char c : bytes) {
        if (c == '\r') v += "\\r";
        else if (c == '\n') v += "\\n\n    ";
        else if (uint8_t(c) < 0x20 || uint8_t(c) > 0x7E) v += "\\x" + std::string(1, "0123456789ABCDEF"[uint8_t(c) >> 4]) + "0123456789ABCDEF"[c & 15];
        else v += c;
    }
    return v;
}

x86::Regs client_api(ClientPc& client, uint16_t function, x86::Regs r) {
    r.set_bx(function);
    client.pc.machine.call(client.client->api_entry(), r);
    return r;
}

// The printing scene: the client's DOS program prints a letter on LPT1, redirected to the server's printer;
// the server prints it and its notice pops up on the client's bottom row for two seconds.
bool print_scene(ServerPc& server, ClientPc& client, const fs::path& local, std::ostream& out) {
    const std::string letter = "Dear reader,\r\nthis letter was printed across the network.\r\n";
    write_file(local / "LETTER.TXT", letter.data(), letter.size());
    long n = -1;
    client.run([&](Program& p) {
        const std::string device = "LPT1";
        if (p.redirect(device, std::string("\\\\") + SERVER_NAME + "\\" + PRINTER_NAME, 3)) return;
        // The job: a form feed at its end and a notice to its owner when printed; pop-ups clear after 2 s.
        x86::Regs settings;
        settings.set_ax(0x0101);  // redirection 1 (after drive E), set
        settings.set_dl(0x90);
        settings.set_dh(1);
        settings.set_cl(1);
        settings.set_di(180);
        client_api(client, peernet::client::CLIENT_API_CAPTURE_SETTINGS, settings);
        x86::Regs popups;
        popups.set_ah(2);
        popups.set_dx(36);
        client_api(client, peernet::client::CLIENT_API_POPUP_CONTROL, popups);
        // The prompt on the bottom row, where the notice will show.
        x86::Regs at;
        at.set_ah(0x02);
        at.set_dx(0x1800);
        p.p.int86(0x10, at);
        for (char c : std::string("C:\\> print letter.txt")) {
            x86::Regs t;
            t.set_ah(0x0E);
            t.set_al(uint8_t(c));
            p.p.int86(0x10, t);
        }
        n = p.print("C:\\LETTER.TXT", device);
    });
    if (n < 0) {
        out << "printing failed\n";
        return false;
    }
    out << "printed C:\\LETTER.TXT on LPT1 (\\\\" << SERVER_NAME << "\\" << PRINTER_NAME << "), " << n << " bytes\n";
    auto row = [&] {
        std::string s;
        for (unsigned x = 0; x < 80; ++x) s.push_back(char(client.pc.bios.char_at(24, x)));
        return s;
    };
    std::string before = row(), during;
    x86::Clock& clock = client.pc.machine.clock();
    std::function<void()> watch = [&] {
        if (row() != before) during = row();
        else if (during.empty()) clock.schedule_in(20 * x86::Clock::MS, watch);
    };
    clock.schedule_in(0, watch);
    for (unsigned i = 0; i < 200 && (during.empty() || client.client->popup_on_screen()); ++i) clock.advance_ms(50);
    out << "the server's printer received " << server.printed().size() << " bytes:\n    " << visible(server.printed()) << "\n";
    out << "the client's bottom row before the notice: |" << before << "|\n";
    out << "                               during it:  |" << during << "|\n";
    out << "                               after it:   |" << row() << "|\n";
    return server.printed() == letter + "\x0C" && !during.empty() && row() == before;
}

// Two PCs on one simulated network: the server shares --share DIR (a temporary folder when none is given),
// the client maps a drive to it, copies a file in and out, lists the directory, prints a letter on the
// server's printer and tells what it did.
// With `keep`, the shared directory as the scene left it is copied there.
int run_demo(const std::string& given, const fs::path& keep, std::ostream& out) {
    std::unique_ptr<TempDir> temporary;
    fs::path share = shared_directory(given, temporary, "net-demo", out);
    if (share.empty()) return 2;
    auto clock = std::make_shared<x86::Clock>();
    ipx::Network network(clock);
    ServerPc server(clock, share, [&](ipx::Ipx& i) { network.attach(i, 0, ipx::node_of(1)); });
    if (!server.start(out)) return 1;
    out << "server " << SERVER_NAME << " shares " << share.string() << " as " << RESOURCE_NAME << "\n";
    TempDir local("client");
    std::vector<uint8_t> text;
    for (unsigned i = 0; i < 5000; ++i) text.push_back(uint8_t("0123456789abcdef\r\n"[i % 18]));
    write_file(local.path / "LOCAL.TXT", text.data(), text.size());
    ClientPc client(clock, local.path, [&](ipx::Ipx& i) { network.attach(i, 0, ipx::node_of(2)); });
    if (!client.start(server.address(), out)) return 1;
    bool ok = true;
    client.run([&](Program& p) {
        const std::vector<std::vector<std::string>> steps = {
            {"put", "LOCAL.TXT", "NETDEMO.TXT"}, {"get", "NETDEMO.TXT", "BACK.TXT"}, {"dir"}, {"del", "NETDEMO.TXT"}};
        for (const auto& s : steps) ok = client_command(p, s, out) && ok;
    });
    std::ifstream back(local.path / "BACK.TXT", std::ios::binary);
    std::vector<uint8_t> returned{std::istreambuf_iterator<char>(back), {}};
    bool same = returned == text;
    out << (same ? "the copy that came back is the same, byte for byte\n" : "the copy that came back differs\n");
    bool printed = print_scene(server, client, local.path, out);
    if (!keep.empty()) {
        fs::remove_all(keep);
        fs::copy(share, keep, fs::copy_options::recursive);
    }
    return ok && same && printed ? 0 : 1;
}

cardsim::Run define(CLI::App& app) {
    auto share = std::make_shared<std::string>();
    app.add_option("--share", *share, "the directory the server shares (a temporary one when none is given)")
        ->check(CLI::ExistingDirectory);
    return [share](std::ostream& out) { return run_demo(*share, {}, out); };
}

const cardsim::Command command{
    "net-demo", "two PCs: a DOS program copies files through a shared directory and prints", define, 50,
    [](cardsim::DemoFiles& files, std::ostream& out) { return run_demo("", files.path("share"), out); }};

} // namespace
