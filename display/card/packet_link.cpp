#include "display/card/packet_link.h"

#include "display/card/port_link.h"

#include <algorithm>
#include <vector>

namespace card {

namespace {

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

} // namespace

PacketLink::PacketLink(x86::Machine& m, const win16::Kernel& k, bool doorbell)
    : m_(m), kernel_(k), doorbell_(doorbell) {}

bool PacketLink::host_call_reply4(uint8_t command) {
    packet.reply_header = 4;
    packet.out_data = 0;
    packet.in_data = 0;
    return host_call(command);
}

bool PacketLink::host_call_no_data(uint8_t command) {
    packet.out_data = 0;
    packet.in_data = 0;
    return host_call(command);
}

bool PacketLink::host_call_bare(uint8_t command) {
    packet.out_header = 0;
    packet.reply_header = 0;
    packet.out_data = 0;
    packet.in_data = 0;
    return host_call(command);
}

bool PacketLink::host_call_no_reply(uint8_t command) {
    packet.out_data = 0;
    packet.reply_header = 0;
    packet.in_data = 0;
    return host_call(command);
}

bool PacketLink::host_call_send_data(uint8_t command) {
    packet.reply_header = 0;
    packet.in_data = 0;
    return host_call(command);
}

PacketLink::~PacketLink() = default;

void PacketLink::speak_port_link(bool flags_word) { port_ = std::make_unique<CardPortLink>(m_, flags_word); }

void PacketLink::host_call_text_opaque() {
    if (port_)
        port_->text_opaque(packet);
    else
        host_call_no_reply(HOSTCMD_BLT);
}

void PacketLink::host_call_cursor_hide() {
    if (port_)
        port_->cursor_hide();
    else
        host_call_no_reply(HOSTCMD_CURSOR_SHAPE);
}

void PacketLink::polylines_done() {
    if (port_) port_->polylines_done();
}

bool PacketLink::host_call(uint8_t command) {
    if (port_) return port_->call(command, packet);
    if (!wait_ready()) return false;
    if (!window_.is_null())
        send_through_window();
    else
        send_through_port();
    m_.ports().out8(HOSTLINK_STATUS_PORT, command);
    if (packet.reply_header == 0 && packet.in_data == 0) return true;
    if (!wait_reply()) return false;
    if (!window_.is_null())
        receive_through_window();
    else
        receive_through_port();
    return true;
}

// Only the top two bits tell "ready"; the reply wait below compares the whole byte.
bool PacketLink::wait_ready() {
    for (uint32_t i = 0; i < HOSTLINK_STATUS_READS; ++i)
        if ((m_.ports().in8(HOSTLINK_STATUS_PORT) & HOSTLINK_STATUS_MASK) == HOSTLINK_READY) return true;
    return false;
}

bool PacketLink::wait_reply() {
    for (uint32_t i = 0; i < HOSTLINK_STATUS_READS; ++i) {
        uint8_t s = m_.ports().in8(HOSTLINK_STATUS_PORT);
        if (s == HOSTLINK_REPLY_READY) return true;
        if (s == HOSTLINK_REFUSED) return false;
    }
    return false;
}

// Header and data each take whole dwords in the window. The header's padding comes from the header buffer;
// the data block's is zeros, so nothing behind the caller's block is read.
void PacketLink::send_through_window() {
    x86::Memory& mem = m_.memory();
    uint32_t header_bytes = std::min<uint32_t>(round4(packet.out_header), HostPacket::HEADER_BYTES);
    if (header_bytes) mem.write_bytes(window_, std::span(packet.header).first(header_bytes));
    if (packet.out_data) {
        std::vector<uint8_t> data = mem.read_bytes(packet.data, packet.out_data);
        data.resize(round4(packet.out_data), 0);
        mem.write_bytes(window_ + uint16_t(header_bytes), data);
    }
    if (doorbell_) mem.write8(window_ + MAILBOX_DOORBELL, 1);
}

// Whole words: an odd header loses its last byte; an odd data block gets a zero byte behind it.
void PacketLink::send_through_port() {
    x86::PortBus& ports = m_.ports();
    ports.out8(HOSTLINK_STATUS_PORT, HOSTLINK_SEND_DATA);
    std::vector<uint16_t> words(packet.out_header / 2);
    for (size_t i = 0; i < words.size(); ++i) words[i] = get16(packet.header, 2 * i);
    ports.outs16(HOSTLINK_DATA_PORT, words);
    if (packet.out_data) {
        std::vector<uint8_t> data = m_.memory().read_bytes(packet.data, packet.out_data);
        data.resize(round4(packet.out_data), 0);
        words.assign((packet.out_data + 1u) / 2, 0);
        for (size_t i = 0; i < words.size(); ++i) words[i] = get16(data, 2 * i);
        ports.outs16(HOSTLINK_DATA_PORT, words);
    }
}

// The reply header fills whole dwords of the header buffer; of the reply data only the bytes asked for are
// stored at the data pointer.
void PacketLink::receive_through_window() {
    x86::Memory& mem = m_.memory();
    uint32_t header_bytes = std::min<uint32_t>(round4(packet.reply_header), HostPacket::HEADER_BYTES);
    if (header_bytes) {
        std::vector<uint8_t> h = mem.read_bytes(window_, header_bytes);
        std::ranges::copy(h, packet.header.begin());
    }
    if (packet.in_data)
        mem.write_bytes(packet.data, mem.read_bytes(window_ + uint16_t(round4(packet.reply_header)), packet.in_data));
}

void PacketLink::receive_through_port() {
    x86::PortBus& ports = m_.ports();
    ports.out8(HOSTLINK_STATUS_PORT, HOSTLINK_READ_REPLY);
    std::vector<uint16_t> words(packet.reply_header / 2);
    ports.ins16(HOSTLINK_DATA_PORT, words);
    for (size_t i = 0; i < words.size() && 2 * i + 1 < packet.header.size(); ++i) put16(packet.header, 2 * i, words[i]);
    if (packet.in_data) {
        words.assign((packet.in_data + 1u) / 2, 0);
        ports.ins16(HOSTLINK_DATA_PORT, words);
        std::vector<uint8_t> data(words.size() * 2);
        for (size_t i = 0; i < words.size(); ++i) put16(data, 2 * i, words[i]);
        data.resize(packet.in_data);
        m_.memory().write_bytes(packet.data, data);
    }
}

bool PacketLink::find_mailbox_window() {
    if (!window_.is_null()) return true;
    packet.out_header = 0;
    packet.reply_header = HostInfo::SIZE;
    if (!host_call_no_data(HOSTCMD_INFO)) return false;
    HostInfo info = HostInfo::decode(packet.header);
    uint16_t sel = 0;
    switch (info.window_segment) {
    case 0x0E: sel = kernel_.E000H(); break;
    case 0x0D: sel = kernel_.D000H(); break;
    case 0x0C: sel = kernel_.C000H(); break;
    case 0x0A: sel = kernel_.A000H(); break;
    default: break;
    }
    // A window that would run past the end of its segment is not used: its packets would wrap in the segment.
    if (sel && uint32_t(info.window_offset) + MAILBOX_SIZE <= 0x10000) window_ = {sel, info.window_offset};
    return true;
}

} // namespace card
