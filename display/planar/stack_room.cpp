/*
 * Takes a drawing entry's stack room by lowering the caller's SP, and keeps the lowest SP seen in
 * the task's stack header.
 */
#include "display/planar/stack_room.h"

namespace planar {

StackRoom vga_check_stack_room(x86::Memory& mem, TaskStack& stack, uint16_t bytes) {
    uint16_t limit = mem.read16({stack.ss, TaskStack::STACK_LIMIT});
    // The first test keeps the 16-bit subtraction from wrapping.
    if (bytes >= stack.sp || uint16_t(stack.sp - bytes) < limit) {
        mem.write16({stack.ss, TaskStack::LOWEST_USED}, limit);
        return {false, 0x80000000u};
    }
    uint16_t sp = uint16_t(stack.sp - bytes);
    if (sp < mem.read16({stack.ss, TaskStack::LOWEST_USED})) mem.write16({stack.ss, TaskStack::LOWEST_USED}, sp);
    stack.sp = sp;
    return {true, 0};
}

} // namespace planar
