// Shutting the server down from its console, and restarting the machine.
#include "peernet/server/server.h"
#include "platform/bios/bios.h"

namespace peernet::server {

// The shut-down screen's key 1: the service stops, the machine goes on. Shutting the service down closes
// the server's handles, the SCREEN file among them, so it is opened again for the window's restore.
void Server::disable_server() {
    down_ = true;
    Regs api;
    api.set_bx(0);
    server_api(api);
    reopen_screen_file();
    if (!dos_busy()) write_audit_record(AUDIT_SHUT_DOWN);
}

// The server stops, tells a program that asked for notice, and restarts the machine with a warm boot.
void Server::restart_machine() {
    down_ = true;
    if (!dos_busy()) write_audit_record(AUDIT_SHUT_DOWN);
    shut_down();
    Regs notice;
    notice.set_ax(MUX_RESTART_NOTICE);
    m_.interrupt(0x2F, notice);
    if (notice.al() == 0xFF) {
        Regs entry;
        entry.set_bx(0);
        m_.call({notice.es, notice.di()}, entry);
    }
    m_.memory().write16_phys(bios::BDA_WARM_BOOT, bios::WARM_BOOT);
    restarted_ = true;
    Regs reset;
    m_.call(bios::Bios::RESET_ENTRY, reset);
}

} // namespace peernet::server
