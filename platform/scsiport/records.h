/*
 * Fixes the byte layout and numeric values with which the port driver and a miniport talk through
 * simulated memory. The miniport describes itself in the initialization data, the port driver
 * answers with a configuration record and its access ranges, and requests then travel as SRBs. The
 * records are copied whole to and from memory, so field order and width are part of the interface.
 */
#pragma once
// The records and constants that the Windows 95 SCSI port driver shares with a miniport, as 32-bit packed
// structures that live in the simulated memory at flat linear addresses. Pointers are 32-bit linear addresses.
#include <cstdint>

namespace scsiport {

// Return values of HwFindAdapter.
constexpr uint32_t SP_RETURN_NOT_FOUND = 0;
// Any other result of HwFindAdapter makes ScsiPortInitialize fail.
constexpr uint32_t SP_RETURN_FOUND = 1;

// NT status values returned by ScsiPortInitialize.
constexpr uint32_t STATUS_SUCCESS = 0;
// Returned when HwInitializationDataSize differs from the 76 bytes of the record below.
constexpr uint32_t STATUS_REVISION_MISMATCH = 0xC0000059;
// Covers both a HwFindAdapter that found nothing and a HwInitialize that returned zero.
constexpr uint32_t STATUS_NO_SUCH_DEVICE = 0xC000000E;

enum INTERFACE_TYPE : uint32_t { Isa = 1 };

enum SCSI_NOTIFICATION_TYPE : uint32_t { RequestComplete = 0, NextRequest = 1, NextLuRequest = 2 };

// SRB functions.
constexpr uint8_t SRB_FUNCTION_EXECUTE_SCSI = 0x00;
// These three go out through CdromClass::execute_function, with no CDB or data buffer.
constexpr uint8_t SRB_FUNCTION_ABORT_COMMAND = 0x10;
constexpr uint8_t SRB_FUNCTION_RESET_DEVICE = 0x11;
constexpr uint8_t SRB_FUNCTION_RESET_BUS = 0x12;

// SRB status values.
constexpr uint8_t SRB_STATUS_PENDING = 0x00;
// Submitting stores the pending value 0 first, so the miniport has to write its own status before
// it reports completion.
constexpr uint8_t SRB_STATUS_SUCCESS = 0x01;
constexpr uint8_t SRB_STATUS_ABORT_FAILED = 0x03;
constexpr uint8_t SRB_STATUS_ERROR = 0x04;
constexpr uint8_t SRB_STATUS_INVALID_REQUEST = 0x06;
constexpr uint8_t SRB_STATUS_NO_DEVICE = 0x08;
constexpr uint8_t SRB_STATUS_BUS_RESET = 0x0E;
constexpr uint8_t SRB_STATUS_INVALID_TARGET_ID = 0x21;

// SCSI status bytes.
constexpr uint8_t SCSISTAT_GOOD = 0x00;
constexpr uint8_t SCSISTAT_CHECK_CONDITION = 0x02;

// SRB flags.
constexpr uint32_t SRB_FLAGS_DATA_IN = 0x40;

#pragma pack(push, 1)

// The Hw* fields hold CodeTable addresses, not host pointers; calling one that was never added
// there faults.
struct HW_INITIALIZATION_DATA {
    uint32_t HwInitializationDataSize;
    uint32_t AdapterInterfaceType;
    uint32_t HwInitialize;  // BOOLEAN (DeviceExtension)
    uint32_t HwStartIo;     // BOOLEAN (DeviceExtension, Srb)
    uint32_t HwInterrupt;
    uint32_t HwFindAdapter;  // ULONG (DeviceExtension, Context, BusInformation, ArgumentString, ConfigInfo, Again)
    uint32_t HwResetBus;     // BOOLEAN (DeviceExtension, PathId)
    uint32_t HwDmaStarted;
    uint32_t HwAdapterState;
    uint32_t DeviceExtensionSize;
    uint32_t SpecificLuExtensionSize;
    uint32_t SrbExtensionSize;
    uint32_t NumberOfAccessRanges;
    uint32_t Reserved;
    uint8_t MapBuffers;
    uint8_t NeedPhysicalAddresses;
    uint8_t TaggedQueuing;
    uint8_t AutoRequestSense;
    uint8_t MultipleRequestPerLu;
    uint8_t ReceiveEvent;
    uint16_t VendorIdLength;
    uint32_t VendorId;
    uint16_t ReservedUshort;
    uint16_t DeviceIdLength;
    uint32_t DeviceId;
};
// Packing turns off padding, so the size check catches a field that is missing or has the wrong
// width: 14 dwords, 6 flag bytes and 14 bytes of ID fields make 76.
static_assert(sizeof(HW_INITIALIZATION_DATA) == 76);

struct ACCESS_RANGE {
    uint64_t RangeStart;  // SCSI_PHYSICAL_ADDRESS
    uint32_t RangeLength;
    uint8_t RangeInMemory;
    // Explicit padding keeps the array stride at 16 bytes under packing; access_range(i) relies on
    // it.
    uint8_t Pad[3];
};
static_assert(sizeof(ACCESS_RANGE) == 16);

struct PORT_CONFIGURATION_INFORMATION {
    uint32_t Length;
    uint32_t SystemIoBusNumber;
    uint32_t AdapterInterfaceType;
    uint32_t BusInterruptLevel;
    uint32_t BusInterruptVector;
    uint32_t InterruptMode;
    // Starts as 0xFFFFFFFF. CdromClass::read_blocks sizes its transfers by what stands here after
    // the miniport has run.
    uint32_t MaximumTransferLength;
    uint32_t NumberOfPhysicalBreaks;
    uint32_t DmaChannel;
    uint32_t DmaPort;
    uint32_t DmaWidth;
    uint32_t DmaSpeed;
    uint32_t AlignmentMask;
    uint32_t NumberOfAccessRanges;
    uint32_t AccessRanges;  // pointer to ACCESS_RANGE[NumberOfAccessRanges of the init data]
    uint32_t Reserved;
    uint8_t NumberOfBuses;
    uint8_t InitiatorBusId[8];
    uint8_t ScatterGather;
    uint8_t Master;
    uint8_t CachesData;
    uint8_t AdapterScansDown;
    uint8_t AtdiskPrimaryClaimed;
    uint8_t AtdiskSecondaryClaimed;
    uint8_t Dma32BitAddresses;
    uint8_t DemandMode;
    uint8_t MapBuffers;
    uint8_t NeedPhysicalAddresses;
    uint8_t TaggedQueuing;
    uint8_t AutoRequestSense;
    uint8_t MultipleRequestPerLu;
    uint8_t ReceiveEvent;
    uint8_t RealModeInitialized;
    uint8_t BufferAccessScsiPortControlled;
    // Preset to ScsiPort::MAX_TARGETS, which is 8.
    uint8_t MaximumNumberOfTargets;
    uint8_t ReservedUchars[2];
};
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 92);

struct SCSI_REQUEST_BLOCK {
    uint16_t Length;
    uint8_t Function;
    // At offset 3. The port driver writes this byte alone, so the rest of the SRB stays as the
    // issuer left it.
    uint8_t SrbStatus;
    uint8_t ScsiStatus;
    uint8_t PathId;
    uint8_t TargetId;
    uint8_t Lun;
    uint8_t QueueTag;
    uint8_t QueueAction;
    uint8_t CdbLength;
    uint8_t SenseInfoBufferLength;
    uint32_t SrbFlags;
    // Holds the buffer length on submission and is read again at completion as the count
    // transferred.
    uint32_t DataTransferLength;
    uint32_t TimeOutValue;
    uint32_t DataBuffer;  // linear address (MapBuffers)
    uint32_t SenseInfoBuffer;
    uint32_t NextSrb;
    uint32_t OriginalRequest;
    uint32_t SrbExtension;
    uint32_t QueueSortKey;
    uint8_t Cdb[16];
};
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 64);

#pragma pack(pop)

} // namespace scsiport
