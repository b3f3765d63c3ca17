#pragma once
// TORCD: the SCSI miniport that presents the host's CD-ROM drive as a SCSI CD-ROM device. Every request is
// carried out inside start-I/O by transactions on the host channel link.
#include "cdrom/extensions.h"
#include "platform/scsiport/scsiport.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace cdrom {

enum class Build { Current, Older };

// The host channel link.
constexpr uint32_t HOST_DEFAULT_BASE = 0x300;
constexpr uint32_t HOST_PORT_COUNT = 7;
constexpr uint32_t HOST_PORT_STATUS = 0, HOST_PORT_DATA0 = 4, HOST_PORT_DATA1 = 6;
constexpr uint8_t HOST_STATUS_READY = 0x20;
constexpr uint8_t HOST_CHANNEL_INFO = 0, HOST_CHANNEL_SERVICE = 1;
constexpr uint8_t HOST_TXN_SEND = 0x00, HOST_TXN_RECEIVE = 0x10, HOST_TXN_SEND_WINDOW = 0x20,
                  HOST_TXN_RECEIVE_WINDOW = 0x30, HOST_TXN_EXECUTE = 0x40, HOST_TXN_END = 0x60;
constexpr uint32_t HOST_NO_WINDOW = 0xFFFFFFFF;
constexpr uint32_t HOST_WINDOW_SIZE = 0x4000;
constexpr uint32_t HOST_SIGNATURE = 0xEE524F54;  // "TOR" and EEh, read as a little-endian dword
// Status reads a wait makes before it gives the host up: far more than any live host needs.
constexpr uint32_t HOST_READY_POLL_LIMIT = 1000000;
// The result a transaction reports when the host stopped answering (HARDWARE ERROR).
constexpr uint16_t HOST_LINK_FAILED_RESULT = 2;

// The CD service on channel 1.
constexpr uint16_t HOST_SERVICE_CD = 3;
constexpr uint16_t CD_OP_INIT = 0, CD_OP_READ = 1, CD_OP_PLAY = 3, CD_OP_STATUS = 5, CD_OP_TOC_ENTRY = 6,
                   CD_OP_SUBCHANNEL = 7, CD_OP_MEDIUM = 8;
constexpr uint16_t CD_MEDIUM_ALLOW = 4, CD_MEDIUM_PREVENT = 5, CD_MEDIUM_EJECT = 6, CD_MEDIUM_LOAD = 7;
constexpr uint16_t CD_NO_TRACK = 0xFFFF;
constexpr uint32_t CD_BLOCK = 2048;
constexpr uint16_t CD_MAX_READ_BLOCKS = 7;  // 7 blocks behind the 4-byte reply fill a window

// Sense keys and additional sense codes.
constexpr uint8_t SENSE_NOT_READY = 2, SENSE_MEDIUM_ERROR = 3, SENSE_HARDWARE_ERROR = 4,
                  SENSE_ILLEGAL_REQUEST = 5, SENSE_UNIT_ATTENTION = 6;
constexpr uint8_t ASC_NOT_READY = 0x04, ASC_UNRECOVERED_READ = 0x11, ASC_NO_ADDRESS_MARK = 0x12,
                  ASC_INVALID_FIELD = 0x24;

// SCSI operation codes.
constexpr uint8_t SCSIOP_TEST_UNIT_READY = 0x00, SCSIOP_REQUEST_SENSE = 0x03, SCSIOP_INQUIRY = 0x12,
                  SCSIOP_MODE_SENSE = 0x1A, SCSIOP_START_STOP_UNIT = 0x1B, SCSIOP_MEDIUM_REMOVAL = 0x1E,
                  SCSIOP_READ_CAPACITY = 0x25, SCSIOP_READ = 0x28, SCSIOP_READ_SUB_CHANNEL = 0x42,
                  SCSIOP_READ_TOC = 0x43, SCSIOP_PLAY_AUDIO = 0x45;

// The description of one transaction.
struct HostRequest {
    uint8_t channel;
    uint8_t modifier;
    uint16_t command_length;
    uint32_t command;
    uint16_t out_length;
    uint32_t out;
    uint16_t reply_length;
    uint32_t reply;
    uint16_t in_length;
    uint32_t in;
};

#pragma pack(push, 1)
struct HostProbeReply {
    uint32_t signature;
    uint32_t unused;
    uint32_t window0;
    uint32_t window1;
};
#pragma pack(pop)
static_assert(sizeof(HostProbeReply) == 16);

class Torcd {
public:
    // The driver image: its registration record and the buffers its transactions use.
    static constexpr uint32_t IMAGE_SIZE = 0x100;
    static constexpr uint32_t IMAGE_INIT_DATA = 0x00, IMAGE_COMMAND = 0x50, IMAGE_REPLY = 0x70;

    // `image` is the linear address the driver image was loaded at (IMAGE_SIZE bytes).
    Torcd(scsiport::ScsiPort& port, uint32_t image, Build build = Build::Current);

    uint32_t DriverEntry(uint32_t DriverObject, uint32_t RegistryPath);

    // Adapter set-up.
    uint32_t CdFindAdapter(uint32_t devext, uint32_t context, uint32_t bus_information, uint32_t argument_string,
                           uint32_t config, uint32_t again);
    bool CdProbeHost(uint32_t devext, HostProbeReply& reply);
    uint8_t CdInitialize(uint32_t devext);

    // The transaction layer.
    static HostRequest HostBuildRequest(uint8_t channel, uint8_t modifier, uint16_t command_length, uint32_t command,
                                        uint16_t out_length, uint32_t out, uint16_t reply_length, uint32_t reply,
                                        uint16_t in_length, uint32_t in);
    void HostTransact(uint32_t devext, HostRequest request);
    bool HostExecute(uint32_t devext, uint8_t channel, uint8_t modifier);
    uint8_t HostReadStatus(uint32_t devext);

    // The SRB level.
    uint8_t CdStartIo(uint32_t devext, uint32_t srb);
    uint8_t CdResetBus(uint32_t devext, uint32_t path_id);
    void CdExecuteSrb(uint32_t devext, uint32_t lu, uint32_t srb);
    void CdAbortCommand(uint32_t srb);
    uint16_t CdDriveFromTarget(uint8_t target_id, uint8_t lun) const;
    bool CdCompleteFromHost(uint32_t lu, uint32_t srb, uint32_t length);
    void CdResetSense(uint32_t lu);

    // The SCSI commands.
    void CdExecuteCdb(uint32_t devext, uint32_t srb);
    void CdInitModeData(uint32_t lu);

    Build build() const { return build_; }
    uint32_t image() const { return image_; }

private:
    x86::Memory& mem() { return port_.memory(); }
    bool HostWaitReady(uint32_t devext);
    void HostLinkFailed(uint32_t devext, const HostRequest& r);
    void HostFailReply(const HostRequest& r);
    void HostSend(uint32_t devext, uint8_t channel, uint32_t from, uint16_t length, uint32_t window_offset);
    void HostReceive(uint32_t devext, uint8_t channel, uint32_t to, uint16_t length, uint32_t window_offset);

    // One CD service call: header, the operation's fields, reply into `reply`, in-data to `in`. Stores the
    // low bytes of the result and error words in the unit.
    std::vector<uint8_t> CdServiceCall(uint32_t devext, uint32_t lu, uint32_t srb, uint16_t op,
                                       std::span<const uint8_t> fields, uint16_t reply_length, uint32_t in = 0,
                                       uint16_t in_length = 0);
    void CdSetSense(uint32_t lu, uint8_t key, int asc = -1);
    void CdFail(uint32_t lu, uint32_t srb, uint32_t length, uint8_t key, int asc = -1);
    void CdSucceed(uint32_t lu, uint32_t srb, uint32_t length);
    // The bytes a handler may write to the SRB's buffer: its length, bounded by `limit`.
    uint32_t CdDataRoom(uint32_t srb, uint32_t limit);
    // Writes at most `room` bytes of reply data to the SRB's buffer.
    void CdWriteData(uint32_t srb, std::span<const uint8_t> data, uint32_t room);

    void CdTestUnitReady(uint32_t devext, uint32_t srb);
    void CdRequestSense(uint32_t devext, uint32_t srb);
    void CdInquiry(uint32_t devext, uint32_t srb);
    void CdModeSense6(uint32_t devext, uint32_t srb);
    void CdStartStopPrevent(uint32_t devext, uint32_t srb);
    void CdReadCapacity(uint32_t devext, uint32_t srb);
    void CdRead10(uint32_t devext, uint32_t srb);
    void CdReadSubChannel(uint32_t devext, uint32_t srb);
    void CdReadToc(uint32_t devext, uint32_t srb);
    void CdPlayAudio10(uint32_t devext, uint32_t srb);
    void CdRejectCommand(uint32_t devext, uint32_t srb);
    bool CdRefreshDiscSize(uint32_t devext, uint32_t lu, uint32_t srb);

    scsiport::ScsiPort& port_;
    uint32_t image_;
    Build build_;
};

// Addresses: host positions are minutes, seconds, frames; LBAs are 150 frames behind the frame count.
uint32_t CdMsfToFrames(uint8_t minutes, uint8_t seconds, uint8_t frames);
uint32_t CdMsfToLba(uint8_t minutes, uint8_t seconds, uint8_t frames);
std::array<uint8_t, 4> CdFramesToMsf(uint32_t frames);
std::array<uint8_t, 4> CdLbaToMsf(uint32_t lba);
// The 4-byte address field of returned data: big-endian LBA, or MSF form when `msf` is set.
void CdStoreAddress(std::span<uint8_t, 4> out, uint32_t lba, bool msf);

} // namespace cdrom
