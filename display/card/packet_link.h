#pragma once
#include "display/card/host_commands.h"
#include "platform/win16/kernel.h"
#include "platform/x86/machine.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace card {

constexpr uint16_t HOSTLINK_STATUS_PORT = 0x308, HOSTLINK_DATA_PORT = 0x30A;
constexpr uint8_t HOSTLINK_STATUS_MASK = 0xC0, HOSTLINK_READY = 0x40, HOSTLINK_REPLY_READY = 0x41,
                  HOSTLINK_REFUSED = 0x42, HOSTLINK_SEND_DATA = 0x80, HOSTLINK_READ_REPLY = 0x81;
// Both waits give up after this many reads of the status port.
constexpr uint32_t HOSTLINK_STATUS_READS = 65535;

// The mailbox window: 16 KB, the packet from offset 0, the doorbell byte at 3FFCh.
constexpr uint16_t MAILBOX_SIZE = 0x4000, MAILBOX_DOORBELL = 0x3FFC;
// Bytes of rows one packet carries at most, behind its 4-byte row header.
constexpr uint16_t MAX_PACKET_ROWS_BYTES = 0x3FC0;

// The one packet area every sender fills: the header (the reply header comes back into the same bytes), the
// four lengths and the data block's far pointer.
struct HostPacket {
    static constexpr uint16_t HEADER_BYTES = 296;
    std::array<uint8_t, HEADER_BYTES> header{};
    uint16_t out_header = 0, reply_header = 0, out_data = 0, in_data = 0;
    x86::FarPtr data;
    // Set by a sender of several batches in one call on every batch after the first (scan lines).
    bool later_batch = false;
};

class CardPortLink;

// The transport to the ARM support. A packet goes through the mailbox window once the host has named one,
// otherwise as words through the data port; the status port carries the handshake either way.
class PacketLink {
public:
    PacketLink(x86::Machine& m, const win16::Kernel& k, bool doorbell);
    ~PacketLink();
    PacketLink(const PacketLink&) = delete;
    PacketLink& operator=(const PacketLink&) = delete;

    HostPacket packet;
    // 1 while a sender owns the packet area and the ports; taken by exchange at interrupt time.
    std::atomic<uint8_t> link_busy{0};
    // 1 from a successful HOSTCMD_START until HOSTCMD_STOP; no screen packet goes out while it is 0.
    uint8_t display_active = 0;

    // Sends one packet as the packet area describes it; false when the host was not ready, refused it or
    // did not answer.
    bool host_call(uint8_t command);
    bool host_call_far(uint8_t command) { return host_call(command); }
    bool host_call_reply4(uint8_t command);
    bool host_call_no_data(uint8_t command);
    bool host_call_bare(uint8_t command);
    bool host_call_no_reply(uint8_t command);
    bool host_call_send_data(uint8_t command);

    // The builds before 2.00: every packet from now on goes as its port-link command.
    void speak_port_link(bool flags_word);
    bool port_link() const { return port_ != nullptr; }
    // Senders whose port-link form the packet alone does not tell: a text call's opaque rectangle (a blt
    // packet), a cursor shape without a record (a shape packet of no rows), and the end of a polyline call
    // that sent at least one batch.
    void host_call_text_opaque();
    void host_call_cursor_hide();
    void polylines_done();
    // Learns the mailbox window from the host information unless it is known already.
    bool find_mailbox_window();
    x86::FarPtr mailbox_window() const { return window_; }

private:
    bool wait_ready();
    bool wait_reply();
    void send_through_window();
    void send_through_port();
    void receive_through_window();
    void receive_through_port();

    x86::Machine& m_;
    const win16::Kernel& kernel_;
    bool doorbell_;
    x86::FarPtr window_;
    std::unique_ptr<CardPortLink> port_;
};

} // namespace card
