/*
 * Builds the simulated PC for the auxiliary driver tests: a fresh Windows directory, interrupt and
 * DMA controllers, a sound card, a configuration BIOS and, in enhanced mode, a fake virtual
 * device. Constructing the rig writes SYSTEM.INI but creates no driver, so a test can still change
 * the card, the BIOS or the Windows version. load() then creates the driver and hands it to
 * MMSYSTEM; proc(), aux() and volume() call its entry points directly and must come after it.
 */
#pragma once
#include "platform/hw/dma.h"
#include "platform/hw/pic.h"
#include "platform/hw/sound_card.h"
#include "platform/win16/mmsystem_devices.h"
#include "platform/win16/windows_pc.h"
#include "sound/aux/mirfoaux.h"
#include "tests/sound/common/fake_vxd.h"
#include "tests/sound/common/fresh_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace auxrig {

using x86::FarPtr;
namespace w = win16;

inline const char* GOOD_INI = "[sndblst.drv]\nport=220\nint=5\ndmachannel=1\nhdmachannel=5\nmidiport=330\n";

inline std::filesystem::path fresh_dir() { return soundtest::fresh_dir("mirfoaux_test"); }

// The BIOS system configuration call (int 15h AH=C0h): the table's feature byte 1 and how the call answers.
struct SystemConfigBios {
    x86::Machine& m;
    x86::CodeSegment code;
    uint16_t table;
    bool supported = true;     // false: carry set, AH=86h
    uint8_t status = 0;        // AH on a supported call
    uint8_t feature1 = 0x70;   // bit 1 set: Micro Channel
    unsigned calls = 0;
    bool carry_on_entry = false, cx_zero_on_entry = false;

    SystemConfigBios(x86::Machine& machine, w::Kernel& kernel)
        : m(machine), code(machine, 0x01A0), table(kernel.GlobalAlloc(w::GMEM_FIXED, 16)) {
        // The handler captures this, so the object must stay at its address while the vector
        // points here.
        m.hook(0x15, code.add([this](x86::Regs& r) { int15(r); }));
    }
    void int15(x86::Regs& r) {
        // Other int 15h functions are answered as unsupported; they are not passed on to the
        // previous handler.
        if (r.ah() != 0xC0) {
            r.set_ah(0x86);
            r.set_carry(true);
            return;
        }
        ++calls;
        carry_on_entry = r.carry();
        cx_zero_on_entry = r.cx() == 0;
        // Stored on every call, so a test may change the feature byte at any time before loading.
        m.memory().write8({table, 5}, feature1);
        if (!supported) {
            r.set_ah(0x86);
            r.set_carry(true);
            return;
        }
        r.set_carry(false);
        // A nonzero status still returns with carry clear and a valid table pointer, so the caller
        // has to check AH as well.
        r.set_ah(status);
        r.es = table;
        r.set_bx(0);
    }
};

// A Windows PC with the card at 220h (IRQ 5, DMA 1 and 5, MPU 330h); the test plays MMSYSTEM and the
// application.
struct AuxRig {
    // Must stay ahead of pc, which is built from it; members are initialised in declaration order.
    std::filesystem::path dir = fresh_dir();
    w::WindowsPc pc;
    hw::InterruptControllers pic{pc.machine};
    hw::DmaControllers dma{pc.machine};
    std::unique_ptr<hw::SoundCard> card;
    SystemConfigBios bios{pc.machine, pc.kernel};
    std::unique_ptr<fake::SoundVxd> vxd;
    std::unique_ptr<sound::Mirfoaux> drv;
    uint16_t app = 0;

    explicit AuxRig(hw::SoundCard::Config cfg = {}, bool enhanced = false, const std::string& ini = GOOD_INI)
        : pc(dir, enhanced) {
        card = std::make_unique<hw::SoundCard>(pc.machine, dma, cfg);
        if (enhanced) vxd = std::make_unique<fake::SoundVxd>(pc.machine);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the driver reads it.
        std::ofstream(dir / "SYSTEM.INI") << ini;
        app = pc.kernel.GlobalAlloc(w::GMEM_FIXED, 0x1000);
    }
    ~AuxRig() {
        // The driver goes first, while the card and machine it uses still exist. The error_code
        // overload below keeps a failed removal from throwing out of the destructor.
        drv.reset();
        card.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Loads the module as MMSYSTEM does, ending with DRVM_INIT to the device entry.
    w::MmSystem::LoadResult load() {
        drv = std::make_unique<sound::Mirfoaux>(pc.machine, pc.kernel, pc.user, pc.mmsystem);
        return pc.mmsystem.load(drv->module());
    }
    uint32_t proc(uint16_t msg, uint32_t p1 = 0, uint32_t p2 = 0) {
        return drv->DRIVERPROC(w::MmSystem::DRIVER_ID, w::MmSystem::DRIVER_HANDLE, msg, p1, p2);
    }
    uint32_t aux(uint16_t msg, uint32_t p1 = 0, uint32_t p2 = 0, uint16_t device = 0) {
        return drv->AUXMESSAGE(device, msg, 0, p1, p2);
    }
    // GETVOLUME into the application's memory.
    uint32_t volume(uint16_t device) {
        FarPtr out{app, 0x100};
        // The marker exposes a call that reports success without storing a volume.
        pc.machine.memory().write32(out, 0xDEADBEEF);
        EXPECT_EQ(aux(w::AUXDM_GETVOLUME, out.to_dword(), 0, device), 0u);
        return pc.machine.memory().read32(out);
    }
    std::vector<std::string> box_texts() const {
        std::vector<std::string> v;
        for (const auto& b : pc.user.message_boxes()) v.push_back(b.text);
        return v;
    }
};

} // namespace auxrig
