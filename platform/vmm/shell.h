#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vmm {

// The SHELL device's message service: SHELL_Message shows a message box in the Windows session on behalf of a
// virtual machine. The stand-in keeps every message in order.
class Shell {
public:
    static constexpr uint32_t MB_ICONEXCLAMATION = 0x30;

    struct Message {
        uint32_t vm;
        uint32_t flags;
        std::string text;
        std::optional<std::string> caption;  // none: the default caption
        bool has_callback;
        friend bool operator==(const Message&, const Message&) = default;
    };

    void shell_message(uint32_t vm, uint32_t flags, std::string text, std::optional<std::string> caption,
                       bool has_callback) {
        log_.push_back({vm, flags, std::move(text), std::move(caption), has_callback});
    }
    const std::vector<Message>& messages() const { return log_; }
    std::vector<Message> messages_for(uint32_t vm) const {
        std::vector<Message> v;
        for (const auto& m : log_)
            if (m.vm == vm) v.push_back(m);
        return v;
    }

private:
    std::vector<Message> log_;
};

} // namespace vmm
