/*
 * Sets the driver up inside the emulated machine and takes it down again. The constructor
 * allocates the data segment and two code segments, copies in the palettes, binds native handlers
 * to code addresses and registers the exports; the destructor unbinds those addresses. The
 * segments must exist before anything is put in them.
 */
#include "display/card/driver.h"

#include "display/card/host_commands.h"

namespace card {

// raster_ receives data_sel_, so data_sel_ must stay declared before it in the class: members are
// initialised in that order.
CardDriver::CardDriver(win16::Kernel& kernel, Build build)
    : kernel_(kernel), m_(kernel.machine()), build_(build), traits_(traits(build)),
      data_sel_(kernel_.GlobalAlloc(win16::GMEM_FIXED | win16::GMEM_ZEROINIT, DATA_BYTES)),
      link_(kernel.machine(), kernel, traits(build).doorbell), raster_(kernel.memory(), {data_sel_, STAGING_BUFFER}) {
    drawing_sel_ = make_code_segment(0x2000, drawing_handle_);
    startup_sel_ = make_code_segment(0x1000, startup_handle_);
    drawing_code_.emplace(m_, drawing_sel_, 0x1000);
    startup_code_.emplace(m_, startup_sel_, 0x0100);
    install_palettes();
    if (traits_.port_link) link_.speak_port_link(traits_.flags_word);
    int2f_entry_ = startup_code_->add([this](x86::Regs& r) { int2f_handler(r); });
    reset_callback_entry_ = drawing_code_->add([this](x86::Regs& r) { vdd_reset_callback(r); });
    register_exports();
}

CardDriver::~CardDriver() {
    // The hook goes first, while the entry int 2Fh leads to is still bound. Exports that this
    // build did not register are null and are skipped.
    unhook_int2f();
    for (x86::FarPtr p : {int2f_entry_, reset_callback_entry_, restart_export_, settings_export_, validatemode_export_})
        if (!p.is_null()) m_.unbind(p);
}

// A code segment is a global block seen through a code selector of its own.
uint16_t CardDriver::make_code_segment(uint32_t bytes, uint16_t& handle) {
    handle = kernel_.GlobalAlloc(win16::GMEM_FIXED | win16::GMEM_ZEROINIT, bytes);
    return kernel_.PrestoChangoSelector(handle, kernel_.AllocSelector(handle));
}

void CardDriver::install_palettes() {
    // Protected mode does not allow writes through a code selector, so the palettes go in through
    // a temporary data alias.
    uint16_t alias = kernel_.AllocCStoDSAlias(drawing_sel_);
    x86::Memory& mem = kernel_.memory();
    auto put = [&](uint16_t at, std::span<const PaletteEntry> entries) {
        for (size_t i = 0; i < entries.size(); ++i) mem.write_bytes({alias, uint16_t(at + 4 * i)}, entries[i]);
    };
    // The palettes lie back to back: 16 entries of 4 bytes end at 0x40, and 256 more end at 0x440.
    put(PALETTE_16, palette_16());
    put(PALETTE_256, palette_fixed_256());
    put(PALETTE_STATIC, static_colours());
    kernel_.FreeSelector(alias);
}

void CardDriver::register_exports() {
    module_ = kernel_.register_module("QELDRV");
    if (traits_.windows95) {
        validatemode_export_ = drawing_code_->add([this](x86::Regs& r) { r.set_ax(VALIDATEMODE({})); });
        kernel_.add_export(module_, ORD_VALIDATEMODE, validatemode_export_);
        settings_export_ = startup_code_->add([this](x86::Regs&) { load_display_settings(); });
        kernel_.add_export(module_, ORD_LOAD_DISPLAY_SETTINGS, settings_export_);
    }
    if (traits_.reset_callback) {
        restart_export_ = drawing_code_->add([this](x86::Regs& r) { r.set_carry(!restart_host_mode()); });
        kernel_.add_export(module_, ORD_RESTART_HOST_MODE, restart_export_);
    }
}

bool CardDriver::int2f_hooked() const { return kernel_.memory().read8({startup_sel_, INT2F_HOOKED}) != 0; }

} // namespace card
