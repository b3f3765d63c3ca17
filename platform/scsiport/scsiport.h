#pragma once
// The Windows 95 SCSI port driver as a miniport sees it: the ScsiPort* calls, the records it builds in memory,
// and the calling sequence (driver entry, find adapter, initialise, then start-I/O one request at a time).
#include "platform/scsiport/records.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace scsiport {

// Code addresses for the routines a miniport enters in its records. A routine takes its 32-bit stack
// arguments in order and returns EAX.
using Routine = std::function<uint32_t(std::span<const uint32_t>)>;

class CodeTable {
public:
    uint32_t add(Routine r);
    // Calls the routine at `address`; a null or unknown address faults, as a jump there would.
    uint32_t call(uint32_t address, std::initializer_list<uint32_t> args) const;

private:
    std::map<uint32_t, Routine> routines_;
    uint32_t next_ = 0x80011000;
};

// What the machine's configuration hands the miniport, and faults a test can ask of the port driver.
struct AdapterSettings {
    uint32_t io_base = 0;  // start of access range 0 given to HwFindAdapter; 0 = none configured
    uint32_t system_io_bus_number = 0;
    bool fail_memory_mappings = false;  // ScsiPortGetDeviceBase answers NULL for memory space
    bool no_lu_extensions = false;      // ScsiPortGetLogicalUnit answers NULL
};

struct Mapping {
    uint64_t address;
    uint32_t length;
    bool in_io_space;
    uint32_t mapped;  // what ScsiPortGetDeviceBase returned
    bool freed = false;
};

// One notification or completion call from the miniport, in order.
struct PortEvent {
    enum class Kind { RequestComplete, NextRequest, CompleteRequest } kind;
    uint32_t srb = 0;  // RequestComplete
    uint8_t path = 0, target = 0, lun = 0, status = 0;  // CompleteRequest
    friend bool operator==(const PortEvent&, const PortEvent&) = default;
};

// An SRB handed back to its issuer, with the status it carried at that moment.
struct Completion {
    uint32_t srb;
    uint8_t srb_status;
    uint8_t scsi_status;
    uint32_t data_transfer_length;
};

class ScsiPort {
public:
    static constexpr uint32_t POOL_BASE = 0x00400000;  // the port driver's non-paged pool in RAM
    static constexpr uint8_t MAX_TARGETS = 8, MAX_LUNS = 8;

    explicit ScsiPort(x86::Machine& m, AdapterSettings settings = {});

    x86::Machine& machine() { return m_; }
    x86::Memory& memory() { return m_.memory(); }
    CodeTable& code() { return code_; }
    // Zero-filled memory from the non-paged pool, 16-byte aligned (driver images, SRBs, data buffers).
    uint32_t allocate(uint32_t bytes);

    // Loads a miniport: calls its driver entry with a driver object and registry path, returns its result.
    uint32_t load(const std::function<uint32_t(uint32_t, uint32_t)>& driver_entry);

    // The calls a miniport makes.
    uint32_t ScsiPortInitialize(uint32_t Argument1, uint32_t Argument2, uint32_t HwInitializationData,
                                uint32_t HwContext);
    uint32_t ScsiPortGetDeviceBase(uint32_t HwDeviceExtension, uint32_t BusType, uint32_t SystemIoBusNumber,
                                   uint64_t IoAddress, uint32_t NumberOfBytes, uint8_t InIoSpace);
    void ScsiPortFreeDeviceBase(uint32_t HwDeviceExtension, uint32_t MappedAddress);
    static uint64_t ScsiPortConvertUlongToPhysicalAddress(uint32_t UlongAddress) { return UlongAddress; }
    uint8_t ScsiPortReadPortUchar(uint32_t Port) { return m_.ports().in8(uint16_t(Port)); }
    void ScsiPortWritePortUchar(uint32_t Port, uint8_t Value) { m_.ports().out8(uint16_t(Port), Value); }
    uint32_t ScsiPortGetLogicalUnit(uint32_t HwDeviceExtension, uint8_t PathId, uint8_t TargetId, uint8_t Lun);
    void ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, uint32_t HwDeviceExtension,
                              uint32_t Srb = 0);
    void ScsiPortCompleteRequest(uint32_t HwDeviceExtension, uint8_t PathId, uint8_t TargetId, uint8_t Lun,
                                 uint8_t SrbStatus);

    // The class-driver side: queue an SRB (in memory) and run the queue as far as the miniport lets it.
    void submit(uint32_t srb);
    // A bus reset the port driver decides on itself (HwResetBus with no SRB behind it).
    void reset_bus(uint8_t path_id);

    // What a test looks at.
    bool adapter_found() const { return found_; }
    bool adapter_initialized() const { return initialized_; }
    bool find_adapter_called() const { return find_called_; }
    uint32_t device_extension() const { return device_extension_; }
    uint32_t config_address() const { return config_; }
    PORT_CONFIGURATION_INFORMATION config() const;
    ACCESS_RANGE access_range(unsigned i) const;
    HW_INITIALIZATION_DATA init_data() const { return init_; }
    uint8_t again() const { return memory().read8_phys(again_); }
    const std::vector<Mapping>& mappings() const { return mappings_; }
    const std::vector<PortEvent>& events() const { return events_; }
    void clear_events() { events_.clear(); }
    const std::vector<Completion>& completions() const { return completions_; }
    void clear_completions() { completions_.clear(); }
    std::optional<Completion> completion_of(uint32_t srb) const;
    size_t completions_of(uint32_t srb) const;
    bool busy() const { return active_.has_value(); }
    size_t queued() const { return queue_.size(); }
    uint32_t lu_extension(uint8_t path, uint8_t target, uint8_t lun) const;

private:
    const x86::Memory& memory() const { return m_.memory(); }
    void run_queue();
    void complete(uint32_t srb);

    x86::Machine& m_;
    AdapterSettings settings_;
    CodeTable code_;
    uint32_t pool_next_ = POOL_BASE;

    HW_INITIALIZATION_DATA init_{};
    uint32_t device_extension_ = 0, config_ = 0, access_ranges_ = 0, again_ = 0;
    bool find_called_ = false, found_ = false, initialized_ = false;
    std::vector<Mapping> mappings_;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, uint32_t> lu_extensions_;

    std::vector<uint32_t> queue_;
    std::optional<uint32_t> active_;
    bool ready_for_next_ = true;
    bool in_start_io_ = false;
    std::vector<PortEvent> events_;
    std::vector<Completion> completions_;
};

} // namespace scsiport
