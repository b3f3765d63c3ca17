/*
 * Pins down the wire layout and the pure rules that client and server have to agree on, using
 * plain function calls and no simulated machine. The structure offsets are checked at compile
 * time, so a moved field stops the build before any test runs. The tests then feed tables of
 * hand-made cases to the functions, and each row carries its own expected answer. The tests share
 * no state, so they can run in any order.
 */
#include "peernet/protocol.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using namespace peernet;

// The wire offsets the other side relies on.
static_assert(offsetof(RequestHeader, connection_id) == 1 && offsetof(RequestHeader, psp) == 3 &&
              offsetof(RequestHeader, code) == 5 && offsetof(RequestHeader, result) == 7);
// The gaps fix the field widths too: 19 - 3 leaves 16 bytes for the user name, 23 - 19 leaves 4
// for the password and 25 - 23 leaves 2 for the user number. A padding byte between them would
// shift the fields behind it.
static_assert(offsetof(AttachRequest, user_name) == 3 && offsetof(AttachRequest, password) == 19 &&
              offsetof(AttachRequest, user_number) == 23 && offsetof(AttachRequest, proof) == 25);
static_assert(offsetof(AttachReply, seed) == 5 && offsetof(AttachReply, user_number) == 7);
static_assert(offsetof(LookupQuery, domain) == 5 && offsetof(LookupQuery, server_name) == 8);
static_assert(offsetof(LookupReply, request_socket_be) == 24 && offsetof(LookupReply, free_connections) == 30 &&
              offsetof(LookupReply, resource_count) == 32);
static_assert(offsetof(FindData, attribute) == 21 && offsetof(FindData, size) == 26 && offsetof(FindData, name) == 30);

// Emits the low byte first whatever the host's byte order, so the vectors below can be written as
// the words the checksum works on.
std::vector<uint8_t> words(std::initializer_list<uint16_t> ws) {
    std::vector<uint8_t> out;
    for (uint16_t w : ws) {
        out.push_back(uint8_t(w));
        out.push_back(uint8_t(w >> 8));
    }
    return out;
}

TEST(KeyedChecksum, HandWorkedVectors) {
    const uint16_t K1 = uint16_t(CHECKSUM_KEY + 1);  // t = 1 after the key is taken off
    struct Case {
        const char* what;
        uint16_t seed;
        std::vector<uint8_t> a, b;
        uint16_t expected;
    };
    const Case cases[] = {
        // t = 0 leaves the seed as it is
        {"seed only", 0x1234, words({CHECKSUM_KEY}), {}, 0x1234},
        // r = 1: t = 8000h, h = 1: (0 + 8000h + 1) ^ 8000h
        {"one word", 0, words({K1}), {}, 0x0001},
        // r counts down within one buffer: 3, 2, 1
        {"three words in A", 0, words({K1, K1, K1}), {}, 0x0001},
        // and starts again for B: 1 in A, then 2, 1 in B
        {"one in A, two in B", 0, words({K1}), words({K1, K1}), 0x0002},
        // the words are little-endian: 38h 4Eh is K + 1, 4Eh 38h is not
        {"byte order", 0, {uint8_t(K1), uint8_t(K1 >> 8)}, {}, 0x0001},
    };
    for (const Case& c : cases) EXPECT_EQ(keyed_checksum(c.seed, c.a, c.b), c.expected) << c.what;
}

TEST(KeyedChecksum, AttachSeedTakesTheSocketHighByteFirst) {
    ipx::Node node = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    PasswordValue pw = {1, 2, 3, 4};
    std::vector<uint8_t> a = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x40, 0x01};
    EXPECT_EQ(attach_seed(77, node, 0x4001, pw), keyed_checksum(77, a, pw));
    // 4001h and 0140h are the same two bytes swapped; equal results would mean that the order of
    // the socket's bytes had no effect.
    EXPECT_NE(attach_seed(77, node, 0x4001, pw), attach_seed(77, node, 0x0140, pw));
    EXPECT_NE(attach_seed(77, node, 0x4001, pw), attach_seed(78, node, 0x4001, pw));
    Name user{}, server{};
    user[0] = 'A';
    server[0] = 'S';
    uint16_t proof = login_proof(0x5555, user, server);
    EXPECT_EQ(proof, keyed_checksum(0x5555, user, server));
    // Index 15 is the last byte of the 16-byte name. It counts towards the proof, so both sides
    // have to pad a short name in the same way.
    server[15] = 1;
    EXPECT_NE(proof, login_proof(0x5555, user, server));
}

TEST(SequenceRule, ServerVerdicts) {
    struct Case {
        uint8_t expected, received;
        SequenceVerdict verdict;
    };
    // The number before the expected one is taken in byte arithmetic: with 0 expected, FFh is the
    // previous request and so a retransmission. Two back (5, 3) and one ahead (5, 6) are both
    // stale.
    const Case cases[] = {{5, 5, SequenceVerdict::New},        {5, 4, SequenceVerdict::Retransmission},
                          {0, 0xFF, SequenceVerdict::Retransmission}, {5, 3, SequenceVerdict::Stale},
                          {5, 6, SequenceVerdict::Stale},      {0xFF, 0xFF, SequenceVerdict::New}};
    for (const Case& c : cases)
        EXPECT_EQ(classify_sequence(c.expected, c.received), c.verdict) << int(c.expected) << " " << int(c.received);
}

TEST(SizeNegotiation, OwnNetworkGetsTheConfiguredSize) {
    struct Case {
        uint32_t client, server;
        uint16_t configured, offered, answer;
    };
    // Equal networks, or a 0 on either side, give the smaller of the configured and offered sizes:
    // 1024 and 512 give 512, 400 and 512 give 400. Between networks 10h and 20h an offer of 2000
    // is cut to 512, while 300 stays as it is.
    const Case cases[] = {{0x10, 0x10, 1024, 512, 512}, {0x10, 0x10, 400, 512, 400}, {0, 0x10, 1024, 2000, 1024},
                          {0x10, 0, 1024, 2000, 1024},  {0x10, 0x20, 1024, 2000, 512}, {0x10, 0x20, 1024, 300, 300}};
    for (const Case& c : cases)
        EXPECT_EQ(negotiated_data_size(c.configured, c.offered, c.client, c.server), c.answer) << c.client << " " << c.server;
}

TEST(RequestCodes, UnsupportedAndReplyModes) {
    for (uint16_t code : {0x05, 0x1C, 0x1D, 0x1E, 0x1F, 0x24, 0x25}) EXPECT_EQ(unsupported_result(code), RESULT_FAILED);
    for (uint16_t code : {0x28, 0x40, 0xFFFF}) EXPECT_EQ(unsupported_result(code), RESULT_NOT_SUPPORTED);
    for (uint16_t code : {0x00, 0x04, 0x13, 0x23, 0x27}) EXPECT_EQ(unsupported_result(code), 0);
    EXPECT_EQ(unsupported_result(REPLY_CODE), 0);
    // A kept reply lets the server answer a retransmission without running the request again. A
    // second REQ_MKDIR, for example, would find the directory already there and report an error
    // for a request that had worked.
    for (uint16_t code : {REQ_OPEN, REQ_CLOSE, REQ_MKDIR, REQ_OPEN_PRINT_JOB, REQ_DATE_TIME, REQ_UPDATE_SETTINGS})
        EXPECT_EQ(reply_mode_of(code), REPLY_CACHED) << code;
    for (uint16_t code : {REQ_ATTACH, REQ_READ, REQ_FIND_FIRST, REQ_SEEK_FROM_END, REQ_DISK_SPACE, REQ_SERVER_STATS,
                          REQ_PRINTER_STATUS, REQ_FIND_RESOURCE, REQ_CHDIR})
        EXPECT_EQ(reply_mode_of(code), REPLY_UNCACHED) << code;
}

TEST(LookupReply, LengthCountsTheLeftOutControlDirectory) {
    EXPECT_EQ(lookup_reply_length(0), 52u);
    // Each counted resource adds (88 - 52) / 2 = 18 bytes, so one resource gives 70. With the
    // 30-byte IPX header in front that makes 100, well above the 56 checked next.
    EXPECT_EQ(lookup_reply_length(2), 88u);
    EXPECT_GT(30 + lookup_reply_length(1), 56u);  // always longer than the client's lookup listen
}

} // namespace
