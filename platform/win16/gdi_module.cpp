/*
 * Exports a colour-matching entry from a registered module and logs each call through it, so that
 * a caller can inspect what was asked. Calling device_color_match() directly leaves no log entry.
 */
#include "platform/win16/gdi_module.h"

namespace win16 {

GdiModule::GdiModule(Kernel& k, uint16_t code_segment) : k_(k), code_(k.machine(), code_segment) {
    module_ = k_.register_module("GDI");
    entry_ = code_.add([this](x86::Regs& r) {
        uint32_t colour = uint32_t(r.dx()) << 16 | r.ax();
        calls_.push_back({colour, {r.es, r.di()}});
        r.set_ax(device_color_match(colour));
        r.set_dx(0);
    });
    k_.add_export(module_, DEVICE_COLOR_MATCH, entry_, "DeviceColorMatch");
}

GdiModule::~GdiModule() {
    // The bound code captures `this`, so it must be unbound before the object goes.
    k_.machine().unbind(entry_);
    k_.unregister_module(module_);
}

uint16_t GdiModule::device_color_match(uint32_t colour) const {
    int b = int(colour & 0xFF), g = int((colour >> 8) & 0xFF), r = int((colour >> 16) & 0xFF);
    uint16_t best = 0;
    int best_distance = 1 << 30;
    for (size_t i = 0; i < palette.size(); ++i) {
        int dr = r - palette[i][0], dg = g - palette[i][1], db = b - palette[i][2];
        int distance = dr * dr + dg * dg + db * db;
        // The strict comparison keeps the first of equal distances. An empty palette yields index
        // 0.
        if (distance < best_distance) {
            best_distance = distance;
            best = uint16_t(i);
        }
    }
    return best;
}

} // namespace win16
