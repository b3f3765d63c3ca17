/*
 * Checks the rules by which the client accepts a packet, without a network or a running client.
 * Each test builds a packet by hand, starts from one that fits and changes a single thing.
 * reply_mismatch gets a header and the connection slot that waits for it, agreed_sizes the body of
 * an attach reply, and lookup_answer_address a whole lookup packet. The last two return an empty
 * optional when they refuse their input.
 */
#include "peernet/client/reply_check.h"
#include "platform/ipx/network.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace peernet;
using namespace peernet::client;

// The slot a reply is checked against: connection 0100h, sequence 7, server at node 2 socket 4123h.
ConnectionSlot waiting_slot() {
    ConnectionSlot s{};
    s.state = SLOT_ATTACHED;
    s.sequence = 7;
    s.connection_id = 0x0100;
    s.server.node = ipx::node_of(2);
    s.server.set_socket(0x4123);
    return s;
}

PacketHead answer() {
    PacketHead h{};
    // A reply of headers alone is the shortest one accepted; a case below takes one byte off.
    h.ipx.set_length(sizeof h);
    h.ipx.source.node = ipx::node_of(2);
    h.ipx.source.set_socket(0x4123);
    h.request = {7, 0x0100, 0, REPLY_CODE, 0};
    return h;
}

TEST(ReplyCheck, WhatAReplyMustMatch) {
    struct Case {
        const char* what;
        uint8_t completion;
        void (*change)(PacketHead&);
        // The counter that reply_mismatch must name for the refusal; a null pointer means the
        // reply is accepted.
        uint16_t Statistics::*counter;
    };
    const Case cases[] = {
        {"the answer", 0, [](PacketHead&) {}, nullptr},
        {"a receive error", ipx::COMPLETE_OVERFLOW, [](PacketHead&) {}, &Statistics::receive_errors},
        {"shorter than its headers", 0, [](PacketHead& h) { h.ipx.set_length(sizeof h - 1); }, &Statistics::receive_errors},
        {"another connection", 0, [](PacketHead& h) { h.request.connection_id = 0x0200; }, &Statistics::other_connection},
        {"another sequence", 0, [](PacketHead& h) { h.request.sequence = 6; }, &Statistics::other_sequence},
        {"another node", 0, [](PacketHead& h) { h.ipx.source.node = ipx::node_of(3); }, &Statistics::other_address},
        {"another socket", 0, [](PacketHead& h) { h.ipx.source.set_socket(0x4124); }, &Statistics::other_address},
    };
    for (const Case& c : cases) {
        // A new answer for each case, so that one change does not carry over into the next.
        PacketHead h = answer();
        c.change(h);
        EXPECT_EQ(reply_mismatch(c.completion, h, waiting_slot()), c.counter) << c.what;
    }
    // Before the attach reply the connection id is not compared.
    ConnectionSlot attaching = waiting_slot();
    attaching.connection_id = NO_CONNECTION;
    PacketHead h = answer();
    h.request.connection_id = 0x0300;
    EXPECT_EQ(reply_mismatch(0, h, attaching), nullptr);
}

TEST(ReplyCheck, AttachSizesAreTheSmallerOfAnswerAndOffer) {
    AttachReply reply{ATTACH_TYPE_LOGIN, 2000, 300, 0, 0};
    uint8_t body[sizeof reply];
    std::memcpy(body, &reply, sizeof reply);
    // The type 1 attach takes the short reply with sizes alone. The offer of 512 limits both
    // values: 2000 comes down to 512, and 300 stays.
    std::optional<AgreedSizes> sizes = agreed_sizes(ATTACH_TYPE_LOGIN, std::span(body, ATTACH_REPLY_SHORT), 512);
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->max_request, 512);
    EXPECT_EQ(sizes->max_reply, 300);
    EXPECT_FALSE(agreed_sizes(ATTACH_TYPE_ATTACH, std::span(body, ATTACH_REPLY_SHORT), 512)) << "type 1 needs 9 bytes";
}

TEST(ReplyCheck, ALookupAnswerThatOverflowedTheListenStillCounts) {
    Name asked{'F', 'I', 'L', 'E', 'S', 'R', 'V'};
    // The buffer holds only what the listen had room for, while the header claims 200 bytes.
    std::vector<uint8_t> packet(ipx::HEADER_SIZE + LOOKUP_QUERY_PAYLOAD);
    ipx::Header h{};
    h.set_length(200);  // longer than the listen took
    h.source.node = ipx::node_of(2);
    std::memcpy(packet.data(), &h, sizeof h);
    std::memcpy(packet.data() + ipx::HEADER_SIZE, LOOKUP_REPLY_SIGNATURE, 3);
    std::memcpy(packet.data() + ipx::HEADER_SIZE + 8, asked.data(), asked.size());
    // The socket stands at offset 24 of the payload, high byte first: 41 23 is 4123h.
    packet[ipx::HEADER_SIZE + 24] = 0x41;
    packet[ipx::HEADER_SIZE + 25] = 0x23;
    std::optional<ipx::Address> a = lookup_answer_address(ipx::COMPLETE_OVERFLOW, packet, asked);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->node, ipx::node_of(2));
    EXPECT_EQ(a->socket(), 0x4123);
    // The same packet is refused when the listen was cancelled, so an overflow is the exception
    // and not any completion code.
    EXPECT_FALSE(lookup_answer_address(ipx::COMPLETE_CANCELLED, packet, asked));
}

} // namespace
