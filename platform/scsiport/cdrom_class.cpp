/*
 * Sends SCSI commands to one addressed unit through a ScsiPort and gathers the outcome in an
 * SrbResult. The command helpers lay out a CDB and pass it to execute, which writes an SRB into
 * simulated memory, submits it and searches the completions added during that call. Requests share
 * one SRB address and one data buffer that grows on demand, so results are copied out before the
 * next request overwrites both. A request the miniport does not complete inside submit comes back
 * with completed false.
 */
#include "platform/scsiport/cdrom_class.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace scsiport {

// The SRB is allocated once and reused, so last_srb() stays the same for the life of this object.
// The port is held by reference and must outlive it.
CdromClass::CdromClass(ScsiPort& port, uint8_t path, uint8_t target, uint8_t lun)
    : port_(port), path_(path), target_(target), lun_(lun), srb_(port.allocate(sizeof(SCSI_REQUEST_BLOCK))) {}

uint32_t CdromClass::buffer_for(uint32_t data_length) {
    // The pool has no release, so the buffer is replaced only when too small. A first request for
    // 8 bytes needs 72 and gets 16448 (0x4000 + 64); later requests of up to 16384 bytes then
    // reuse that address.
    if (data_length + GUARD > buffer_capacity_) {
        buffer_capacity_ = std::max<uint32_t>(data_length + GUARD, 0x4000 + GUARD);
        buffer_ = port_.allocate(buffer_capacity_);
    }
    auto bytes = port_.memory().phys(buffer_, data_length + GUARD);
    // Refilled for each request, since the buffer still holds the previous one's data. A byte the
    // miniport did not write reads back as 0xCC.
    std::fill_n(bytes.begin(), data_length, FILL_BYTE);
    std::fill(bytes.begin() + data_length, bytes.end(), GUARD_BYTE);
    return buffer_;
}

SrbResult CdromClass::execute(std::span<const uint8_t> cdb, uint32_t data_length) {
    // The SRB's Cdb array holds 16 bytes; a longer CDB would be copied past its end. A shorter one
    // leaves the rest zero.
    if (cdb.size() > 16) throw std::invalid_argument("CDB longer than 16 bytes");
    uint32_t buffer = buffer_for(data_length);
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.PathId = path_;
    srb.TargetId = target_;
    srb.Lun = lun_;
    srb.CdbLength = uint8_t(cdb.size());
    // With no data the direction flag stays clear, yet DataBuffer still points at a buffer made up
    // of guard bytes alone, so a stray write shows up in guard_intact.
    srb.SrbFlags = data_length ? SRB_FLAGS_DATA_IN : 0;
    srb.DataTransferLength = data_length;
    srb.TimeOutValue = 10;
    srb.DataBuffer = buffer;
    std::copy(cdb.begin(), cdb.end(), srb.Cdb);
    port_.memory().write_phys(srb_, srb);

    // Earlier requests used the same SRB address, so the search starts behind their completions;
    // otherwise it would find the oldest result.
    size_t before = port_.completions().size();
    port_.submit(srb_);
    SrbResult r;
    for (size_t i = before; i < port_.completions().size(); ++i) {
        const Completion& c = port_.completions()[i];
        if (c.srb != srb_) continue;
        r.completed = true;
        r.srb_status = c.srb_status;
        r.scsi_status = c.scsi_status;
        r.data_transfer_length = c.data_transfer_length;
        break;
    }
    auto bytes = port_.memory().phys(buffer, data_length + GUARD);
    r.data.assign(bytes.begin(), bytes.begin() + data_length);
    // For a 36-byte request this checks bytes 36 to 99 of the buffer.
    r.guard_intact = std::all_of(bytes.begin() + data_length, bytes.end(), [](uint8_t b) { return b == GUARD_BYTE; });
    return r;
}

// Leaves DataBuffer, the flags and the CDB zero and touches no data buffer, so the result has
// empty data and guard_intact keeps its default of true.
SrbResult CdromClass::execute_function(uint8_t function) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = function;
    srb.PathId = path_;
    srb.TargetId = target_;
    srb.Lun = lun_;
    port_.memory().write_phys(srb_, srb);
    size_t before = port_.completions().size();
    port_.submit(srb_);
    SrbResult r;
    for (size_t i = before; i < port_.completions().size(); ++i)
        if (port_.completions()[i].srb == srb_) {
            r.completed = true;
            r.srb_status = port_.completions()[i].srb_status;
            r.scsi_status = port_.completions()[i].scsi_status;
            r.data_transfer_length = port_.completions()[i].data_transfer_length;
            break;
        }
    return r;
}

SrbResult CdromClass::test_unit_ready() { return execute({0x00, 0, 0, 0, 0, 0}, 0); }

SrbResult CdromClass::request_sense(uint32_t length) {
    // The CDB's length field is one byte and is capped at 255, while the buffer keeps the full
    // length asked for.
    return execute({0x03, 0, 0, 0, uint8_t(std::min<uint32_t>(length, 255)), 0}, length);
}

SrbResult CdromClass::inquiry() { return execute({0x12, 0, 0, 0, 36, 0}, 36); }

SrbResult CdromClass::read_capacity() { return execute({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8); }

SrbResult CdromClass::mode_sense(uint8_t page_control_and_code, uint32_t length) {
    return execute({0x1A, 0, page_control_and_code, 0, uint8_t(std::min<uint32_t>(length, 255)), 0}, length);
}

SrbResult CdromClass::start_stop(bool load_eject, bool start) {
    // Bit 1 is load/eject and bit 0 is start: (true, false) gives 2, which ejects, and (true,
    // true) gives 3, which loads.
    return execute({0x1B, 0, 0, 0, uint8_t((load_eject ? 2 : 0) | (start ? 1 : 0)), 0}, 0);
}

SrbResult CdromClass::prevent_removal(bool prevent) { return execute({0x1E, 0, 0, 0, uint8_t(prevent), 0}, 0); }

// The address and count go in big-endian: lba 0x00012345 becomes 00 01 23 45 and 16 blocks become
// 00 10. data_length is passed separately and is not checked against the block count.
SrbResult CdromClass::read10(uint32_t lba, uint16_t blocks, uint32_t data_length) {
    return execute({0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                    uint8_t(blocks >> 8), uint8_t(blocks), 0},
                   data_length);
}

// The default length of 804 holds the 4-byte header and 100 descriptors of 8 bytes: 99 tracks and
// the lead-out.
SrbResult CdromClass::read_toc(bool msf, uint8_t start_track, uint16_t length) {
    return execute({0x43, uint8_t(msf ? 2 : 0), 0, 0, 0, 0, start_track, uint8_t(length >> 8), uint8_t(length), 0},
                   length);
}

SrbResult CdromClass::read_subchannel(bool msf, bool subq, uint8_t format, uint16_t length) {
    return execute({0x42, uint8_t(msf ? 2 : 0), uint8_t(subq ? 0x40 : 0), format, 0, 0, 0, uint8_t(length >> 8),
                    uint8_t(length), 0},
                   length);
}

SrbResult CdromClass::play_audio10(uint32_t lba, uint16_t blocks) {
    return execute({0x45, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                    uint8_t(blocks >> 8), uint8_t(blocks), 0},
                   0);
}

bool CdromClass::read_blocks(uint32_t lba, uint32_t blocks,
                             const std::function<void(std::span<const uint8_t>)>& each) {
    constexpr uint32_t BLOCK = 2048;
    uint32_t max_transfer = port_.config().MaximumTransferLength;
    // At least one block even when the limit is under 2048, and at most what READ(10)'s 16-bit
    // count can hold. A limit of 65536 gives 32 blocks, so 70 blocks go as 32, 32 and 6.
    uint32_t per_transfer = std::clamp<uint32_t>(max_transfer / BLOCK, 1, 0xFFFF);
    while (blocks > 0) {
        uint16_t n = uint16_t(std::min(blocks, per_transfer));
        SrbResult r = read10(lba, n, n * BLOCK);
        // A short transfer counts as a failure even when its status is success.
        if (!r.completed || r.srb_status != SRB_STATUS_SUCCESS || r.data_transfer_length != n * BLOCK) return false;
        // The span points into r.data and is valid only during this call.
        each(r.data);
        lba += n;
        blocks -= n;
    }
    return true;
}

std::vector<uint8_t> CdromClass::read_blocks(uint32_t lba, uint32_t blocks) {
    std::vector<uint8_t> out;
    out.reserve(size_t(blocks) * 2048);
    auto append = [&out](std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
    // Blocks already collected are dropped on failure. Zero blocks also give an empty vector,
    // without any request.
    if (!read_blocks(lba, blocks, append)) return {};
    return out;
}

} // namespace scsiport
