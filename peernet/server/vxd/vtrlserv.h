#pragma once
#include "platform/vmm/shell.h"
#include "platform/vmm/vmm.h"

#include <cstdint>

namespace peernet::server::vxd {

// The server's virtual device: in enhanced mode it keeps the server's DOS critical-section count for the
// int 2Ah calls of every virtual machine, and refuses the [386Enh] settings under which the server cannot work
// safely. It has no API and no services. Windows loads it from the server's own program file, and only while
// the server is resident.
class Vtrlserv : public vmm::VirtualDevice {
public:
    // The device descriptor block.
    static constexpr char NAME[9] = "VTRLSERV";
    static constexpr uint16_t DEVICE_ID = 0x0201;
    static constexpr uint16_t SDK_VERSION = 0x030A;
    static constexpr uint8_t VERSION_MAJOR = 1, VERSION_MINOR = 0;
    static constexpr uint32_t INIT_ORDER = 0x80000000u;  // undefined order
    static constexpr char DDB_EXPORT[] = "VTRLSERV_DDB";
    static constexpr unsigned DDB_ORDINAL = 1;

    // The server's multiplex functions the device uses.
    static constexpr uint16_t MUX_SERVER = 0xD880, MUX_SERVER_VXD_LINK = 0xD856;
    // Answers of the real-mode initialisation (AX).
    static constexpr uint16_t LOAD = 0x0000, DO_NOT_LOAD = 0x8001;

    static constexpr char SECOND_COPY_TEXT[] = "VTRLSERV.386 already loaded.  Second copy of VTRLISERV.386 ABORTED.\r\n\r\n";
    static constexpr char NO_SERVER_TEXT[] = "VTRLSERV.386 load ABORTED (SERVER.EXE not loaded)\r\n\r\n";
    static constexpr char SECTION[] = "386Enh";
    static constexpr char CONFIG_ERROR_TITLE[] = "Trellnet [386Enh] Configuration Error";
    static constexpr uint32_t CONFIG_ERROR_FLAGS = 0x30;  // exclamation icon, OK
    static const char* const CONFIG_ERROR_TEXT;
    static const char* const EXIT_TEXT;

    // Run by Windows' loader in real mode, before enhanced mode starts, with the loader's flags in BX: AX=0 loads
    // the device (BX, SI and EDX 0: no pages excluded, no instance data, no reference data), AX=8001h does not.
    // Refusals are printed with int 21h AH=09h from `text_segment`:0, the device's real-mode data.
    static void real_mode_init(x86::Machine& m, uint16_t text_segment, x86::Regs& r);

    // Joins the virtual machine manager as device 0201h.
    Vtrlserv(vmm::EnhancedMode& vmm, vmm::Shell& shell);
    ~Vtrlserv() override;
    Vtrlserv(const Vtrlserv&) = delete;
    Vtrlserv& operator=(const Vtrlserv&) = delete;

    // The control procedure: message in EAX; carry set when it fails.
    void control(x86::Regs& r) override;
    void service(unsigned number, x86::Regs& r) override;

    struct State {
        uint16_t link_answer = 0;      // the server's AX for MUX_SERVER_VXD_LINK
        uint32_t count_address = 0;    // linear address of the server's critical-section count
        uint32_t tracking_off = 0;     // non-zero: the int 2Ah hook changes nothing
        uint32_t idle_done = 0;        // the first idle call has been
    };
    const State& state() const { return s_; }

private:
    bool init_complete();
    bool settings_pass() const;
    void configuration_error();
    void int2a_hook(x86::Regs& client);
    void idle_callback();
    uint16_t count() const;
    void set_count(uint16_t v);
    void lower_count();

    vmm::EnhancedMode& vmm_;
    vmm::Shell& shell_;
    State s_;
};

} // namespace peernet::server::vxd
