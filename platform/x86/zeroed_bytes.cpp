/*
 * Takes its memory from private anonymous mmap pages, which the kernel supplies zeroed, and gives
 * it back with munmap once, because a move leaves the source null and empty.
 */
#include "platform/x86/zeroed_bytes.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace x86 {

ZeroedBytes::ZeroedBytes(size_t size) : size_(size) {
    // mmap rejects a zero length, so an empty block keeps a null pointer.
    if (size == 0) return;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
}

ZeroedBytes::~ZeroedBytes() { release(); }

ZeroedBytes::ZeroedBytes(ZeroedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ZeroedBytes& ZeroedBytes::operator=(ZeroedBytes&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void ZeroedBytes::release() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

} // namespace x86
