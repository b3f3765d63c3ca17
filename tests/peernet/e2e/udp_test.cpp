// The two PCs as two processes on the IPX hub over UDP on loopback: cardsim net-server and net-client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path cardsim_binary() {
    fs::path self = fs::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path().parent_path().parent_path() / "tools" / "cardsim" / "cardsim";
}

uint16_t free_udp_port() {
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

// Starts cardsim with `args`, its standard output into `out_fd` (or inherited when -1).
pid_t spawn(const std::vector<std::string>& args, int out_fd = -1) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (out_fd >= 0) ::dup2(out_fd, 1);
        std::vector<char*> argv;
        std::string bin = cardsim_binary().string();
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int exit_code(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a child writes to the pipe `fd`: its first line, or everything until it closes.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}
std::string read_all(int fd) {
    std::string all;
    char c;
    while (::read(fd, &c, 1) == 1) all += c;
    ::close(fd);
    return all;
}

std::vector<char> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// An empty folder of the test's own, with "share" and "local" in it.
fs::path fresh_folders(const std::string& prefix) {
    fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "share");
    fs::create_directories(dir / "local");
    return dir;
}

// A hub and a server on it that shares `share` for `seconds` (the hub stays two seconds longer). The server's
// first line names its address: "server CARDSRV at NODE:SOCKET shares ...".
struct HubAndServer {
    pid_t hub = -1, server = -1;
    int out = -1;
    std::string port, line, address;
    HubAndServer(const fs::path& share, int seconds, const std::vector<std::string>& more = {})
        : port(std::to_string(free_udp_port())) {
        hub = spawn({"ipx-hub", "--port", port, "--seconds", std::to_string(seconds + 2)});
        ::usleep(200000);
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> args = {"net-server", "--share", share.string(), "--port", port, "--seconds", std::to_string(seconds)};
        args.insert(args.end(), more.begin(), more.end());
        server = spawn(args, fds[1]);
        ::close(fds[1]);
        out = fds[0];
        line = read_line(out);
        if (size_t at = line.find(" at "); at != std::string::npos) address = line.substr(at + 4, 17);
    }
    // Waits for both to end: whether both ended with exit code 0.
    bool finished() {
        bool ok = exit_code(server) == 0;
        ::close(out);
        return exit_code(hub) == 0 && ok;
    }
};

TEST(TwoProcesses, ALargeFileCrossesTheHubBothWaysIntact) {
    ASSERT_TRUE(fs::exists(cardsim_binary()));
    fs::path dir = fresh_folders("peernet-udp-");
    std::vector<char> data(450000);
    std::mt19937 rng(7);
    for (char& c : data) c = char(rng());
    std::ofstream(dir / "local" / "BIG.BIN", std::ios::binary).write(data.data(), std::streamsize(data.size()));

    // The server stays long enough for the transfer on a loaded machine and in the sanitizer build.
    HubAndServer net(dir / "share", 15);
    ASSERT_FALSE(net.address.empty()) << net.line;
    int client_out[2];
    ASSERT_EQ(::pipe(client_out), 0);
    pid_t client = spawn({"net-client", "--server", net.address, "--local", (dir / "local").string(), "--port", net.port, "put",
                          "BIG.BIN", "BIG.BIN", ",", "get", "BIG.BIN", "BACK.BIN", ",", "dir"},
                         client_out[1]);
    ::close(client_out[1]);
    std::string said = read_all(client_out[0]);
    EXPECT_EQ(exit_code(client), 0) << said;
    EXPECT_NE(said.find("BIG.BIN      450000"), std::string::npos) << said;
    EXPECT_TRUE(net.finished());
    EXPECT_TRUE(read_file(dir / "share" / "BIG.BIN") == data);
    EXPECT_TRUE(read_file(dir / "local" / "BACK.BIN") == data);
    fs::remove_all(dir);
}

// The server has four connections: a client that did not detach at its end would leave one taken each run.
TEST(TwoProcesses, RepeatedClientRunsDoNotUseUpTheServersConnections) {
    ASSERT_TRUE(fs::exists(cardsim_binary()));
    fs::path dir = fresh_folders("peernet-udp-runs-");
    HubAndServer net(dir / "share", 5);
    ASSERT_FALSE(net.address.empty()) << net.line;
    for (int run = 0; run < 6; ++run) {
        pid_t client = spawn({"net-client", "--server", net.address, "--local", (dir / "local").string(), "--port", net.port, "md",
                              "RUN" + std::to_string(run)});
        EXPECT_EQ(exit_code(client), 0) << "run " << run;
    }
    for (int run = 0; run < 6; ++run) EXPECT_TRUE(fs::is_directory(dir / "share" / ("RUN" + std::to_string(run)))) << run;
    EXPECT_TRUE(net.finished());
    fs::remove_all(dir);
}

TEST(TwoProcesses, AFilePrintedOnTheClientComesOutOfTheServersPrinter) {
    ASSERT_TRUE(fs::exists(cardsim_binary()));
    fs::path dir = fresh_folders("peernet-udp-print-");
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of the printed file\r\n";
    std::ofstream(dir / "local" / "DOC.TXT", std::ios::binary) << text;

    HubAndServer net(dir / "share", 6, {"--printer-out", (dir / "OUT.PRN").string()});
    ASSERT_FALSE(net.address.empty()) << net.line;
    int client_out[2];
    ASSERT_EQ(::pipe(client_out), 0);
    pid_t client = spawn({"net-client", "--server", net.address, "--local", (dir / "local").string(), "--port", net.port,
                          "print", "DOC.TXT"},
                         client_out[1]);
    ::close(client_out[1]);
    std::string said = read_all(client_out[0]);
    EXPECT_EQ(exit_code(client), 0) << said;
    EXPECT_TRUE(net.finished());
    // The job's bytes, and the form feed a capture asks for at its end.
    std::vector<char> printed = read_file(dir / "OUT.PRN");
    EXPECT_EQ(std::string(printed.begin(), printed.end()), text + "\x0C");
    fs::remove_all(dir);
}

// A request the server refuses ends the client with exit status 1 and a line naming the request and its DOS
// error. SIGTERM and SIGINT end the server and the hub as their time running out does: exit status 0, their
// closing line, and the server's temporary control folder removed.
TEST(TwoProcesses, AFailedRequestIsNamedAndASignalStopsTheServerAndTheHubCleanly) {
    ASSERT_TRUE(fs::exists(cardsim_binary()));
    fs::path share = fs::temp_directory_path() / ("peernet-udp-signal-" + std::to_string(::getpid()));
    fs::remove_all(share);
    fs::create_directories(share);
    std::string port = std::to_string(free_udp_port());
    int hub_out[2], server_out[2];
    ASSERT_EQ(::pipe(hub_out), 0);
    pid_t hub = spawn({"ipx-hub", "--port", port, "--seconds", "120"}, hub_out[1]);
    ::close(hub_out[1]);
    EXPECT_NE(read_line(hub_out[0]).find("IPX hub on 127.0.0.1 UDP port " + port), std::string::npos);
    ASSERT_EQ(::pipe(server_out), 0);
    pid_t server = spawn({"net-server", "--share", share.string(), "--port", port, "--seconds", "120",
                          "--connections", "8"},
                         server_out[1]);
    ::close(server_out[1]);
    std::string line = read_line(server_out[0]);
    size_t at = line.find(" at ");
    ASSERT_NE(at, std::string::npos) << line;
    int client_out[2];
    ASSERT_EQ(::pipe(client_out), 0);
    pid_t client = spawn({"net-client", "--server", line.substr(at + 4, 17), "--local", share.string(), "--port", port,
                          "get", "MISSING.TXT", "BACK.TXT"},
                         client_out[1]);
    ::close(client_out[1]);
    std::string said = read_all(client_out[0]);
    EXPECT_EQ(exit_code(client), 1) << said;
    EXPECT_NE(said.find("get E:\\MISSING.TXT: DOS error 2\n"), std::string::npos) << said;
    fs::path control = fs::temp_directory_path() / ("cardsim-server-" + std::to_string(server) + "-0");
    EXPECT_TRUE(fs::is_directory(control)) << control;

    ::kill(server, SIGTERM);
    EXPECT_NE(read_all(server_out[0]).find("server stopped after "), std::string::npos);
    EXPECT_EQ(exit_code(server), 0);
    EXPECT_FALSE(fs::exists(control)) << control;
    ::kill(hub, SIGINT);
    EXPECT_NE(read_all(hub_out[0]).find("relayed "), std::string::npos);
    EXPECT_EQ(exit_code(hub), 0);
    fs::remove_all(share);
}

} // namespace
