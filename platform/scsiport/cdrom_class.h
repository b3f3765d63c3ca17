#pragma once
// The class-driver side of the port driver: builds SRBs with CDBs as a CD-ROM class driver does, submits them
// and reads back what the miniport left in them. Data buffers carry guard bytes behind their end so that a
// write past the length the SRB gives is seen.
#include "platform/scsiport/scsiport.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace scsiport {

struct SrbResult {
    bool completed = false;
    uint8_t srb_status = 0;
    uint8_t scsi_status = 0;
    uint32_t data_transfer_length = 0;
    std::vector<uint8_t> data;  // the whole buffer the SRB pointed at, as it is after completion
    bool guard_intact = true;
};

class CdromClass {
public:
    static constexpr uint32_t GUARD = 64;
    static constexpr uint8_t GUARD_BYTE = 0xA5;
    static constexpr uint8_t FILL_BYTE = 0xCC;  // what a buffer holds before the request

    CdromClass(ScsiPort& port, uint8_t path = 0, uint8_t target = 0, uint8_t lun = 0);

    void set_address(uint8_t target, uint8_t lun) { target_ = target, lun_ = lun; }
    ScsiPort& port() { return port_; }

    // One SRB with the given CDB and data buffer length.
    SrbResult execute(std::span<const uint8_t> cdb, uint32_t data_length);
    SrbResult execute(std::initializer_list<uint8_t> cdb, uint32_t data_length) {
        return execute(std::span<const uint8_t>(cdb.begin(), cdb.size()), data_length);
    }
    // An SRB of another function (abort, bus reset, ...), with no data.
    SrbResult execute_function(uint8_t function);
    uint32_t last_srb() const { return srb_; }

    SrbResult test_unit_ready();
    SrbResult request_sense(uint32_t length = 18);
    SrbResult inquiry();
    SrbResult read_capacity();
    SrbResult mode_sense(uint8_t page_control_and_code, uint32_t length = 255);
    SrbResult start_stop(bool load_eject, bool start);
    SrbResult prevent_removal(bool prevent);
    SrbResult read10(uint32_t lba, uint16_t blocks, uint32_t data_length);
    SrbResult read_toc(bool msf, uint8_t start_track, uint16_t length = 804);
    SrbResult read_subchannel(bool msf, bool subq, uint8_t format, uint16_t length = 48);
    SrbResult play_audio10(uint32_t lba, uint16_t blocks);

    // Reads `blocks` 2048-byte blocks from `lba` as the class driver does: transfers of at most the adapter's
    // MaximumTransferLength each. Returns the bytes, or an empty vector when a transfer failed.
    std::vector<uint8_t> read_blocks(uint32_t lba, uint32_t blocks);
    // The same, handing each transfer's bytes to `each` as it completes; false when a transfer failed (the
    // transfers before it were handed over).
    bool read_blocks(uint32_t lba, uint32_t blocks, const std::function<void(std::span<const uint8_t>)>& each);

private:
    uint32_t buffer_for(uint32_t data_length);

    ScsiPort& port_;
    uint8_t path_, target_, lun_;
    uint32_t srb_;
    uint32_t buffer_ = 0, buffer_capacity_ = 0;
};

} // namespace scsiport
