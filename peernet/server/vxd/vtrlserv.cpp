/*
 * Keeps a critical-section count that lives in the server's own memory in step with the int 2Ah
 * calls made under Windows. real_mode_init decides whether the device loads at all; later
 * init_complete asks the server where the count is, hooks int 2Ah, checks the settings and queues
 * an idle callback. Tracking starts switched off, so the hook changes nothing until idle_callback
 * has taken back the one count the server added at Windows start. Sys_VM_Terminate switches
 * tracking off again and raises the count by one.
 */
#include "peernet/server/vxd/vtrlserv.h"

#include <cstring>
#include <string>

namespace peernet::server::vxd {

const char* const Vtrlserv::CONFIG_ERROR_TEXT =
    "Trellnet needs the following parameters set in the [386Enh] Section of your SYSTEM.INI file:\n\r"
    "\n\r"
    "->                 TimerCriticalSection   = 10000\n\r"
    "->                 ReflectDOSInt2A        = TRUE\n\r"
    "->                 UniqueDOSPSP           = TRUE\n\r"
    "->                 PSPIncrement           = 5\n\r"
    "->                 OverLappedIO           = OFF\n\r"
    "\n\r"
    "Without proper settings, system corruption may result.  Please reconfigure these parameters and restart "
    "Windows.\n\r";

const char* const Vtrlserv::EXIT_TEXT =
    "Please reconfigure the [386Enh] section of your SYSTEM.INI file.\n\r"
    "Then restart Windows.\n\r"
    "\n\r"
    "[386Enh]\n\r"
    "TimerCriticalSection=10000\n\r"
    "ReflectDOSInt2A=TRUE\n\r"
    "UniqueDOSPSP=TRUE\n\r"
    "PSPIncrement=5\n\r"
    "OverLappedIO=OFF\n\r";

namespace {

// DOS function 09h prints up to a '$', so one is appended here and a text must not contain that
// character itself. The text overwrites whatever stood at offset 0 of the segment.
void print(x86::Machine& m, uint16_t seg, const char* text) {
    std::string s = std::string(text) + "$";
    m.memory().write_bytes({seg, 0}, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    x86::Regs r;
    r.set_ah(0x09);
    r.ds = seg;
    r.set_dx(0);
    m.interrupt(0x21, r);
}

} // namespace

void Vtrlserv::real_mode_init(x86::Machine& m, uint16_t text_segment, x86::Regs& r) {
    uint16_t loader_flags = r.bx();
    auto refuse = [&](const char* text) {
        print(m, text_segment, text);
        r.set_ax(DO_NOT_LOAD);
    };
    // The loader's flags are tested before the server is asked, so a second copy is refused
    // without an int 2Fh call.
    if (loader_flags & 0x03) return refuse(SECOND_COPY_TEXT);
    x86::Regs q;
    q.set_ax(MUX_SERVER);
    m.interrupt(0x2F, q);
    if (q.al() != 0xFF) return refuse(NO_SERVER_TEXT);
    r.set_ax(LOAD);
    r.set_bx(0);
    r.set_si(0);
    r.edx = 0;
}

Vtrlserv::Vtrlserv(vmm::EnhancedMode& vmm, vmm::Shell& shell) : vmm_(vmm), shell_(shell) {
    vmm_.register_device(DEVICE_ID, *this);
}

Vtrlserv::~Vtrlserv() { vmm_.unregister_device(DEVICE_ID); }

void Vtrlserv::control(x86::Regs& r) {
    switch (r.eax) {
    case vmm::INIT_COMPLETE:
        r.set_carry(!init_complete());
        return;
    case vmm::SYS_VM_TERMINATE:
        // Tracking goes off before the count is raised, so later int 2Ah calls can't take this
        // extra one back. It stays until the server restores its own count when Windows ends.
        s_.tracking_off = 1;
        set_count(uint16_t(count() + 1));
        r.set_carry(false);
        return;
    default:  // Debug_Query and every other message
        r.set_carry(false);
        return;
    }
}

void Vtrlserv::service(unsigned, x86::Regs& r) { r.set_carry(true); }

bool Vtrlserv::init_complete() {
    uint32_t vm = vmm_.system_vm();
    // The nested int 2Fh changes the system VM's registers, so they are saved here and put back
    // after the answer has been copied out of them.
    x86::Regs saved = vmm_.save_client_state(vm);
    vmm_.begin_nest_v86_exec(vm);
    x86::Regs& client = vmm_.client_regs(vm);
    client.set_ax(MUX_SERVER_VXD_LINK);
    vmm_.exec_int(vm, 0x2F);
    s_.link_answer = client.ax();
    // ES:CX is a real-mode pointer: ES=1234h and CX=0010h give 12350h. count and set_count use
    // this address, so it must be stored before they run.
    s_.count_address = uint32_t(client.es) * 16 + client.cx();
    vmm_.end_nest_exec(vm);
    vmm_.restore_client_state(vm, saved);
    if (s_.link_answer != 1) return false;
    // Set before the hook goes in, so that a call arriving during start-up can't disturb the
    // count.
    s_.tracking_off = 1;
    if (!vmm_.hook_v86_int_chain(0x2A, [this](uint32_t, x86::Regs& c) { int2a_hook(c); })) return false;
    if (!settings_pass()) {
        configuration_error();
        return false;
    }
    if (!vmm_.call_when_idle([this] { idle_callback(); })) {
        vmm_.fatal_error_handler(std::nullopt);
        return false;
    }
    return true;
}

// The [386Enh] settings the server needs: a key that must be present reads as failing when absent.
bool Vtrlserv::settings_pass() const {
    if (!vmm_.get_profile_boolean(SECTION, "UniqueDOSPSP", false)) return false;
    // The default of 1 lets an absent key pass; an explicit 0 fails.
    if (vmm_.get_profile_decimal_int(SECTION, "PSPIncrement", 1) == 0) return false;
    if (!vmm_.get_profile_boolean(SECTION, "ReflectDOSInt2A", false)) return false;
    if (vmm_.get_profile_decimal_int(SECTION, "TimerCriticalSection", 0) < 10000) return false;
    // An absent key reads as true and so fails: the setting must be switched off explicitly.
    return !vmm_.get_profile_boolean(SECTION, "OverLappedIO", true);
}

void Vtrlserv::configuration_error() {
    shell_.shell_message(vmm_.system_vm(), CONFIG_ERROR_FLAGS, CONFIG_ERROR_TEXT, std::string(CONFIG_ERROR_TITLE), false);
    vmm_.fatal_error_handler(std::string(EXIT_TEXT));
}

void Vtrlserv::int2a_hook(x86::Regs& client) {
    if (!s_.tracking_off) {
        if (client.ah() == 0x80) set_count(uint16_t(count() + 1));
        else if (client.ah() == 0x81) lower_count();
        else if (client.ah() == 0x82) set_count(0);
    }
    client.set_carry(true);
}

void Vtrlserv::idle_callback() {
    // The extra count may be taken back once; a repeated call would remove one that belongs to a
    // section still open.
    if (!s_.idle_done) {
        lower_count();  // the one the server added when Windows started
        s_.tracking_off = 0;
        s_.idle_done = 1;
    }
}

uint16_t Vtrlserv::count() const { return vmm_.machine().memory().read16_phys(s_.count_address); }

void Vtrlserv::set_count(uint16_t v) { vmm_.machine().memory().write16_phys(s_.count_address, v); }

// The count never goes below 0: an unbalanced leave leaves it there.
void Vtrlserv::lower_count() {
    // Subtracting from 0 would wrap to 65535 and leave the server held off from DOS.
    if (uint16_t c = count()) set_count(uint16_t(c - 1));
}

} // namespace peernet::server::vxd
