/*
 * Records message boxes, finished dialogs and default driver calls in lists that can be read back,
 * without waiting for a person. DialogBox runs the procedure synchronously, and the procedure
 * stops its loop by calling EndDialog, which passes the result through shared members.
 */
#include "platform/win16/user.h"

namespace win16 {

int16_t User::MessageBox(uint16_t owner, const std::string& text, const std::string& caption, uint16_t flags) {
    boxes_.push_back({owner, text, caption, flags});
    return IDOK;
}

int User::LoadString(uint16_t instance, uint16_t id, x86::FarPtr buf, int size) {
    auto text = k_.string_resource(instance, id);
    if (!text || size <= 0) return 0;
    std::string s = *text;
    // One byte is kept for the NUL: with size 5, "Hello" becomes "Hell" and 4 is returned.
    if (s.size() > size_t(size - 1)) s.resize(size_t(size - 1));
    std::vector<uint8_t> bytes(s.begin(), s.end());
    bytes.push_back(0);
    k_.memory().write_bytes(buf, bytes);
    return int(s.size());
}

int16_t User::DialogBox(uint16_t instance, uint16_t template_id, uint16_t parent, const DialogProc& proc) {
    const DialogTemplate* t = k_.dialog_resource(instance, template_id);
    if (!t) return -1;
    uint16_t dialog = next_dialog_++;
    uint16_t outer = open_dialog_;
    open_dialog_ = dialog;
    ended_ = false;
    proc(dialog, WM_INITDIALOG, 0, 0);
    // Queued only after WM_INITDIALOG, so a procedure that ends the dialog there leaves no unused
    // OK press in the script.
    if (script_.empty() && !ended_) script_.push_back({WM_COMMAND, uint16_t(IDOK), 0});
    while (!ended_ && !script_.empty()) {
        DialogEvent e = script_.front();
        // Removed before the call, so a dialog opened by the procedure does not receive the same
        // event again.
        script_.pop_front();
        proc(dialog, e.msg, e.wparam, e.lparam);
    }
    int16_t result = ended_ ? end_result_ : int16_t(-1);
    open_dialog_ = outer;
    dialogs_.push_back({template_id, parent, t->caption, result});
    return result;
}

void User::EndDialog(uint16_t dialog, int16_t result) {
    if (dialog != open_dialog_) return;
    ended_ = true;
    end_result_ = result;
}

uint32_t User::DefDriverProc(uint32_t driver_id, uint16_t driver, uint16_t msg, uint32_t lparam1,
                             uint32_t lparam2) {
    def_calls_.push_back({driver_id, driver, msg, lparam1, lparam2});
    return 0;
}

} // namespace win16
