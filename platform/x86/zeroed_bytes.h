#pragma once
#include <cstddef>
#include <cstdint>

namespace x86 {

// A block of bytes that starts zeroed without being written: the operating system hands out zero pages on
// first touch, so a machine's megabytes of memory cost nothing until they are used.
class ZeroedBytes {
public:
    explicit ZeroedBytes(size_t size);
    ~ZeroedBytes();
    ZeroedBytes(ZeroedBytes&& other) noexcept;
    ZeroedBytes& operator=(ZeroedBytes&& other) noexcept;
    ZeroedBytes(const ZeroedBytes&) = delete;
    ZeroedBytes& operator=(const ZeroedBytes&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void release();

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace x86
