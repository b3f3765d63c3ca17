#pragma once
#include "platform/x86/memory.h"

#include <cstdint>

namespace planar {

// The caller's stack as a drawing entry finds it: SS, and SP without the entry's return address. Windows keeps
// a header at the bottom of a task's stack segment; the stack-room check reads two of its words.
struct TaskStack {
    static constexpr uint16_t STACK_LIMIT = 0x0A;   // the lowest offset SP may reach
    static constexpr uint16_t LOWEST_USED = 0x0C;  // the lowest SP seen so far
    uint16_t ss = 0;
    uint16_t sp = 0;
};

struct StackRoom {
    bool ok;
    uint32_t dx_ax;  // 8000h:0000h on failure
};

// Takes `bytes` from the stack for the caller, who gives them back by restoring SP from its frame. Fails,
// with the limit stored as the lowest-used word, when the bytes are not below SP or SP would pass the limit.
StackRoom vga_check_stack_room(x86::Memory& mem, TaskStack& stack, uint16_t bytes);

// Restores SP when an entry that asked for stack room returns.
class StackFrame {
public:
    explicit StackFrame(TaskStack& s) : s_(s), sp_(s.sp) {}
    ~StackFrame() { s_.sp = sp_; }
    StackFrame(const StackFrame&) = delete;
    StackFrame& operator=(const StackFrame&) = delete;

private:
    TaskStack& s_;
    uint16_t sp_;
};

} // namespace planar
