/*
 * Plays a table of notes by programming timer channel 2 and gating it to the speaker, with delays
 * setting the length. The keyboard is polled only between steps, so a key press lets the current
 * step finish.
 */
#include "dosutil/spktest/spktest.h"

#include "platform/dos/crt.h"

namespace spktest {

namespace {

constexpr uint16_t TIMER_CHANNEL2 = 0x42, TIMER_CONTROL = 0x43, SYSTEM_CONTROL = 0x61;
constexpr uint8_t CHANNEL2_SQUARE_WAVE = 0xB6;  // channel 2, low then high byte, mode 3, binary
constexpr uint8_t SPEAKER_BITS = 0x03;          // timer 2 gate and speaker data

void sound(dos::Process& p, unsigned frequency) {
    // 1000 Hz gives 1193 (04A9h), sent as A9h, then 04h. Below 19 Hz the quotient no longer fits
    // 16 bits, and 0 would divide by zero.
    uint16_t divisor = uint16_t(TIMER_CLOCK_HZ / frequency);
    dos::crt::outp(p, TIMER_CONTROL, CHANNEL2_SQUARE_WAVE);
    dos::crt::outp(p, TIMER_CHANNEL2, uint8_t(divisor));
    dos::crt::outp(p, TIMER_CHANNEL2, uint8_t(divisor >> 8));
    uint8_t control = dos::crt::inp(p, SYSTEM_CONTROL);
    if ((control & SPEAKER_BITS) != SPEAKER_BITS) dos::crt::outp(p, SYSTEM_CONTROL, control | SPEAKER_BITS);
}

void nosound(dos::Process& p) {
    dos::crt::outp(p, SYSTEM_CONTROL, dos::crt::inp(p, SYSTEM_CONTROL) & uint8_t(~SPEAKER_BITS));
}

// Function 01h clears the zero flag when a key waits, but leaves the key in the buffer.
bool key_waiting(dos::Process& p) {
    x86::Regs r;
    r.set_ah(0x01);
    p.int86(0x16, r);
    return !r.zero();
}

void read_key(dos::Process& p) {
    x86::Regs r;
    r.set_ah(0x00);
    p.int86(0x16, r);
}

void play_step(dos::Process& p, int step) {
    int note = tune_notes[size_t(step)];
    unsigned units = unsigned(tune_durations[size_t(step)]);
    if (note != 0) sound(p, unsigned(note_frequencies[size_t(note)]));
    else nosound(p);
    dos::crt::delay(p, units * TONE_MS_PER_UNIT);
    nosound(p);
    dos::crt::delay(p, units * GAP_MS_PER_UNIT);
}

} // namespace

int play_tune(dos::Process& p) {
    dos::crt::printf(p, "Testing sound... press any key to stop\n");
    for (int step = 1;; step = step == TUNE_STEPS ? 1 : step + 1) {
        play_step(p, step);
        if (key_waiting(p)) break;
    }
    // Removes the key that ended the loop, so the next program does not receive it.
    read_key(p);
    nosound(p);
    return 0;
}

} // namespace spktest
