/*
 * Plays the port driver's part for one miniport: it sets up the records, calls the miniport's
 * entry points and collects its notifications. The driver entry run by load is expected to call
 * ScsiPortInitialize, which must succeed before the queue moves. Submitted SRBs then pass through
 * run_queue to HwStartIo one at a time, and the miniport reports back through ScsiPortNotification
 * or ScsiPortCompleteRequest. These calls nest inside each other, so active_, ready_for_next_ and
 * in_start_io_ carry the state between them.
 */
#include "platform/scsiport/scsiport.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace scsiport {

namespace {
constexpr uint32_t SP_UNINITIALIZED_VALUE = 0xFFFFFFFF;
constexpr uint32_t DRIVER_OBJECT = 0x80000100, REGISTRY_PATH = 0x80000200;  // opaque to the miniport
} // namespace

// Addresses are handed out 16 apart, 0x80011000 and then 0x80011010, and serve purely as lookup
// keys. Zero is not among them, so a null routine faults in call.
uint32_t CodeTable::add(Routine r) {
    uint32_t at = next_;
    next_ += 0x10;
    routines_.emplace(at, std::move(r));
    return at;
}

uint32_t CodeTable::call(uint32_t address, std::initializer_list<uint32_t> args) const {
    auto it = routines_.find(address);
    if (it == routines_.end()) throw x86::ProtectionFault("call to unbound code address " + std::to_string(address));
    std::vector<uint32_t> words(args);
    return it->second(words);
}

ScsiPort::ScsiPort(x86::Machine& m, AdapterSettings settings) : m_(m), settings_(settings) {}

uint32_t ScsiPort::allocate(uint32_t bytes) {
    // Rounds up to a multiple of 16: 0x00400001 becomes 0x00400010. Memory is handed out upwards
    // and not given back.
    uint32_t at = (pool_next_ + 15) & ~15u;
    // The sum is taken in 64 bits so that a huge request cannot wrap around and pass the check.
    if (uint64_t(at) + bytes > memory().ram_size()) throw x86::ProtectionFault("non-paged pool exhausted");
    pool_next_ = at + bytes;
    std::fill_n(memory().phys(at, bytes).begin(), bytes, uint8_t(0));
    return at;
}

uint32_t ScsiPort::load(const std::function<uint32_t(uint32_t, uint32_t)>& driver_entry) {
    return driver_entry(DRIVER_OBJECT, REGISTRY_PATH);
}

uint32_t ScsiPort::ScsiPortInitialize(uint32_t, uint32_t, uint32_t HwInitializationData, uint32_t HwContext) {
    init_ = memory().read_phys<HW_INITIALIZATION_DATA>(HwInitializationData);
    if (init_.HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) return STATUS_REVISION_MISMATCH;

    // A size of zero still takes one byte; an empty allocation would leave pool_next_ in place and
    // share its address with the next one.
    device_extension_ = allocate(std::max<uint32_t>(init_.DeviceExtensionSize, 1));
    access_ranges_ = allocate(std::max<uint32_t>(init_.NumberOfAccessRanges, 1) * sizeof(ACCESS_RANGE));
    config_ = allocate(sizeof(PORT_CONFIGURATION_INFORMATION));
    again_ = allocate(4);

    // Fields the miniport is expected to fill start out as "not set".
    PORT_CONFIGURATION_INFORMATION c{};
    c.Length = sizeof c;
    c.SystemIoBusNumber = settings_.system_io_bus_number;
    c.AdapterInterfaceType = init_.AdapterInterfaceType;
    c.BusInterruptLevel = SP_UNINITIALIZED_VALUE;
    c.BusInterruptVector = SP_UNINITIALIZED_VALUE;
    c.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
    c.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
    c.DmaChannel = SP_UNINITIALIZED_VALUE;
    c.DmaPort = SP_UNINITIALIZED_VALUE;
    c.AlignmentMask = SP_UNINITIALIZED_VALUE;
    c.NumberOfAccessRanges = init_.NumberOfAccessRanges;
    c.AccessRanges = access_ranges_;
    std::fill(std::begin(c.InitiatorBusId), std::end(c.InitiatorBusId), uint8_t(0xFF));
    c.Dma32BitAddresses = 1;
    c.MapBuffers = init_.MapBuffers;
    c.NeedPhysicalAddresses = init_.NeedPhysicalAddresses;
    c.TaggedQueuing = init_.TaggedQueuing;
    c.AutoRequestSense = init_.AutoRequestSense;
    c.MultipleRequestPerLu = init_.MultipleRequestPerLu;
    c.ReceiveEvent = init_.ReceiveEvent;
    c.MaximumNumberOfTargets = MAX_TARGETS;
    memory().write_phys(config_, c);
    if (init_.NumberOfAccessRanges > 0) {
        // Only the start of range 0 is supplied. Its length and any further ranges stay zero from
        // the allocation.
        ACCESS_RANGE r0{};
        r0.RangeStart = settings_.io_base;
        memory().write_phys(access_ranges_, r0);
    }
    memory().write8_phys(again_, 1);

    find_called_ = true;
    // The configuration has to be in memory before this call, because the miniport reads and
    // changes it through the address passed. BusInformation and ArgumentString are null.
    uint32_t found = code_.call(init_.HwFindAdapter, {device_extension_, HwContext, 0, 0, config_, again_});
    found_ = found == SP_RETURN_FOUND;
    if (!found_) return STATUS_NO_SUCH_DEVICE;
    initialized_ = code_.call(init_.HwInitialize, {device_extension_}) != 0;
    return initialized_ ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

uint32_t ScsiPort::ScsiPortGetDeviceBase(uint32_t, uint32_t, uint32_t, uint64_t IoAddress, uint32_t NumberOfBytes,
                                         uint8_t InIoSpace) {
    uint32_t mapped = 0;
    if (InIoSpace) {
        // The range may end exactly at 64K: one byte at 0xFFFF maps, two bytes there give 0.
        if (IoAddress + NumberOfBytes <= 0x10000) mapped = uint32_t(IoAddress);  // ports map to themselves
    } else if (!settings_.fail_memory_mappings && IoAddress + NumberOfBytes <= (uint64_t(1) << 32)) {
        try {
            // Called for its range check alone; the result is not used.
            memory().phys(uint32_t(IoAddress), NumberOfBytes);
            mapped = uint32_t(IoAddress);  // no paging: linear equals physical
        } catch (const x86::ProtectionFault&) {
            mapped = 0;
        }
    }
    // Failed attempts are recorded too, with mapped 0.
    mappings_.push_back({IoAddress, NumberOfBytes, InIoSpace != 0, mapped});
    return mapped;
}

void ScsiPort::ScsiPortFreeDeviceBase(uint32_t, uint32_t MappedAddress) {
    // Frees the first live mapping at that address, so a range mapped twice needs two calls. An
    // unknown address is ignored.
    for (Mapping& mp : mappings_)
        if (!mp.freed && mp.mapped == MappedAddress) {
            mp.freed = true;
            return;
        }
}

// The extension is created zero-filled on first use and keeps its address afterwards, so the
// miniport can hold per-unit state in it. lu_extension looks it up without creating it.
uint32_t ScsiPort::ScsiPortGetLogicalUnit(uint32_t, uint8_t PathId, uint8_t TargetId, uint8_t Lun) {
    if (settings_.no_lu_extensions || PathId != 0 || TargetId >= MAX_TARGETS || Lun >= MAX_LUNS) return 0;
    auto key = std::make_tuple(PathId, TargetId, Lun);
    auto it = lu_extensions_.find(key);
    if (it != lu_extensions_.end()) return it->second;
    uint32_t at = allocate(std::max<uint32_t>(init_.SpecificLuExtensionSize, 1));
    lu_extensions_.emplace(key, at);
    return at;
}

uint32_t ScsiPort::lu_extension(uint8_t path, uint8_t target, uint8_t lun) const {
    auto it = lu_extensions_.find(std::make_tuple(path, target, lun));
    return it == lu_extensions_.end() ? 0 : it->second;
}

void ScsiPort::ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, uint32_t, uint32_t Srb) {
    switch (NotificationType) {
    case RequestComplete:
        events_.push_back({PortEvent::Kind::RequestComplete, Srb});
        complete(Srb);
        break;
    case NextRequest:
    case NextLuRequest:
        events_.push_back({PortEvent::Kind::NextRequest});
        // Nothing is started from here. The loop in run_queue sees the flag if it is still
        // running; otherwise the next submit or reset_bus does.
        ready_for_next_ = true;
        break;
    }
}

void ScsiPort::ScsiPortCompleteRequest(uint32_t, uint8_t PathId, uint8_t TargetId, uint8_t Lun, uint8_t SrbStatus) {
    events_.push_back({PortEvent::Kind::CompleteRequest, 0, PathId, TargetId, Lun, SrbStatus});
    // The call is logged even when no request is active or the address does not match. Only the
    // active SRB can be completed here, not those still queued.
    if (!active_) return;
    auto srb = memory().read_phys<SCSI_REQUEST_BLOCK>(*active_);
    // 0xFF stands for any target or any unit, while the path must match exactly.
    bool matches = srb.PathId == PathId && (TargetId == 0xFF || srb.TargetId == TargetId) &&
                   (Lun == 0xFF || srb.Lun == Lun);
    if (!matches) return;
    // Must come before complete, which takes the status from the SRB in memory.
    memory().write8_phys(*active_ + offsetof(SCSI_REQUEST_BLOCK, SrbStatus), SrbStatus);
    complete(*active_);
}

void ScsiPort::complete(uint32_t srb) {
    auto r = memory().read_phys<SCSI_REQUEST_BLOCK>(srb);
    // A snapshot, so reusing the SRB later does not change it. An SRB reported twice is recorded
    // twice, which completions_of shows.
    completions_.push_back({srb, r.SrbStatus, r.ScsiStatus, r.DataTransferLength});
    if (active_ == srb) active_.reset();
}

// Gives the oldest completion still recorded for this address, which matters when an SRB is
// reused.
std::optional<Completion> ScsiPort::completion_of(uint32_t srb) const {
    for (const Completion& c : completions_)
        if (c.srb == srb) return c;
    return std::nullopt;
}

size_t ScsiPort::completions_of(uint32_t srb) const {
    return size_t(std::count_if(completions_.begin(), completions_.end(), [&](auto& c) { return c.srb == srb; }));
}

void ScsiPort::submit(uint32_t srb) {
    memory().write8_phys(srb + offsetof(SCSI_REQUEST_BLOCK, SrbStatus), SRB_STATUS_PENDING);
    queue_.push_back(srb);
    run_queue();
}

void ScsiPort::reset_bus(uint8_t path_id) {
    if (!initialized_) return;
    code_.call(init_.HwResetBus, {device_extension_, path_id});
    // HwResetBus may have completed the active request and asked for the next one, so waiting SRBs
    // get their chance here.
    run_queue();
}

void ScsiPort::run_queue() {
    // One request at a time: the next one starts only after the miniport asked for it with NextRequest.
    while (initialized_ && !in_start_io_ && ready_for_next_ && !queue_.empty()) {
        uint32_t srb = queue_.front();
        queue_.erase(queue_.begin());
        active_ = srb;
        // Cleared before the call, because the miniport may send NextRequest from within
        // HwStartIo; clearing it afterwards would lose that and stall the queue.
        ready_for_next_ = false;
        in_start_io_ = true;
        code_.call(init_.HwStartIo, {device_extension_, srb});
        in_start_io_ = false;
    }
}

// Read from memory on each call, so it shows what the miniport has changed since initialization.
PORT_CONFIGURATION_INFORMATION ScsiPort::config() const {
    return memory().read_phys<PORT_CONFIGURATION_INFORMATION>(config_);
}

ACCESS_RANGE ScsiPort::access_range(unsigned i) const {
    return memory().read_phys<ACCESS_RANGE>(access_ranges_ + i * uint32_t(sizeof(ACCESS_RANGE)));
}

} // namespace scsiport
