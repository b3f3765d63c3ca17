// A bare UDP request-reply loop through a bare relay on loopback: the baseline of put_ratio.sh.
// Usage: bare_relay ROUND_TRIPS REQUEST_BYTES REPLY_BYTES; prints the nanoseconds the round trips took.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Measures UDP round trips on loopback, each passing from client to relay to server and back the
// same way. The main thread is the client and keeps one request in flight, while two threads run
// the relay and the server. All three sockets are bound before the threads start, because the
// relay tells its peers apart by their addresses.
int bound_socket(sockaddr_in& a) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; getsockname then reads it back for
    // the peers.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return fd;
}

// The port alone identifies a peer, since every socket is on the loopback address.
bool same(const sockaddr_in& a, const sockaddr_in& b) { return a.sin_port == b.sin_port; }

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    long trips = std::atol(argv[1]);
    size_t request = size_t(std::atol(argv[2])), reply = size_t(std::atol(argv[3]));
    sockaddr_in relay_at, client_at, server_at;
    int relay = bound_socket(relay_at), client = bound_socket(client_at), server = bound_socket(server_at);
    std::thread relaying([&] {
        std::vector<char> buf(2048);
        // Each trip crosses the relay twice, so 1000 trips mean 2000 datagrams.
        for (long i = 0; i < 2 * trips; ++i) {
            sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(relay, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            const sockaddr_in& to = same(from, client_at) ? server_at : client_at;
            sendto(relay, buf.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    });
    std::thread serving([&] {
        std::vector<char> buf(2048), answer(reply);
        for (long i = 0; i < trips; ++i) {
            recv(server, buf.data(), buf.size(), 0);
            sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&relay_at), sizeof relay_at);
        }
    });
    std::vector<char> out(request), in(2048);
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < trips; ++i) {
        sendto(client, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&relay_at), sizeof relay_at);
        recv(client, in.data(), in.size(), 0);
    }
    // Taken before the joins, so winding down the threads is not counted.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    relaying.join();
    serving.join();
    std::printf("%lld\n", static_cast<long long>(ns));
    // Closed only after the joins, when no thread uses the sockets any more.
    close(relay), close(client), close(server);
    return 0;
}
