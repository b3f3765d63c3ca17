#pragma once
#include "platform/win16/kernel.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace win16 {

constexpr uint16_t MB_OK = 0x0000, MB_ICONHAND = 0x0010, MB_SYSTEMMODAL = 0x1000;
constexpr int16_t IDOK = 1, IDCANCEL = 2;
constexpr uint16_t WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111;

// The USER services a driver calls. Message boxes and dialogs are modal on a real desktop; here they are
// recorded, and a dialog is driven by a script of the messages the user's actions would send.
class User {
public:
    explicit User(Kernel& k) : k_(k) {}

    struct MessageBoxCall {
        uint16_t owner;
        std::string text, caption;
        uint16_t flags;
    };
    int16_t MessageBox(uint16_t owner, const std::string& text, const std::string& caption, uint16_t flags);
    const std::vector<MessageBoxCall>& message_boxes() const { return boxes_; }
    void clear_message_boxes() { boxes_.clear(); }

    // Copies the string resource into buf (at most size-1 characters and a NUL); returns the characters
    // copied, 0 when the string does not exist.
    int LoadString(uint16_t instance, uint16_t id, x86::FarPtr buf, int size);

    using DialogProc = std::function<int16_t(uint16_t dialog, uint16_t msg, uint16_t wparam, uint32_t lparam)>;
    struct DialogEvent {
        uint16_t msg, wparam;
        uint32_t lparam;
    };
    // Runs a modal dialog: WM_INITDIALOG, then the scripted events (by default one WM_COMMAND IDOK, the OK
    // button) until the procedure calls EndDialog. Returns EndDialog's result, or -1 when the template does
    // not exist or the script ran out first.
    int16_t DialogBox(uint16_t instance, uint16_t template_id, uint16_t parent, const DialogProc& proc);
    void EndDialog(uint16_t dialog, int16_t result);
    void script_dialog(std::vector<DialogEvent> events) { script_ = std::deque(events.begin(), events.end()); }
    struct DialogShown {
        uint16_t template_id, parent;
        std::string caption;
        int16_t result;
    };
    const std::vector<DialogShown>& dialogs() const { return dialogs_; }

    // The default handling of installable-driver messages: recorded, answers 0.
    struct DriverCall {
        uint32_t driver_id;
        uint16_t driver;
        uint16_t msg;
        uint32_t lparam1, lparam2;
        friend bool operator==(const DriverCall&, const DriverCall&) = default;
    };
    uint32_t DefDriverProc(uint32_t driver_id, uint16_t driver, uint16_t msg, uint32_t lparam1, uint32_t lparam2);
    const std::vector<DriverCall>& default_driver_calls() const { return def_calls_; }

private:
    Kernel& k_;
    std::vector<MessageBoxCall> boxes_;
    std::deque<DialogEvent> script_;
    std::vector<DialogShown> dialogs_;
    std::vector<DriverCall> def_calls_;
    uint16_t next_dialog_ = 0x4000;
    uint16_t open_dialog_ = 0;
    bool ended_ = false;
    int16_t end_result_ = 0;
};

} // namespace win16
