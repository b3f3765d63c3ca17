#pragma once
#include "platform/dos/dos.h"

#include <array>
#include <cstdint>

namespace spktest {

// Tables indexed from 1, as the tune refers to them; element 0 is unused.
constexpr std::array<int16_t, 31> note_frequencies = {
    0,    530,  561,  595,  630,  667,  707,  749,  794,  841,  891,  944,  1000, 1059, 1122, 1189,
    1260, 1335, 1414, 1498, 1587, 1682, 1782, 1888, 2000, 2119, 2245, 2378, 2520, 2670, 2829};
constexpr int TUNE_STEPS = 46;
constexpr std::array<int16_t, TUNE_STEPS + 1> tune_notes = {
    0,
    10, 10, 12, 9,  10, 12, 14, 14, 15, 14,  // steps 1-10
    12, 10, 12, 10, 9,  10, 10, 12, 14, 15,  // 11-20
    17, 17, 17, 17, 15, 14, 15, 15, 15, 15,  // 21-30
    14, 12, 14, 15, 14, 12, 10, 14, 15, 17,  // 31-40
    19, 15, 14, 12, 10, 0};                  // 41-46, ending on a rest
// In units of 200 ms: 90 % of a unit sounds, 10 % is silent.
constexpr std::array<int16_t, TUNE_STEPS + 1> tune_durations = {
    0,
    4, 4, 4, 6, 2, 4, 4, 4, 4, 6,  // steps 1-10
    2, 4, 4, 4, 4, 4, 2, 2, 2, 2,  // 11-20
    4, 4, 4, 6, 2, 4, 4, 4, 4, 6,  // 21-30
    2, 4, 4, 2, 2, 2, 2, 6, 2, 4,  // 31-40
    2, 2, 4, 4, 8, 8};             // 41-46
constexpr unsigned TONE_MS_PER_UNIT = 180, GAP_MS_PER_UNIT = 20;
constexpr uint32_t TIMER_CLOCK_HZ = 1193181;

// Plays the tune on the PC speaker, round and round, until a key is pressed; the program's main.
int play_tune(dos::Process& p);

} // namespace spktest
