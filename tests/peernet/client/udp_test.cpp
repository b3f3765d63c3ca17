/*
 * Runs the client against a server in another process, with every packet crossing a UDP hub that
 * is a third process. The parent forks the hub on a free port and retries a probe link until the
 * hub answers. It then forks the server, whose node address comes back through a pipe. With that
 * node the client attaches and detaches through its register API. The server's exit code tells the
 * parent whether the detach arrived, so the server is awaited before the hub is stopped.
 */
#include "rig.h"

#include "platform/ipx/udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace rig;
using namespace peernet::client;

// The simulator next to this test in the build tree.
std::filesystem::path cardsim_binary() {
    // The first parent_path drops the file name and the other three climb to the build root:
    // /b/tests/peernet/client/udp_test gives /b, and so /b/tools/cardsim/cardsim.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path().parent_path().parent_path() / "tools" / "cardsim" / "cardsim";
}

uint16_t free_udp_port() {
    // The port in the zeroed address is 0, so bind lets the kernel choose one and getsockname
    // reads it back. The socket is closed before returning so that the hub can bind the same
    // number.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The scripted server in a process of its own: it registers with the hub, tells its node through `pipe_fd`
// and serves until it has seen a REQ_DETACH (exit 0) or ten seconds have passed (exit 1).
[[noreturn]] void serve(uint16_t hub_port, int pipe_fd) {
    auto clock = std::make_shared<x86::Clock>();
    std::unique_ptr<ipx::UdpLink> link;
    // The link is kept outside the callback because it has to live as long as the server uses it.
    ScriptedServer server(clock, "FILESRV", [&](ipx::Ipx& i) { link = std::make_unique<ipx::UdpLink>(i, hub_port); });
    ipx::Node node = server.ipx.node();
    // Written only after the link exists, since the parent blocks on this read and then sends to
    // the node straight away. _exit is used throughout so that the forked copy runs none of the
    // test program's exit handlers.
    if (::write(pipe_fd, node.data(), node.size()) != ssize_t(node.size())) _exit(2);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        server.ipx.relinquish();
        if (!server.of_code(REQ_DETACH).empty()) _exit(0);
    }
    _exit(1);
}

TEST(ClientOverUdp, TalksToTheScriptedServerInAnotherProcessThroughTheHub) {
    std::filesystem::path cardsim = cardsim_binary();
    ASSERT_TRUE(std::filesystem::exists(cardsim)) << cardsim;
    uint16_t port = free_udp_port();
    pid_t hub = ::fork();
    if (hub == 0) {
        // The hub's 15 seconds outlast the server's ten, and they end the hub by itself if the
        // test stops at an assertion before the kill.
        std::string p = std::to_string(port);
        ::execl(cardsim.c_str(), "cardsim", "ipx-hub", "--port", p.c_str(), "--seconds", "15", nullptr);
        // Reached only if execl failed, as a successful call does not return.
        _exit(127);
    }
    // The hub answers once it is up: register a probe until it does.
    auto probe_clock = std::make_shared<x86::Clock>();
    x86::Machine probe_machine(probe_clock);
    ipx::Ipx probe(probe_machine);
    std::unique_ptr<ipx::UdpLink> probe_link;
    // A constructor that throws leaves probe_link empty, so the loop goes on until one attempt
    // succeeds or 20 have failed.
    for (int i = 0; i < 20 && !probe_link; ++i) {
        try {
            probe_link = std::make_unique<ipx::UdpLink>(probe, port);
        } catch (const std::runtime_error&) {
        }
    }
    ASSERT_TRUE(probe_link) << "the hub did not come up";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t server = ::fork();
    if (server == 0) serve(port, fds[1]);
    ipx::Node server_node{};
    ASSERT_EQ(::read(fds[0], server_node.data(), server_node.size()), ssize_t(server_node.size()));

    auto clock = std::make_shared<x86::Clock>();
    pc::DosPc pc(clock);
    ipx::Ipx client_ipx(pc.machine);
    ipx::UdpLink link(client_ipx, port);
    Client client(pc.dos);
    ASSERT_EQ(pc.dos.run("CLIENT.EXE", [&](dos::Process& p) { return client.main(p); }), 0);

    // Attach through the API with the server's node on the tunnel's network 0.
    x86::Memory& mem = pc.machine.memory();
    // Layout of the attach block: server name at 0, 12-byte IPX address at 0x10, user name at
    // 0x1C, password value at 0x2C.
    FarPtr block{0x8000, 0};
    // The length 8 is seven letters plus the closing zero; "BOB" below takes 4 for the same
    // reason.
    mem.write_bytes(block, std::span(reinterpret_cast<const uint8_t*>("FILESRV"), 8));
    ipx::Address a{};
    a.node = server_node;
    a.set_socket(ScriptedServer::REQUEST_SOCKET);
    mem.write(block + 0x10, a);
    mem.write_bytes(block + 0x1C, std::span(reinterpret_cast<const uint8_t*>("BOB"), 4));
    mem.write(block + 0x2C, PasswordValue{1, 2, 3, 4});
    x86::Regs r;
    r.set_bx(CLIENT_API_ATTACH);
    r.es = block.seg;
    r.set_di(block.off);
    pc.machine.call(client.api_entry(), r);
    EXPECT_FALSE(r.carry()) << std::hex << r.ax();
    EXPECT_EQ(r.bx(), 1);
    EXPECT_EQ(client.user_number(), ScriptedServer::USER_NUMBER);
    // The expected seed is computed here from the same user number, node, request socket and
    // password, so a difference in one input shows up.
    EXPECT_EQ(client.attach_seed(),
              attach_seed(ScriptedServer::USER_NUMBER, client_ipx.node(), client.request_socket(), {1, 2, 3, 4}));
    EXPECT_EQ(+client.slots()[0].connection_id, ScriptedServer::CONNECTION_ID);
    r = {};
    r.set_bx(CLIENT_API_DETACH);
    // The number that the attach returned in BX, which belongs to slots()[0].
    r.set_dl(1);
    pc.machine.call(client.api_entry(), r);
    EXPECT_FALSE(r.carry());

    int status = 0;
    ::waitpid(server, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server saw the detach";
    ::kill(hub, SIGTERM);
    ::waitpid(hub, &status, 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
