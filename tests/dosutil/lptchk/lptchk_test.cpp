/*
 * Runs the parallel port check program inside an emulated PC and compares its exit code and
 * console text with fixed expectations. What is attached to the machine before the run decides the
 * outcome: a port that echoes, one with fixed registers, or none. The loopback test also records
 * the port traffic, which shows accesses that print nothing.
 */
#include "dosutil/lptchk/lptchk.h"

#include "platform/hw/parallel.h"
#include "platform/pc/dos_pc.h"

#include <gtest/gtest.h>

namespace {

using x86::port_in;
using x86::port_out;

TEST(Lptchk, LoopbackPortReadsBackEveryPattern) {
    pc::DosPc pc;
    hw::ParallelPort lpt(pc.machine, hw::ParallelPort::Mode::Loopback);
    pc.machine.ports().start_recording();
    EXPECT_EQ(pc.dos.run("LPTCHK", lptchk::main), 0);
    EXPECT_EQ(pc.dos.console(),
              "Writing 0Ch to ctrl port..Read back data 0Ch\r\n"
              "Writing AAh to data port..Read back data AAh\r\n"
              "Writing 55h to data port..Read back data 55h\r\n"
              "Writing ECh to ctrl port..Read back data ECh\r\n"
              "Status port reads DFh\r\n");
    std::vector<x86::PortAccess> lpt_traffic;
    for (const auto& a : pc.machine.ports().stop_recording())
        if (a.port >= 0x378 && a.port <= 0x37A) lpt_traffic.push_back(a);
    // The control port gets 0Ch a second time before the status read; this write prints nothing,
    // so only the traffic shows it.
    EXPECT_EQ(lpt_traffic, (std::vector<x86::PortAccess>{
                               port_out(0x37A, 0x0C), port_in(0x37A, 0x0C), port_out(0x378, 0xAA),
                               port_in(0x378, 0xAA), port_out(0x378, 0x55), port_in(0x378, 0x55),
                               port_out(0x37A, 0xEC), port_in(0x37A, 0xEC), port_out(0x37A, 0x0C),
                               port_in(0x379, 0xDF)}));
}

TEST(Lptchk, PrintsWhatReadsBackNotWhatWasWritten) {
    struct Case {
        const char* name;
        std::optional<hw::ParallelPort::Fixed> fixed;
        const char* expected;
    };
    // The fixed values stand in address order: data 00h, status 78h, control E0h.
    const Case cases[] = {
        {"stuck registers", hw::ParallelPort::Fixed{0x00, 0x78, 0xE0},
         "Writing 0Ch to ctrl port..Read back data E0h\r\n"
         "Writing AAh to data port..Read back data 00h\r\n"
         "Writing 55h to data port..Read back data 00h\r\n"
         "Writing ECh to ctrl port..Read back data E0h\r\n"
         "Status port reads 78h\r\n"},
        {"no port", std::nullopt,
         "Writing 0Ch to ctrl port..Read back data FFh\r\n"
         "Writing AAh to data port..Read back data FFh\r\n"
         "Writing 55h to data port..Read back data FFh\r\n"
         "Writing ECh to ctrl port..Read back data FFh\r\n"
         "Status port reads FFh\r\n"},
    };
    for (const Case& c : cases) {
        pc::DosPc pc;
        // Left empty for the second case, where every read gives FFh. Declared after pc, so it is
        // destroyed before the machine it was attached to.
        std::optional<hw::ParallelPort> lpt;
        if (c.fixed) lpt.emplace(pc.machine, hw::ParallelPort::Mode::Fixed, *c.fixed);
        EXPECT_EQ(pc.dos.run("LPTCHK", lptchk::main), 0) << c.name;
        EXPECT_EQ(pc.dos.console(), c.expected) << c.name;
    }
}

} // namespace
