// The SCSI commands the miniport answers, most of them through CD service calls to the host.
#include "cdrom/torcd.h"

#include <algorithm>

namespace cdrom {

using namespace scsiport;

namespace {

// Answers SCSI commands for a CD-ROM drive, starting from CdExecuteCdb, which picks a handler by
// the CDB's first byte. INQUIRY, REQUEST SENSE and MODE SENSE are answered from local data; the
// others that need the drive go through CdServiceCall. That call leaves the host's result and
// error in the logical unit's extension, where CdCompleteFromHost and the handlers' own checks
// find them. A handler must therefore finish with one call's outcome before it makes the next. The
// disc size is kept in the same extension and shared between commands.
constexpr std::array<uint8_t, 36> INQUIRY_DATA = {
    0x05, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00,                                  //
    'T', 'A', 'R', 'V', 'O', 'L', ' ', ' ',                                          // vendor
    'H', 'O', 'S', 'T', 'E', 'D', ' ', 'C', 'D', 'R', 'O', 'M', ' ', ' ', ' ', ' ',  // product
    '0', '.', '0', '1'};                                                              // revision

constexpr uint32_t MAX_TRACK = 99;
constexpr uint8_t LEAD_OUT_TRACK = 0xAA;

// No bounds check: the caller must have at + 1 inside the span, and le32 needs at + 3.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) { return le16(b, at) | uint32_t(le16(b, at + 2)) << 16; }
void put_le16(std::vector<uint8_t>& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put_le32(std::vector<uint8_t>& b, uint32_t v) { put_le16(b, uint16_t(v)), put_le16(b, uint16_t(v >> 16)); }
// SCSI data is big-endian, while the host's messages are little-endian: 2048 becomes 00 00 08 00.
void put_be32(std::span<uint8_t> b, uint32_t v) {
    b[0] = uint8_t(v >> 24), b[1] = uint8_t(v >> 16), b[2] = uint8_t(v >> 8), b[3] = uint8_t(v);
}

// Pages that MODE SENSE accepts but answers with the four-byte header alone. Page 01h is not among
// them, as it returns real data.
bool header_only_page(uint8_t page) {
    return page == 0x02 || page == 0x03 || (page >= 0x07 && page <= 0x0B) || page == 0x0D || page == 0x0E ||
           page == 0x3F;
}

} // namespace

// There are 75 frames in a second and 4500 in a minute, so 00:02:00 is frame 150.
uint32_t CdMsfToFrames(uint8_t minutes, uint8_t seconds, uint8_t frames) {
    return uint32_t(minutes) * 4500 + uint32_t(seconds) * 75 + frames;
}

// Block 0 lies at 00:02:00, hence the 150. Earlier times wrap below zero, 00:00:00 giving
// 0xFFFFFF6A, and CdLbaToMsf wraps them back.
uint32_t CdMsfToLba(uint8_t minutes, uint8_t seconds, uint8_t frames) {
    return CdMsfToFrames(minutes, seconds, frames) - 150;
}

// The first byte is the reserved one of a SCSI address field. Frame 4650 gives 0, 1, 2, 0, that is
// 01:02:00.
std::array<uint8_t, 4> CdFramesToMsf(uint32_t frames) {
    return {0, uint8_t(frames / 4500), uint8_t(frames / 75 % 60), uint8_t(frames % 75)};
}

std::array<uint8_t, 4> CdLbaToMsf(uint32_t lba) { return CdFramesToMsf(lba + 150); }

// Writes the four-byte address of TOC and sub-channel data, either as 0, minute, second, frame or
// as a big-endian block number.
void CdStoreAddress(std::span<uint8_t, 4> out, uint32_t lba, bool msf) {
    if (msf) {
        auto m = CdLbaToMsf(lba);
        std::copy(m.begin(), m.end(), out.begin());
    } else {
        put_be32(out, lba);
    }
}

// CdModeSense6 relies on this layout: it takes header bytes 1 and 2 from here and page 01h from
// bytes 12 to 19. What the list does not name is zero.
void Torcd::CdInitModeData(uint32_t lu) {
    constexpr std::array<uint8_t, MODE_DATA_SIZE> initial = {
        0x00, 0x01, 0x00, 0x00,                          // header
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,  // block descriptor: 2048-byte blocks
        0x01, 0x06, 0x20, 0x02, 0x00, 0x00, 0x00, 0x00,  // page 01h, read error recovery
        0x02, 0x0E};                                     // page 02h, fourteen bytes 0
    auto md = LuExt(mem(), lu).mode_data();
    std::copy(initial.begin(), initial.end(), md.begin());
}

// Sends the service number, the operation, the drive and the operation's own fields as one
// little-endian message, and returns a copy of the reply. Bulk data, if any, goes to the address
// in. reply_length must be at least 3, because bytes 0 and 2 are read as result and error.
std::vector<uint8_t> Torcd::CdServiceCall(uint32_t devext, uint32_t lu, uint32_t srb, uint16_t op,
                                          std::span<const uint8_t> fields, uint16_t reply_length, uint32_t in,
                                          uint16_t in_length) {
    Srb s(mem(), srb);
    std::vector<uint8_t> command;
    put_le16(command, HOST_SERVICE_CD);
    put_le16(command, op);
    put_le16(command, CdDriveFromTarget(s.TargetId(), s.Lun()));
    command.insert(command.end(), fields.begin(), fields.end());
    uint32_t cmd = image_ + IMAGE_COMMAND, reply = image_ + IMAGE_REPLY;
    auto buffer = mem().phys(cmd, uint32_t(command.size()));
    std::copy(command.begin(), command.end(), buffer.begin());
    HostTransact(devext, HostBuildRequest(HOST_CHANNEL_SERVICE, 0, uint16_t(command.size()), cmd, 0, 0, reply_length,
                                          reply, in_length, in));
    // Every call uses the same reply area in the image, so the bytes are copied out before another
    // call can overwrite them.
    auto r = mem().phys(reply, reply_length);
    std::vector<uint8_t> answer(r.begin(), r.end());
    LuExt u(mem(), lu);
    u.set_host_result(answer[0]);
    u.set_host_error(answer[2]);
    return answer;
}

// How many bytes a handler may return: the smaller of the SRB's length and the limit, or 0 without
// a data buffer. CdWriteData then returns early and never maps a null address.
uint32_t Torcd::CdDataRoom(uint32_t srb, uint32_t limit) {
    Srb s(mem(), srb);
    return s.DataBuffer() ? std::min(s.DataTransferLength(), limit) : 0;
}

void Torcd::CdWriteData(uint32_t srb, std::span<const uint8_t> data, uint32_t room) {
    uint32_t n = std::min(uint32_t(data.size()), room);
    if (n == 0) return;
    auto out = mem().phys(Srb(mem(), srb).DataBuffer(), n);
    std::copy_n(data.begin(), n, out.begin());
}

void Torcd::CdExecuteCdb(uint32_t devext, uint32_t srb) {
    // The older build lacks start/stop, medium removal and sub-channel reads: their break leads to
    // the rejection below the switch. PLAY AUDIO still reaches its handler, which refuses it
    // there.
    bool older = build_ == Build::Older;
    switch (Srb(mem(), srb).cdb(0)) {
    case SCSIOP_TEST_UNIT_READY: return CdTestUnitReady(devext, srb);
    case SCSIOP_REQUEST_SENSE: return CdRequestSense(devext, srb);
    case SCSIOP_INQUIRY: return CdInquiry(devext, srb);
    case SCSIOP_MODE_SENSE: return CdModeSense6(devext, srb);
    case SCSIOP_READ_CAPACITY: return CdReadCapacity(devext, srb);
    case SCSIOP_READ: return CdRead10(devext, srb);
    case SCSIOP_READ_TOC: return CdReadToc(devext, srb);
    case SCSIOP_PLAY_AUDIO: return CdPlayAudio10(devext, srb);
    case SCSIOP_START_STOP_UNIT:
    case SCSIOP_MEDIUM_REMOVAL:
        if (older) break;
        return CdStartStopPrevent(devext, srb);
    case SCSIOP_READ_SUB_CHANNEL:
        if (older) break;
        return CdReadSubChannel(devext, srb);
    default: break;
    }
    CdRejectCommand(devext, srb);
}

void Torcd::CdTestUnitReady(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    auto reply = CdServiceCall(devext, lu, srb, CD_OP_STATUS, {}, 8);
    // Bytes 4 to 7 of a status reply hold the disc size, which CdReadToc later uses as the
    // lead-out address.
    LuExt(mem(), lu).set_disc_size(le32(reply, 4));
    CdCompleteFromHost(lu, srb, 0);
}

void Torcd::CdRequestSense(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    LuExt u(mem(), lu);
    auto sense = u.sense();
    std::array<uint8_t, SENSE_SIZE> copy;
    std::copy(sense.begin(), sense.end(), copy.begin());
    // Three limits apply: the sense size, the allocation length in CDB byte 4 and the SRB's
    // buffer.
    uint32_t n = CdDataRoom(srb, std::min<uint32_t>(SENSE_SIZE, Srb(mem(), srb).cdb(4)));
    CdWriteData(srb, copy, n);
    CdSucceed(lu, srb, n);
}

void Torcd::CdInquiry(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    // A caller asking for 5 bytes gets the first 5 of the 36, and the success reports 5.
    uint32_t n = CdDataRoom(srb, std::min<uint32_t>(INQUIRY_DATA.size(), Srb(mem(), srb).cdb(4)));
    CdWriteData(srb, INQUIRY_DATA, n);
    CdSucceed(lu, srb, n);
}

void Torcd::CdModeSense6(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    Srb s(mem(), srb);
    // The top two bits choose the kind of values and the low six the page: 0x41 is control 1, page
    // 01h.
    uint8_t control = s.cdb(2) >> 6, page = s.cdb(2) & 0x3F;
    auto md = LuExt(mem(), lu).mode_data();
    // The first byte counts the bytes after itself: 3 for the bare header, 0x0B once page 01h
    // makes the answer 12 bytes. The last byte is 0 because no block descriptor is returned.
    std::vector<uint8_t> answer = {0x03, md[1], md[2], 0x00};
    if (page == 0x01) {
        if (s.DataTransferLength() < 12) return CdFail(lu, srb, 4, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
        answer[0] = 0x0B;
        answer.insert(answer.end(), md.begin() + 12, md.begin() + 20);
        if (control == 1) md[14] = md[15] = 0;  // the changeable-values request clears the stored bytes
    } else if (!(page == 0 && control == 0) && !header_only_page(page)) {
        // Page 0 passes only with control 0; page 04h, for one, is in neither group and fails.
        return CdFail(lu, srb, 0, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
    }
    uint32_t n = CdDataRoom(srb, std::min<uint32_t>(uint32_t(answer.size()), s.cdb(4)));
    CdWriteData(srb, answer, n);
    CdSucceed(lu, srb, n);
}

void Torcd::CdStartStopPrevent(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    Srb s(mem(), srb);
    LuExt u(mem(), lu);
    // Success is set first, so the early returns below end the command well without asking the
    // host. When the host is asked, CdCompleteFromHost sets the final outcome.
    CdSucceed(lu, srb, 0);
    uint16_t action;
    if (s.cdb(0) == SCSIOP_START_STOP_UNIT) {
        if (u.flags() & LU_FLAG_REMOVAL_PREVENTED) return;
        // Bit 0 is start and bit 1 is load/eject, so 2 ejects and 3 loads.
        switch (s.cdb(4) & 0x03) {
        case 0x02: action = CD_MEDIUM_EJECT; break;
        case 0x03: action = CD_MEDIUM_LOAD; break;
        default: return;  // start and stop alone do nothing
        }
    } else {
        action = (s.cdb(4) & 0x01) ? CD_MEDIUM_PREVENT : CD_MEDIUM_ALLOW;
    }
    std::vector<uint8_t> fields;
    put_le16(fields, action);
    CdServiceCall(devext, lu, srb, CD_OP_MEDIUM, fields, 4);
    // The prevention flag changes only after the host has agreed, so a failed request leaves it as
    // it was. Eject and load do not touch it.
    if (!CdCompleteFromHost(lu, srb, 0)) return;
    if (action == CD_MEDIUM_ALLOW) u.set_flags(u.flags() & ~LU_FLAG_REMOVAL_PREVENTED);
    if (action == CD_MEDIUM_PREVENT) u.set_flags(u.flags() | LU_FLAG_REMOVAL_PREVENTED);
}

void Torcd::CdReadCapacity(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    auto reply = CdServiceCall(devext, lu, srb, CD_OP_STATUS, {}, 8);
    LuExt u(mem(), lu);
    u.set_disc_size(le32(reply, 4));
    uint32_t room = CdDataRoom(srb, 8);
    if (!CdCompleteFromHost(lu, srb, room)) return;
    std::array<uint8_t, 8> data{};
    // READ CAPACITY returns the last block's address, not the count: a disc of 1000 blocks gives
    // 999. The block length follows.
    put_be32(data, u.disc_size() - 1);
    put_be32(std::span(data).subspan(4), CD_BLOCK);
    CdWriteData(srb, data, room);
}

void Torcd::CdRead10(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    Srb s(mem(), srb);
    uint32_t lba = s.cdb32(2);
    uint32_t count = s.cdb16(7);
    uint32_t bytes = count * CD_BLOCK;
    // Checked before any host call, since the host writes straight into the SRB's buffer and must
    // not run past its end.
    if (bytes > s.DataTransferLength() || (bytes > 0 && s.DataBuffer() == 0))
        return CdFail(lu, srb, 0, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);
    uint16_t last_word = build_ == Build::Older ? 0 : 1;
    // Host reads of at most 7 blocks each, so that every block the CDB asks for is delivered.
    uint32_t done = 0;
    // Sixteen blocks go as 7, 7 and 2, at lba, lba + 7 and lba + 14. The test comes last so that a
    // count of 0 still makes one call, which gives CdCompleteFromHost a fresh result.
    do {
        uint16_t n = uint16_t(std::min<uint32_t>(count - done, CD_MAX_READ_BLOCKS));
        std::vector<uint8_t> fields;
        put_le16(fields, n);
        put_le32(fields, lba + done);
        put_le16(fields, last_word);
        CdServiceCall(devext, lu, srb, CD_OP_READ, fields, 4, s.DataBuffer() + done * CD_BLOCK,
                      uint16_t(n * CD_BLOCK));
        LuExt u(mem(), lu);
        // Stopping at once keeps this failure in the extension; another call would replace it.
        if (u.host_result() || u.host_error()) break;
        done += n;
    } while (done < count);
    // The older build reports the SRB's whole transfer length, the other the bytes the CDB asked
    // for.
    CdCompleteFromHost(lu, srb, build_ == Build::Older ? s.DataTransferLength() : bytes);
}

void Torcd::CdPlayAudio10(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    if (build_ == Build::Older) return CdFail(lu, srb, 0, SENSE_ILLEGAL_REQUEST);
    Srb s(mem(), srb);
    uint32_t lba = s.cdb32(2), count = s.cdb16(7);
    // Playing nothing succeeds without a host call. The two fields are cleared because they may
    // still hold an earlier command's failure.
    if (count == 0) {
        LuExt u(mem(), lu);
        u.set_host_result(0);
        u.set_host_error(0);
    } else {
        std::vector<uint8_t> fields;
        put_le16(fields, 0);  // reserved
        put_le32(fields, lba);
        put_le32(fields, count);
        CdServiceCall(devext, lu, srb, CD_OP_PLAY, fields, 4);
    }
    CdCompleteFromHost(lu, srb, 0);
}

bool Torcd::CdRefreshDiscSize(uint32_t devext, uint32_t lu, uint32_t srb) {
    auto reply = CdServiceCall(devext, lu, srb, CD_OP_STATUS, {}, 8);
    LuExt u(mem(), lu);
    u.set_disc_size(le32(reply, 4));
    return u.host_result() == 0 && u.host_error() == 0;
}

void Torcd::CdReadToc(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    Srb s(mem(), srb);
    LuExt u(mem(), lu);
    bool msf = s.cdb(1) & 0x02;
    uint8_t start_track = s.cdb(6);
    uint32_t allocation = s.cdb16(7);
    // Reads the extension on each use, so it always judges the latest service call.
    auto failed = [&] { return u.host_result() != 0 || u.host_error() != 0; };

    // The lead-out comes from the disc size; learn it when no status call has yet.
    if (u.disc_size() == 0 && !CdRefreshDiscSize(devext, lu, srb)) {
        CdCompleteFromHost(lu, srb, 0);
        return;
    }
    std::vector<uint8_t> fields;
    // Track 0 in the CDB means from the first track. This call also learns the disc's first and
    // last tracks, which size the answer.
    put_le16(fields, start_track ? start_track : CD_NO_TRACK);
    auto reply = CdServiceCall(devext, lu, srb, CD_OP_TOC_ENTRY, fields, 11);
    if (failed()) {
        CdCompleteFromHost(lu, srb, 0);
        return;
    }
    uint8_t first = reply[8], last = reply[9];
    // The host's track range is checked before it is used. With the next test it keeps last -
    // start from going negative and the table within 99 tracks.
    if (first < 1 || first > last || last > MAX_TRACK) return CdFail(lu, srb, 0, SENSE_HARDWARE_ERROR);
    if (start_track > last) return CdFail(lu, srb, s.DataTransferLength(), SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD);

    uint8_t start = start_track ? start_track : first;
    // The length leaves out its own two bytes: 2 for the track range, 8 for each track and 8 for
    // the lead-out. Tracks 1 to 3 give 34, so 36 bytes in all.
    uint32_t length = uint32_t(last - start) * 8 + 18;
    std::vector<uint8_t> data(length + 2, 0);
    data[0] = uint8_t(length >> 8), data[1] = uint8_t(length);
    data[2] = first, data[3] = last;
    uint8_t control = 0;
    for (unsigned t = start; t <= last; ++t) {
        fields.clear();
        put_le16(fields, uint16_t(t));
        reply = CdServiceCall(devext, lu, srb, CD_OP_TOC_ENTRY, fields, 11);
        if (failed()) {
            CdCompleteFromHost(lu, srb, 0);
            return;
        }
        // Kept after the loop, because the lead-out entry repeats the last track's control bits.
        control = reply[10];
        uint8_t* d = &data[4 + (t - start) * 8];
        // The high nibble is 1 and the low nibble takes the host's upper four bits: 0x40 becomes
        // 0x14.
        d[1] = uint8_t(0x10 + (control >> 4));
        d[2] = uint8_t(t);
        CdStoreAddress(std::span<uint8_t, 4>(d + 4, 4), le32(reply, 4), msf);
    }
    // The slot after the last track: for tracks 1 to 3 it is bytes 28 to 35, the end of the table.
    uint8_t* lead_out = &data[4 + (last - start + 1) * 8];
    lead_out[1] = uint8_t(0x10 + (control >> 4));
    lead_out[2] = LEAD_OUT_TRACK;
    CdStoreAddress(std::span<uint8_t, 4>(lead_out + 4, 4), u.disc_size(), msf);

    // A short allocation cuts the data, but the length field still gives the full size, so the
    // caller can ask again with enough room.
    uint32_t room = CdDataRoom(srb, std::min(uint32_t(data.size()), allocation));
    if (CdCompleteFromHost(lu, srb, room)) CdWriteData(srb, data, room);
}

void Torcd::CdReadSubChannel(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    Srb s(mem(), srb);
    auto reply = CdServiceCall(devext, lu, srb, CD_OP_SUBCHANNEL, {}, 14);
    // Without the SubQ bit the caller wants no channel data, so only the host's status is
    // returned.
    if (!(s.cdb(2) & 0x40)) {
        CdCompleteFromHost(lu, srb, 0);
        return;
    }
    bool msf = s.cdb(1) & 0x02;
    uint8_t format = s.cdb(3);
    uint8_t data_length = format == 0 ? 0x2C : format == 1 ? 0x0C : (format == 2 || format == 3) ? 0x14 : 0x00;
    // At least 16 bytes, because the position block fills bytes 8 to 15 even for a format whose
    // data length is 0. Format 0 has 44 + 4 = 48 bytes.
    std::vector<uint8_t> data(std::max<size_t>(16, data_length + 4u), 0);
    data[1] = LuExt(mem(), lu).audio_status();
    data[3] = data_length;
    data[4] = format;
    data[5] = reply[4];
    data[6] = reply[5];
    data[7] = reply[6];
    // Absolute position first, then the position within the track; the latter counts from the track's start.
    CdStoreAddress(std::span<uint8_t, 4>(&data[8], 4), CdMsfToLba(reply[10], reply[11], reply[12]), msf);
    // As a block count, 00:02:00 into the track is simply 150. For MSF the 150 is taken off here
    // because CdStoreAddress adds it again, so the time comes out unchanged.
    uint32_t relative = msf ? CdMsfToLba(reply[7], reply[8], reply[9]) : CdMsfToFrames(reply[7], reply[8], reply[9]);
    CdStoreAddress(std::span<uint8_t, 4>(&data[12], 4), relative, msf);

    // The position block is written whatever the format; the length reported is the format's.
    uint32_t room = CdDataRoom(srb, s.cdb16(7));
    if (CdCompleteFromHost(lu, srb, std::min(data_length + 4u, room))) CdWriteData(srb, data, room);
}

// Ends an unsupported command without asking the host: the SRB is marked invalid, with a check
// condition and an illegal-request sense to explain it.
void Torcd::CdRejectCommand(uint32_t devext, uint32_t srb) {
    uint32_t lu = DevExt(mem(), devext).current_lu();
    Srb s(mem(), srb);
    s.set_SrbStatus(SRB_STATUS_INVALID_REQUEST);
    s.set_ScsiStatus(SCSISTAT_CHECK_CONDITION);
    CdSetSense(lu, SENSE_ILLEGAL_REQUEST);
}

} // namespace cdrom
