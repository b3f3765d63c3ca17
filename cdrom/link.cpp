// Registration, the host channel link and adapter set-up.
#include "cdrom/torcd.h"

#include <algorithm>
#include <cstring>

namespace cdrom {

using namespace scsiport;

Torcd::Torcd(ScsiPort& port, uint32_t image, Build build) : port_(port), image_(image), build_(build) {}

uint32_t Torcd::DriverEntry(uint32_t DriverObject, uint32_t RegistryPath) {
    CodeTable& code = port_.code();
    HW_INITIALIZATION_DATA init{};
    init.HwInitializationDataSize = sizeof init;
    init.AdapterInterfaceType = Isa;
    // The callbacks capture this, so the Torcd object must stay alive and in place for as long as
    // the port driver can call them.
    init.HwInitialize = code.add([this](auto a) { return uint32_t(CdInitialize(a[0])); });
    init.HwStartIo = code.add([this](auto a) { return uint32_t(CdStartIo(a[0], a[1])); });
    init.HwFindAdapter = code.add([this](auto a) { return CdFindAdapter(a[0], a[1], a[2], a[3], a[4], a[5]); });
    init.HwResetBus = code.add([this](auto a) { return uint32_t(CdResetBus(a[0], a[1])); });
    init.DeviceExtensionSize = DEVICE_EXTENSION_SIZE;
    // The unit extension size is the one registration value that differs between builds.
    init.SpecificLuExtensionSize = build_ == Build::Older ? LU_EXTENSION_SIZE_OLDER : LU_EXTENSION_SIZE;
    init.SrbExtensionSize = 0;
    // One range for the ports and two for the windows; CdFindAdapter writes entries 0 to 2 of the
    // array.
    init.NumberOfAccessRanges = 3;
    init.MapBuffers = 1;
    init.NeedPhysicalAddresses = 1;
    uint32_t at = image_ + IMAGE_INIT_DATA;
    // The record sits at the start of the image, below the command buffer at 0x50 and the reply
    // buffer at 0x70.
    mem().write_phys(at, init);
    return port_.ScsiPortInitialize(DriverObject, RegistryPath, at, 0);
}

// Maps the ports, proves that the host answers there, then tries for windows. The order matters
// because the probe itself runs through HostTransact, which needs io_base, window_mode and
// link_failed already set.
uint32_t Torcd::CdFindAdapter(uint32_t devext, uint32_t, uint32_t, uint32_t, uint32_t config, uint32_t again) {
    auto c = mem().read_phys<PORT_CONFIGURATION_INFORMATION>(config);
    auto ranges = [&](unsigned i) { return c.AccessRanges + i * uint32_t(sizeof(ACCESS_RANGE)); };
    auto range0 = mem().read_phys<ACCESS_RANGE>(ranges(0));
    // A zero start means that no address was configured, so the default base 0x300 is used.
    uint32_t base = uint32_t(range0.RangeStart) ? uint32_t(range0.RangeStart) : HOST_DEFAULT_BASE;

    DevExt d(mem(), devext);
    // Zero tells the port driver not to call again for a further adapter.
    mem().write8_phys(again, 0);
    uint32_t io = port_.ScsiPortGetDeviceBase(devext, c.AdapterInterfaceType, c.SystemIoBusNumber,
                                              ScsiPort::ScsiPortConvertUlongToPhysicalAddress(base),
                                              HOST_PORT_COUNT, 1);
    if (io == 0) return SP_RETURN_NOT_FOUND;
    d.set_io_base(io);
    // The probe has to use the data ports, since the window addresses are known only from its
    // reply.
    d.set_window_mode(0);
    d.set_link_failed(0);

    HostProbeReply probe{};
    if (!CdProbeHost(devext, probe)) {
        // The port mapping is the one resource held at this point, so it is released before
        // reporting that nothing was found.
        port_.ScsiPortFreeDeviceBase(devext, io);
        return SP_RETURN_NOT_FOUND;
    }
    mem().write_phys(ranges(0), ACCESS_RANGE{ScsiPort::ScsiPortConvertUlongToPhysicalAddress(base), HOST_PORT_COUNT, 0, {}});

    // Window mode only when the host names both windows and both can be mapped; otherwise every byte goes
    // through the data ports.
    if (probe.window0 != HOST_NO_WINDOW && probe.window1 != HOST_NO_WINDOW) {
        uint32_t w0 = port_.ScsiPortGetDeviceBase(devext, c.AdapterInterfaceType, c.SystemIoBusNumber,
                                                  ScsiPort::ScsiPortConvertUlongToPhysicalAddress(probe.window0),
                                                  HOST_WINDOW_SIZE, 0);
        uint32_t w1 = port_.ScsiPortGetDeviceBase(devext, c.AdapterInterfaceType, c.SystemIoBusNumber,
                                                  ScsiPort::ScsiPortConvertUlongToPhysicalAddress(probe.window1),
                                                  HOST_WINDOW_SIZE, 0);
        // Both channels switch together, because window_mode is a single flag that HostSend and
        // HostReceive consult for either channel.
        if (w0 && w1) {
            d.set_window_mode(1);
            d.set_window0(w0);
            d.set_window1(w1);
            mem().write_phys(ranges(1), ACCESS_RANGE{probe.window0, HOST_WINDOW_SIZE, 1, {}});
            mem().write_phys(ranges(2), ACCESS_RANGE{probe.window1, HOST_WINDOW_SIZE, 1, {}});
        } else {
            // At most one of these mappings succeeded; it is given back and window_mode stays 0.
            if (w0) port_.ScsiPortFreeDeviceBase(devext, w0);
            if (w1) port_.ScsiPortFreeDeviceBase(devext, w1);
        }
    }

    // Reads the record afresh, so that writing the whole structure back below carries its current
    // memory contents along with the edited fields.
    c = mem().read_phys<PORT_CONFIGURATION_INFORMATION>(config);
    c.NumberOfAccessRanges = 1;
    c.BusInterruptLevel = 0;
    c.Dma32BitAddresses = 0;
    c.NumberOfBuses = 1;
    // Matches INITIATOR_ID in the SRB code, which reports this target differently from an empty
    // one.
    c.InitiatorBusId[0] = 7;
    // 0x4000 bytes is 16384, or eight 2048-byte blocks.
    c.MaximumTransferLength = 0x4000;
    c.NumberOfPhysicalBreaks = 1;
    c.AlignmentMask = 3;
    mem().write_phys(config, c);
    return SP_RETURN_FOUND;
}

// HostTransact returns no status, so the signature is the sole test. If the link fails, the
// 16-byte reply is zeroed except for a first word of 2; the signature then reads 0x00000002 and
// the probe returns false.
bool Torcd::CdProbeHost(uint32_t devext, HostProbeReply& reply) {
    uint32_t command = image_ + IMAGE_COMMAND, answer = image_ + IMAGE_REPLY;
    mem().write32_phys(command, 0);
    HostTransact(devext, HostBuildRequest(HOST_CHANNEL_INFO, 0, 4, command, 0, 0, sizeof reply, answer, 0, 0));
    reply = mem().read_phys<HostProbeReply>(answer);
    return reply.signature == HOST_SIGNATURE;
}

uint8_t Torcd::CdInitialize(uint32_t devext) {
    DevExt d(mem(), devext);
    // A link that failed during the probe is not retried here, and a status byte of zero also ends
    // initialisation.
    if (d.link_failed() || HostReadStatus(devext) == 0) return 0;
    uint32_t command = image_ + IMAGE_COMMAND, answer = image_ + IMAGE_REPLY;
    mem().write16_phys(command, HOST_SERVICE_CD);
    mem().write16_phys(command + 2, CD_OP_INIT);
    // The command is two words, service then operation, and the six reply bytes hold the result at
    // offset 0 and the drive count at offset 4.
    HostTransact(devext, HostBuildRequest(HOST_CHANNEL_SERVICE, 0, 4, command, 0, 0, 6, answer, 0, 0));
    // This also catches a dead link, because HostFailReply puts 2 in the result word.
    if (mem().read16_phys(answer) != 0) return 0;
    d.set_drive_count(uint8_t(mem().read16_phys(answer + 4)));
    return d.drive_count() != 0;
}

HostRequest Torcd::HostBuildRequest(uint8_t channel, uint8_t modifier, uint16_t command_length, uint32_t command,
                                    uint16_t out_length, uint32_t out, uint16_t reply_length, uint32_t reply,
                                    uint16_t in_length, uint32_t in) {
    return {channel, modifier, command_length, command, out_length, out, reply_length, reply, in_length, in};
}

uint8_t Torcd::HostReadStatus(uint32_t devext) {
    DevExt d(mem(), devext);
    uint8_t status = port_.ScsiPortReadPortUchar(d.io_base() + HOST_PORT_STATUS);
    d.set_last_status(status);
    return status;
}

// Polls with no delay between reads and gives up after 1,000,000 of them. It does not mark the
// link itself; that is left to HostTransact.
bool Torcd::HostWaitReady(uint32_t devext) {
    for (uint32_t polls = 0; polls < HOST_READY_POLL_LIMIT; ++polls)
        if (HostReadStatus(devext) & HOST_STATUS_READY) return true;
    return false;
}

bool Torcd::HostExecute(uint32_t devext, uint8_t channel, uint8_t modifier) {
    DevExt d(mem(), devext);
    // Commands are written to the same port that status is read from. Channel 1 with modifier 0
    // sends 0x41.
    port_.ScsiPortWritePortUchar(d.io_base() + HOST_PORT_STATUS, uint8_t(HOST_TXN_EXECUTE + channel + modifier));
    return HostWaitReady(devext);
}

// The flag is sticky: later transactions fail at once instead of each polling to the limit.
// CdFindAdapter clears it.
void Torcd::HostLinkFailed(uint32_t devext, const HostRequest& r) {
    DevExt(mem(), devext).set_link_failed(1);
    HostFailReply(r);
}

// Makes a failure look like an ordinary host reply, so callers need only check the result word.
// The in-data buffer is left untouched.
void Torcd::HostFailReply(const HostRequest& r) {
    if (r.reply_length == 0) return;
    auto reply = mem().phys(r.reply, r.reply_length);
    std::fill(reply.begin(), reply.end(), uint8_t(0));
    // A one-byte reply has no room for the result word and stays zero.
    if (r.reply_length >= 2) mem().write16_phys(r.reply, HOST_LINK_FAILED_RESULT);
}

// The offset matters only in window mode, where it places a second part behind the first. Through
// the data port the bytes simply follow one another.
void Torcd::HostSend(uint32_t devext, uint8_t channel, uint32_t from, uint16_t length, uint32_t window_offset) {
    if (length == 0) return;
    DevExt d(mem(), devext);
    auto bytes = mem().phys(from, length);
    if (d.window_mode()) {
        std::memmove(mem().phys(d.window(channel) + window_offset, length).data(), bytes.data(), length);
        return;
    }
    uint32_t data_port = d.io_base() + (channel == 0 ? HOST_PORT_DATA0 : HOST_PORT_DATA1);
    for (uint16_t i = 0; i < length; ++i) port_.ScsiPortWritePortUchar(data_port, mem().read8_phys(from + i));
}

// Mirrors HostSend: the reply is taken first and the in-data from behind it, in both modes.
void Torcd::HostReceive(uint32_t devext, uint8_t channel, uint32_t to, uint16_t length, uint32_t window_offset) {
    if (length == 0) return;
    DevExt d(mem(), devext);
    auto bytes = mem().phys(to, length);
    if (d.window_mode()) {
        std::memmove(bytes.data(), mem().phys(d.window(channel) + window_offset, length).data(), length);
        return;
    }
    uint32_t data_port = d.io_base() + (channel == 0 ? HOST_PORT_DATA0 : HOST_PORT_DATA1);
    for (uint16_t i = 0; i < length; ++i) bytes[i] = port_.ScsiPortReadPortUchar(data_port);
}

// Runs one exchange in fixed order: wait, send, execute, receive, end. Failures come back through
// the reply buffer, not a return value.
void Torcd::HostTransact(uint32_t devext, HostRequest r) {
    DevExt d(mem(), devext);
    bool window = d.window_mode() != 0;
    // The sums are 32-bit, so two 16-bit lengths cannot wrap. A 4-byte reply with seven blocks is
    // 14340 bytes and fits; with eight it is 16388 and is refused. The link is not marked failed,
    // and port mode has no such limit.
    if (window && (uint32_t(r.command_length) + r.out_length > HOST_WINDOW_SIZE ||
                   uint32_t(r.reply_length) + r.in_length > HOST_WINDOW_SIZE)) {
        // It cannot travel through a window: answer as a host failure without touching the link.
        return HostFailReply(r);
    }
    // The flag is tested first, so a dead link causes no port access.
    if (d.link_failed() || !HostWaitReady(devext)) return HostLinkFailed(devext, r);

    uint32_t command_port = d.io_base() + HOST_PORT_STATUS;
    // On channel 1 this sends 0x21 in window mode and 0x01 otherwise.
    port_.ScsiPortWritePortUchar(command_port, uint8_t((window ? HOST_TXN_SEND_WINDOW : HOST_TXN_SEND) + r.channel));
    HostSend(devext, r.channel, r.command, r.command_length, 0);
    HostSend(devext, r.channel, r.out, r.out_length, r.command_length);
    if (!HostExecute(devext, r.channel, r.modifier)) return HostLinkFailed(devext, r);
    port_.ScsiPortWritePortUchar(command_port,
                                 uint8_t((window ? HOST_TXN_RECEIVE_WINDOW : HOST_TXN_RECEIVE) + r.channel));
    HostReceive(devext, r.channel, r.reply, r.reply_length, 0);
    HostReceive(devext, r.channel, r.in, r.in_length, r.reply_length);
    // No wait follows, because the next transaction begins with its own.
    port_.ScsiPortWritePortUchar(command_port, uint8_t(HOST_TXN_END + r.channel));
}

} // namespace cdrom
