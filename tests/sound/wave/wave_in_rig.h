#pragma once
#include "platform/win16/wave_in_messages.h"
#include "tests/sound/wave/rig.h"

#include <functional>

namespace rig {

// The sound rig with the test as a recording application: it opens wave input, queues blocks and keeps, for
// every WIM_DATA, the block's state and contents at the moment of the callback.
struct InRig : SoundRig {
    struct Returned {
        uint32_t header;
        uint32_t flags, recorded;
        std::vector<uint8_t> data;  // the recorded bytes, dwBytesRecorded of them
        bool at_interrupt;
    };
    uint32_t in_user = 0;
    std::vector<Returned> returned;
    std::function<void(FarPtr)> on_data;  // runs inside the WIM_DATA callback, after the block was noted

    explicit InRig(hw::SoundCard::Config cfg = {}, const std::string& ini = GOOD_INI, bool enhanced = false)
        : SoundRig(cfg, enhanced, ini) {
        pc.mmsystem.on_callback = [this](const w::MmSystem::Callback& c) {
            if (c.msg != w::WIM_DATA) return;
            FarPtr h = FarPtr::from_dword(c.param1);
            w::WaveHdr v = hdr(h);
            returned.push_back({c.param1, v.dwFlags, v.dwBytesRecorded,
                                mem().read_bytes(FarPtr::from_dword(v.lpData), v.dwBytesRecorded), c.at_interrupt});
            if (on_data) on_data(h);
        };
    }

    uint32_t wid(uint16_t msg, uint32_t p1 = 0, uint32_t p2 = 0, uint16_t device = 0) {
        return drv->WIDMESSAGE(device, msg, in_user, p1, p2);
    }
    uint32_t open_in(const w::PcmWaveFormat& f, uint32_t flags = w::CALLBACK_FUNCTION) {
        FarPtr fmt = alloc(sizeof f);
        mem().write(fmt, f);
        FarPtr desc = alloc(sizeof(w::WaveOpenDesc));
        mem().write(desc, w::WaveOpenDesc{HWAVE, fmt.to_dword(), CALLBACK, INSTANCE});
        FarPtr user_ptr = alloc(4);
        uint32_t r = drv->WIDMESSAGE(0, w::WIDM_OPEN, user_ptr.to_dword(), desc.to_dword(), flags);
        if (r == 0 && !(flags & w::WAVE_FORMAT_QUERY)) in_user = mem().read32(user_ptr);
        return r;
    }
    // A prepared block of `size` bytes whose data area holds a filler the recording must overwrite.
    FarPtr block(uint16_t size, uint32_t flags = w::WHDR_PREPARED) {
        FarPtr d = alloc(size);
        mem().write_bytes(d, std::vector<uint8_t>(size, 0x5A));
        FarPtr h = alloc(sizeof(w::WaveHdr));
        mem().write(h, w::WaveHdr{d.to_dword(), size, 0, 0, flags, 0, 0, 0});
        return h;
    }
    uint32_t add(FarPtr h) { return wid(w::WIDM_ADDBUFFER, h.to_dword(), sizeof(w::WaveHdr)); }
    std::vector<uint32_t> returned_headers() const {
        std::vector<uint32_t> v;
        for (const auto& r : returned) v.push_back(r.header);
        return v;
    }
    uint32_t position(uint16_t type = w::TIME_BYTES) {
        FarPtr t = alloc(sizeof(w::MmTime));
        mem().write(t, w::MmTime{type, 0, {0, 0}});
        wid(w::WIDM_GETPOS, t.to_dword(), sizeof(w::MmTime));
        return mem().read<w::MmTime>(t).value;
    }
    // Runs the clock in small steps until `n` blocks have come back or `limit_ms` passed.
    void run_until_returned(size_t n, uint64_t limit_ms = 10000) {
        for (uint64_t t = 0; t < limit_ms && returned.size() < n; t += 5) run_ms(5);
    }
};

} // namespace rig
