#pragma once
#include "host/display/arm_support.h"
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The ARM support's end of the card display driver's port link (the builds before 2.00): marker and operation
// bytes on 0x320, which also answers the status byte, and words on 0x322 both ways. It keeps the latest block
// of each kind (pattern, parameters, data, solid colour) and carries out each operation byte as the
// packet-link command that took its place, on the screen, palette and cursor of `arm`, so that both links
// draw the same picture. Results wait for the read-result marker; read-back rows for their fetch byte.
// Written from the wire's point of view only.
class CardPortHost : public x86::PortDevice {
public:
    static constexpr uint16_t COMMAND_PORT = 0x320, DATA_PORT = 0x322;
    static constexpr uint8_t ABSENT = 0xFF;

    CardPortHost(x86::Machine& m, ArmSupport& arm);
    ~CardPortHost() override;
    CardPortHost(const CardPortHost&) = delete;
    CardPortHost& operator=(const CardPortHost&) = delete;

    // A host that does not answer the probe.
    bool absent = false;

    // The operation bytes carried out, in order (markers, row and fetch bytes left out).
    const std::vector<uint8_t>& operations() const { return operations_; }

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;
    uint16_t in16(uint16_t port) override;
    void out16(uint16_t port, uint16_t value) override;

private:
    enum class Block : uint8_t { NONE, PATTERN, PARAMS, DATA, SOLID };

    void marker(Block b);
    void operation(uint8_t code);
    uint16_t param(size_t i) const { return i < params_.size() ? params_[i] : 0; }
    std::vector<uint8_t> data_bytes() const;
    // The latest brush block after a header, with the header's flag bits for it.
    void append_brush(std::vector<uint8_t>& header, size_t flags_at) const;
    std::vector<uint8_t> blt_header(uint16_t first_param) const;
    void carry_out(uint8_t command, std::vector<uint8_t> header, std::vector<uint8_t> data = {});
    void close_row(bool mono);
    void fetch_row(bool mono);

    x86::Machine& m_;
    ArmSupport& arm_;
    Block open_ = Block::NONE;
    std::vector<uint16_t> pattern_, params_, data_, solid_, rows_;
    Block last_brush_ = Block::NONE;
    bool image_open_ = false;  // rows follow the operation byte
    std::vector<uint16_t> result_;  // handed out after the read-result marker
    std::deque<uint16_t> out_;      // words the driver reads next
    uint8_t status_ = 0;
    std::vector<uint8_t> operations_;
};

} // namespace host
