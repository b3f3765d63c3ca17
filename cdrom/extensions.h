/*
 * Gives typed, in-place access to three packed records in simulated x86 memory: per-adapter state,
 * per-unit state and the SCSI request. The wrappers use the structs just for field offsets; each
 * accessor turns an offset into a read or write at the record's base address. A wrapper object
 * holds a memory reference and that address but no field values, so several wrappers made for one
 * record see each other's writes at once. State therefore lasts between driver calls in the
 * simulated memory, not in C++ objects.
 */
#pragma once
// The records the miniport keeps in memory the port driver gives it (device extension, logical-unit
// extension) and the SRB it works on, with field access straight to the simulated memory.
#include "platform/scsiport/records.h"
#include "platform/x86/memory.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace cdrom {

// DriverEntry requests these extension sizes at registration. The packed fields take 21 bytes of
// the device extension and 70 of the unit extension, and the assertions below stop either from
// outgrowing its allocation.
constexpr uint32_t DEVICE_EXTENSION_SIZE = 29;
constexpr uint32_t LU_EXTENSION_SIZE = 100;
constexpr uint32_t LU_EXTENSION_SIZE_OLDER = 98;
constexpr uint32_t SENSE_SIZE = 18;
constexpr uint32_t MODE_DATA_SIZE = 36;
constexpr uint8_t LU_FLAG_REMOVAL_PREVENTED = 0x01;
constexpr uint8_t AUDIO_STATUS = 0x15;

#pragma pack(push, 1)
struct DeviceExtension {
    uint32_t io_base;
    // The two window addresses mean something only while window_mode is 1; CdFindAdapter leaves
    // them unwritten when it falls back to the data ports.
    uint32_t window0;
    uint32_t window1;
    uint8_t window_mode;
    uint8_t last_status;
    // CdExecuteSrb stores the unit here before CdExecuteCdb, which receives no unit address as an
    // argument.
    uint32_t current_lu;
    uint8_t path_id;
    uint8_t drive_count;
    uint8_t link_failed;  // the host stopped answering; no further link traffic
};
static_assert(sizeof(DeviceExtension) <= DEVICE_EXTENSION_SIZE);

struct LuExtension {
    // Must read zero before first use: CdStartIo sets the unit up when it finds zero here, then
    // writes 1.
    uint32_t initialised;
    uint8_t host_result;
    uint8_t host_error;
    uint8_t sense[SENSE_SIZE];
    uint8_t mode_data[MODE_DATA_SIZE];
    uint32_t disc_size;
    uint32_t current_srb;
    uint8_t flags;
    uint8_t audio_status;
};
// One layout serves both builds, so it is checked against the smaller allocation.
static_assert(sizeof(LuExtension) <= LU_EXTENSION_SIZE_OLDER);
#pragma pack(pop)

// A packed record at a linear address; fields are read and written in place.
template <class Rec> class RecordAt {
public:
    RecordAt(x86::Memory& m, uint32_t at) : m_(m), at_(at) {}
    uint32_t address() const { return at_; }

protected:
    uint8_t u8(size_t off) const { return m_.read8_phys(at_ + uint32_t(off)); }
    uint16_t u16(size_t off) const { return m_.read16_phys(at_ + uint32_t(off)); }
    uint32_t u32(size_t off) const { return m_.read32_phys(at_ + uint32_t(off)); }
    void put8(size_t off, uint8_t v) { m_.write8_phys(at_ + uint32_t(off), v); }
    void put32(size_t off, uint32_t v) { m_.write32_phys(at_ + uint32_t(off), v); }
    // The span aliases simulated memory, so writing through it changes the record itself.
    std::span<uint8_t> bytes(size_t off, uint32_t n) { return m_.phys(at_ + uint32_t(off), n); }

    x86::Memory& m_;
    uint32_t at_;
};

// The accessor width comes from the macro chosen, not from the field's type, so a 32-bit field
// declared with the 8-bit macro would compile and lose its upper bytes.
#define CDROM_FIELD8(Rec, name)                                                                     \
    uint8_t name() const { return u8(offsetof(Rec, name)); }                                        \
    void set_##name(uint8_t v) { put8(offsetof(Rec, name), v); }
#define CDROM_FIELD32(Rec, name)                                                                    \
    uint32_t name() const { return u32(offsetof(Rec, name)); }                                      \
    void set_##name(uint32_t v) { put32(offsetof(Rec, name), v); }

class DevExt : public RecordAt<DeviceExtension> {
public:
    using RecordAt::RecordAt;
    CDROM_FIELD32(DeviceExtension, io_base)
    CDROM_FIELD32(DeviceExtension, window0)
    CDROM_FIELD32(DeviceExtension, window1)
    CDROM_FIELD8(DeviceExtension, window_mode)
    CDROM_FIELD8(DeviceExtension, last_status)
    CDROM_FIELD32(DeviceExtension, current_lu)
    CDROM_FIELD8(DeviceExtension, path_id)
    CDROM_FIELD8(DeviceExtension, drive_count)
    CDROM_FIELD8(DeviceExtension, link_failed)
    uint32_t window(unsigned channel) const { return channel == 0 ? window0() : window1(); }
};

class LuExt : public RecordAt<LuExtension> {
public:
    using RecordAt::RecordAt;
    CDROM_FIELD32(LuExtension, initialised)
    CDROM_FIELD8(LuExtension, host_result)
    CDROM_FIELD8(LuExtension, host_error)
    CDROM_FIELD32(LuExtension, disc_size)
    CDROM_FIELD32(LuExtension, current_srb)
    CDROM_FIELD8(LuExtension, flags)
    CDROM_FIELD8(LuExtension, audio_status)
    std::span<uint8_t> sense() { return bytes(offsetof(LuExtension, sense), SENSE_SIZE); }
    std::span<uint8_t> mode_data() { return bytes(offsetof(LuExtension, mode_data), MODE_DATA_SIZE); }
};

using scsiport::SCSI_REQUEST_BLOCK;
class Srb : public RecordAt<SCSI_REQUEST_BLOCK> {
public:
    using RecordAt::RecordAt;
    CDROM_FIELD8(SCSI_REQUEST_BLOCK, Function)
    CDROM_FIELD8(SCSI_REQUEST_BLOCK, SrbStatus)
    CDROM_FIELD8(SCSI_REQUEST_BLOCK, ScsiStatus)
    CDROM_FIELD8(SCSI_REQUEST_BLOCK, PathId)
    CDROM_FIELD8(SCSI_REQUEST_BLOCK, TargetId)
    CDROM_FIELD8(SCSI_REQUEST_BLOCK, Lun)
    CDROM_FIELD32(SCSI_REQUEST_BLOCK, DataTransferLength)
    CDROM_FIELD32(SCSI_REQUEST_BLOCK, DataBuffer)
    uint8_t cdb(unsigned i) const { return u8(offsetof(SCSI_REQUEST_BLOCK, Cdb) + i); }
    // Big-endian CDB fields.
    uint16_t cdb16(unsigned i) const { return uint16_t(cdb(i) << 8 | cdb(i + 1)); }
    // Bytes 00 00 01 10 give 0x0000 and 0x0110, hence 272. The cast before the shift keeps a high
    // half of 0x8000 or more out of the sign bit of int.
    uint32_t cdb32(unsigned i) const { return uint32_t(cdb16(i)) << 16 | cdb16(i + 2); }
};

#undef CDROM_FIELD8
#undef CDROM_FIELD32

} // namespace cdrom
