// The SRB level: start-I/O, bus reset, the target check and the completion from the host's reply.
#include "cdrom/torcd.h"

#include <algorithm>

namespace cdrom {

using namespace scsiport;

namespace {
constexpr uint8_t INITIATOR_ID = 7;
}

uint8_t Torcd::CdStartIo(uint32_t devext, uint32_t srb) {
    DevExt d(mem(), devext);
    Srb s(mem(), srb);
    d.set_path_id(s.PathId());
    uint32_t lu = port_.ScsiPortGetLogicalUnit(devext, s.PathId(), s.TargetId(), s.Lun());
    if (lu) {
        LuExt u(mem(), lu);
        // Runs on the unit's first request of whatever function, and is skipped when the port
        // driver has no extension for the address.
        if (!u.initialised()) {
            CdInitModeData(lu);
            CdResetSense(lu);  // so that a failure before the first success still reports fixed-format sense
            u.set_flags(0);
            u.set_audio_status(AUDIO_STATUS);
            u.set_initialised(1);
        }
    }
    // A provisional value; the abort and default cases overwrite it before they notify completion.
    s.set_SrbStatus(SRB_STATUS_PENDING);
    switch (s.Function()) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        if (lu) LuExt(mem(), lu).set_current_srb(srb);
        CdExecuteSrb(devext, lu, srb);
        break;
    // Requests are carried out within start-I/O, so none is left running to abort, and the abort
    // is reported as failed.
    case SRB_FUNCTION_ABORT_COMMAND:
        CdAbortCommand(srb);
        port_.ScsiPortNotification(RequestComplete, devext, srb);
        port_.ScsiPortNotification(NextRequest, devext);
        break;
    case SRB_FUNCTION_RESET_BUS:
        // The reset completes every active request of the path, this one included; it is not touched after.
        CdResetBus(devext, s.PathId());
        break;
    default:
        s.set_SrbStatus(SRB_STATUS_INVALID_REQUEST);
        port_.ScsiPortNotification(RequestComplete, devext, srb);
        port_.ScsiPortNotification(NextRequest, devext);
        break;
    }
    return 1;
}

// Serves both the port driver's reset callback and the reset SRB. The 0xFF target and LUN match
// every unit on the path, and nothing is sent to the host.
uint8_t Torcd::CdResetBus(uint32_t devext, uint32_t path_id) {
    port_.ScsiPortCompleteRequest(devext, uint8_t(path_id), 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    port_.ScsiPortNotification(NextRequest, devext);
    return 1;
}

void Torcd::CdAbortCommand(uint32_t srb) { Srb(mem(), srb).set_SrbStatus(SRB_STATUS_ABORT_FAILED); }

uint16_t Torcd::CdDriveFromTarget(uint8_t target_id, uint8_t lun) const {
    return build_ == Build::Older ? uint16_t(target_id + lun) : target_id;
}

void Torcd::CdExecuteSrb(uint32_t devext, uint32_t lu, uint32_t srb) {
    DevExt d(mem(), devext);
    Srb s(mem(), srb);
    uint8_t target = s.TargetId(), lun = s.Lun();
    // In the current build a drive count of 2 admits targets 0 and 1, at LUN 0 only.
    bool present = build_ == Build::Older ? unsigned(target) * 8 + lun < d.drive_count()
                                          : target < d.drive_count() && lun == 0;
    if (!present || lu == 0) {
        // Target 7 is the adapter's own ID, so it gets a distinct status when no drive answers
        // there.
        s.set_SrbStatus(target == INITIATOR_ID ? SRB_STATUS_INVALID_TARGET_ID : SRB_STATUS_NO_DEVICE);
        s.set_DataTransferLength(0);
    } else {
        d.set_current_lu(lu);
        CdExecuteCdb(devext, srb);
    }
    // Both branches complete here, once, and completion comes before the request for more work. A
    // command handler that also notified would complete the SRB twice.
    port_.ScsiPortNotification(RequestComplete, devext, srb);
    port_.ScsiPortNotification(NextRequest, devext);
}

void Torcd::CdResetSense(uint32_t lu) {
    auto sense = LuExt(mem(), lu).sense();
    std::fill(sense.begin(), sense.end(), uint8_t(0));
    sense[0] = 0xF0;  // valid, current error, fixed format
    // Eight header bytes plus these 10 make the 18 of SENSE_SIZE.
    sense[7] = 10;    // additional length
}

// Edits the existing sense data instead of rebuilding it: a negative asc leaves byte 12 as an
// earlier call set it.
void Torcd::CdSetSense(uint32_t lu, uint8_t key, int asc) {
    auto sense = LuExt(mem(), lu).sense();
    sense[2] = key & 0x0F;
    if (asc >= 0) sense[12] = uint8_t(asc);
}

// Turns the stored host result and error into SRB status and sense, and returns true only on
// success. The length is used only then; a failure reports zero bytes transferred.
bool Torcd::CdCompleteFromHost(uint32_t lu, uint32_t srb, uint32_t length) {
    LuExt u(mem(), lu);
    Srb s(mem(), srb);
    uint8_t op = s.cdb(0);
    bool needs_disc = op == SCSIOP_TEST_UNIT_READY || op == SCSIOP_READ_CAPACITY;
    uint8_t result = u.host_result(), error = u.host_error();
    // TEST UNIT READY and READ CAPACITY fail without a disc size even when the host reported
    // success; other commands do not.
    if (result == 0 && error == 0 && !(needs_disc && u.disc_size() == 0)) {
        CdSucceed(lu, srb, length);
        return true;
    }
    s.set_ScsiStatus(SCSISTAT_CHECK_CONDITION);
    s.set_SrbStatus(SRB_STATUS_ERROR);
    s.set_DataTransferLength(0);
    // Each step overrides the sense key of the one before.
    if (u.disc_size() == 0) CdSetSense(lu, SENSE_NOT_READY, ASC_NOT_READY);
    switch (result) {
    // This is also the result HostFailReply writes, so a dead link surfaces as a hardware error.
    case 2: CdSetSense(lu, SENSE_HARDWARE_ERROR); break;
    case 3: CdSetSense(lu, SENSE_ILLEGAL_REQUEST); break;
    case 4: CdSetSense(lu, SENSE_UNIT_ATTENTION); break;
    case 5: CdSetSense(lu, SENSE_NOT_READY); break;
    case 6: CdSetSense(lu, SENSE_MEDIUM_ERROR); break;
    case 7: CdSetSense(lu, SENSE_HARDWARE_ERROR); break;
    default: break;
    }
    // The error byte has the last word on the key. Result 6 with error 1 first sets key 3, then
    // ends as key 2 with code 0x11.
    if (error == 1) CdSetSense(lu, SENSE_NOT_READY, ASC_UNRECOVERED_READ);
    else if (error == 2) CdSetSense(lu, SENSE_NOT_READY, ASC_NO_ADDRESS_MARK);
    else if (error != 0) CdSetSense(lu, SENSE_NOT_READY);
    return false;
}

void Torcd::CdSucceed(uint32_t lu, uint32_t srb, uint32_t length) {
    Srb s(mem(), srb);
    s.set_ScsiStatus(SCSISTAT_GOOD);
    s.set_SrbStatus(SRB_STATUS_SUCCESS);
    s.set_DataTransferLength(length);
    // Clears what an earlier failure left, so a later sense request does not report it again.
    CdResetSense(lu);
}

// Fails a request without consulting the stored host result. Unlike CdCompleteFromHost, it reports
// the transfer length the caller passes.
void Torcd::CdFail(uint32_t lu, uint32_t srb, uint32_t length, uint8_t key, int asc) {
    Srb s(mem(), srb);
    s.set_ScsiStatus(SCSISTAT_CHECK_CONDITION);
    s.set_SrbStatus(SRB_STATUS_ERROR);
    s.set_DataTransferLength(length);
    CdSetSense(lu, key, asc);
}

} // namespace cdrom
