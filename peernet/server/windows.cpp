// Windows in enhanced mode: the start and end broadcasts on int 2Fh, and the link through which VTRLSERV
// reaches the server's Windows flag and its DOS critical-section count.
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"

namespace peernet::server {

namespace {

#pragma pack(push, 1)
// Windows' start-up record, version 3.0: the next record of the chain, the virtual device file to load,
// reference data and instance data.
struct StartupRecord {
    uint8_t major, minor;
    uint32_t next;
    uint32_t device_file;
    uint32_t reference_data;
    uint32_t instance_data;
};
#pragma pack(pop)
static_assert(sizeof(StartupRecord) == 18);

constexpr uint16_t WINDOWS_STARTING = 0x1605, WINDOWS_ENDING = 0x1606;

} // namespace

Server::WindowsCriticalSection::WindowsCriticalSection(Server& server) : s(server), begun(server.windows_running()) {
    if (!begun) return;
    Regs r;
    r.set_ax(0x1681);
    s.m_.interrupt(0x2F, r);
}

Server::WindowsCriticalSection::~WindowsCriticalSection() {
    if (!begun) return;
    Regs r;
    r.set_ax(0x1682);
    s.m_.interrupt(0x2F, r);
}

bool Server::windows_running() const { return mem().read8(at(fixed::WINDOWS_FLAG)) != 0; }

uint16_t Server::critical_count() const { return mem().read16(at(fixed::CRITICAL_COUNT)); }

void Server::set_critical_count(uint16_t count) { m_.memory().write16(at(fixed::CRITICAL_COUNT), count); }

bool Server::windows_mux(Regs& r) {
    if (r.ax() == MUX_SERVER_VXD_LINK) {
        r.set_ax(1);
        r.ds = ds_;
        r.set_bx(fixed::WINDOWS_FLAG);
        r.es = ds_;
        r.set_cx(fixed::CRITICAL_COUNT);
        return true;
    }
    if (r.ax() == WINDOWS_STARTING) {
        bool standard_mode = r.dl() & 0x01;
        m_.call(prev(0x2F), r);
        if (standard_mode) return true;
        // No DOS work while Windows starts: VTRLSERV takes this one back at its first idle call.
        m_.memory().write8(at(fixed::WINDOWS_FLAG), 1);
        count_before_windows_ = critical_count();
        set_critical_count(uint16_t(count_before_windows_ + 1));
        StartupRecord s{3, 0, FarPtr{r.es, r.bx()}.to_dword(), at(fixed::PROGRAM_PATH).to_dword(), 0, 0};
        m_.memory().write(at(fixed::STARTUP_RECORD), s);
        r.es = ds_;
        r.set_bx(fixed::STARTUP_RECORD);
        return true;
    }
    if (r.ax() == WINDOWS_ENDING) {
        m_.call(prev(0x2F), r);
        for (uint16_t site : patch_sites_) m_.memory().write8({dos_sda_.seg, site}, 0x50);
        // The count the server had before Windows started, whatever the virtual device left in it: a
        // Sys_VM_Terminate that came before the device's first idle call would otherwise keep it stopped.
        if (windows_running()) {
            set_critical_count(count_before_windows_);
            m_.memory().write8(at(fixed::WINDOWS_FLAG), 0);
        }
        return true;
    }
    return false;
}

} // namespace peernet::server
