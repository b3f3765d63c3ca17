// The operator console: the hot keys on int 09h, and the text-mode windows the scheduler shows for them and
// for printer notices. A window keeps the screen cells under it in the SCREEN file while it shows.
#include "peernet/server/fixed_data.h"
#include "peernet/server/server.h"
#include "platform/bios/bios.h"

#include <algorithm>
#include <stdexcept>

namespace peernet::server {

namespace {

const char* const SCREEN_FILE = "C:\\TRELNT\\TRLCTL\\SCREEN";

constexpr uint8_t SCAN_N = 0x31, SCAN_DEL = 0x53;
constexpr uint8_t KEY_ESCAPE = 0x1B, KEY_ENTER = 0x0D;
constexpr uint8_t FRAME_TOP_LEFT = 0xC9, FRAME_LINE = 0xCD, FRAME_TOP_RIGHT = 0xBB, FRAME_SIDE = 0xBA,
                  FRAME_BOTTOM_LEFT = 0xC8, FRAME_BOTTOM_RIGHT = 0xBC;
constexpr uint16_t CURSOR_HIDDEN = 0x2000;
constexpr unsigned REDRAW_POLLS = 1000, KEYBOARD_BUFFER_KEYS = 128;
constexpr uint8_t PRINTER_CONDITIONS = PRN_HALTED | PRN_NEW_FORM | PRN_OFF_LINE | PRN_NO_PAPER;

std::string number_text(uint32_t n) { return std::to_string(n); }

} // namespace

// Top row, left column, inner height, width (frame included), the column values end at, title, key line.
struct ConsoleWindow {
    unsigned top, left, height, width, value;
    const char* title;
    const char* keys;
    unsigned right() const { return left + width - 1; }
    unsigned bottom() const { return top + height + 1; }
};

namespace {

using Window = ConsoleWindow;
using Screen = ConsoleScreen;

const Window MENU{1, 9, 5, 64, 0, " TRELNT Server ", " Valid keys:  Escape (Exit), Number "};
const Window INFO{1, 13, 8, 56, 67, " Server Info ", " Valid keys:  Escape (Exit) "};
const Window STATS1{1, 13, 8, 56, 67, " Stats 1 ", " Valid keys:  Escape (Exit),  Enter (More Stats) "};
const Window STATS2{1, 13, 8, 56, 67, " Stats 2 ", " Valid keys:  Escape (Exit) "};
const Window PRINTER{1, 13, 7, 56, 58, " Trellnet Printer Status ", " Valid keys:  Escape (Exit) "};
const Window SHUT_DOWN{1, 13, 7, 56, 67, " Trellnet Server Shut Down ", " Valid keys:  Escape (Abort), Number, CTL-ALT-DEL "};

const Window& window_of(Screen s) {
    switch (s) {
    case Screen::Info: return INFO;
    case Screen::Stats1: return STATS1;
    case Screen::Stats2: return STATS2;
    case Screen::Printer: return PRINTER;
    case Screen::ShutDown: return SHUT_DOWN;
    default: return MENU;
    }
}

} // namespace

// ---- hot keys ------------------------------------------------------------------------------------------------

// The keyboard interrupt, before the previous handler: Alt+Shift+N asks for the console, Ctrl+Alt+Del for the
// shut-down screen (or, while that shows, for the restart). A key taken is acknowledged to the keyboard and the
// interrupt controller and goes no further.
bool Server::take_hot_key() {
    uint8_t scan = m_.ports().in8(0x60);
    uint8_t shift = mem().read8_phys(bios::BDA_SHIFT_FLAGS);
    bool alt = shift & bios::SHIFT_ALT, ctrl = shift & bios::SHIFT_CTRL;
    bool shifted = shift & (bios::SHIFT_LEFT | bios::SHIFT_RIGHT);
    if (scan == SCAN_N && alt && shifted) {
        console_request_ = true;
    } else if (scan == SCAN_DEL && ctrl && alt) {
        if (initialising_ || down_) return false;
        if (showing_ == Screen::ShutDown) restart_key_ = true;
        else shut_down_request_ = true;
    } else {
        return false;
    }
    uint8_t control = m_.ports().in8(0x61);
    m_.ports().out8(0x61, uint8_t(control | 0x80));
    m_.ports().out8(0x61, control);
    m_.ports().out8(0x20, 0x20);
    return true;
}

void Server::serve_hot_keys() {
    if (shut_down_request_) {
        shut_down_request_ = false;
        show_screen(Screen::ShutDown);
    } else if (console_request_) {
        console_request_ = false;
        show_screen(Screen::Menu);
    }
    if (!down_) serve_printer_notices();
}

// A printer whose condition the operator has not seen gets its status screen; afterwards a printer that waits
// for a new form takes the job's paper type, and the printer starts afresh.
void Server::serve_printer_notices() {
    for (unsigned i = 0; i < cfg_.printers; ++i) {
        PrinterControl p = printer(i);
        if (p.flags == PRN_FREE || !(p.flags & PRINTER_CONDITIONS) || p.notice == NOTICE_SHOWN) continue;
        p.notice = NOTICE_SHOWN;
        put_printer(i, p);
        show_screen(Screen::Printer, i);
        if (restarted_) return;
        p = printer(i);
        if (p.flags & PRN_NEW_FORM) {
            p.paper = p.job_paper;
            for (auto& [id, paper] : paper_table_)
                if (id == p.resource_id) paper = p.job_paper;
        }
        p.flags = uint8_t(p.flags & ~(PRN_OFF_LINE | PRN_NEW_FORM | PRN_NO_PAPER));
        p.progress = interval_marker();
        put_printer(i, p);
    }
}

// ---- showing a screen ----------------------------------------------------------------------------------------

void Server::show_screen(Screen screen, unsigned printer_index) {
    if (initialising_) return;
    uint16_t saved_psp = current_psp();
    use_server_psp();
    Regs v;
    v.set_ah(0x0F);
    m_.interrupt(0x10, v);
    uint8_t mode = v.al();
    video_page_ = v.bh();
    if (mode != 2 && mode != 3 && mode != 7) {
        if (screen == Screen::ShutDown) restart_machine();
        else beep();
        set_current_psp(saved_psp);
        return;
    }
    Regs c;
    c.set_ah(0x03);
    c.set_bh(video_page_);
    m_.interrupt(0x10, c);
    uint16_t position = c.dx(), shape = c.cx();
    Regs ega;
    ega.set_ah(0x12);
    ega.set_bl(0x10);
    m_.interrupt(0x10, ega);
    bool mono = ega.bl() == 0x10 ? mode == 7 : ega.bh() == 1;
    frame_attribute_ = mono ? 0x70 : 0x4F;
    inside_attribute_ = mono ? 0x07 : 0x1F;
    // Keys come in through the server's own keyboard handler, first in the chain while the screen shows, and
    // with interrupts enabled though the scheduler may run inside the timer interrupt.
    bool interrupts = m_.interrupts_enabled();
    m_.sti();
    FarPtr keyboard = m_.vector(0x09);
    m_.set_vector(0x09, int09_entry_);
    for (unsigned i = 0; i < KEYBOARD_BUFFER_KEYS; ++i) {
        Regs k;
        k.set_ah(0x01);
        m_.interrupt(0x16, k);
        if (k.zero()) break;
        k.set_ah(0x00);
        m_.interrupt(0x16, k);
    }
    Regs hide;
    hide.set_ah(0x01);
    hide.set_cx(CURSOR_HIDDEN);
    m_.interrupt(0x10, hide);
    restart_key_ = false;
    switch (screen) {
    case Screen::Menu: run_menu(); break;
    case Screen::ShutDown: run_shut_down_screen(); break;
    default: run_value_screen(screen, printer_index); break;
    }
    showing_ = Screen::None;
    if (restarted_) return;
    Regs s;
    s.set_ah(0x01);
    s.set_cx(shape);
    m_.interrupt(0x10, s);
    Regs p;
    p.set_ah(0x02);
    p.set_bh(video_page_);
    p.set_dx(position);
    m_.interrupt(0x10, p);
    pause_ticks(2);
    m_.set_vector(0x09, keyboard);
    if (!interrupts) m_.cli();
    set_current_psp(saved_psp);
}

void Server::run_menu() {
    for (;;) {
        showing_ = Screen::Menu;
        if (!open_window(MENU)) return;
        draw_lines(MENU, {{"1.  Info", ""}, {"2.  Stats", ""}, {"3.  Printers", ""}, {"", ""}, {"Request: ", ""}});
        Screen next = Screen::None;
        while (next == Screen::None) {
            uint8_t ascii = uint8_t(console_key(MENU, Screen::Menu, 0).value_or(KEY_ESCAPE));
            if (ascii == KEY_ESCAPE) break;
            if (ascii <= ' ') continue;
            if (ascii == '1') next = Screen::Info;
            else if (ascii == '2') next = Screen::Stats1;
            else if (ascii == '3') next = Screen::Printer;
            else beep();
        }
        close_window(MENU);
        if (next == Screen::None) return;
        if (next == Screen::Info) run_value_screen(Screen::Info);
        else if (next == Screen::Stats1) run_stats();
        else run_printer_screens();
    }
}

void Server::run_stats() {
    showing_ = Screen::Stats1;
    if (!open_window(STATS1)) return;
    draw_lines(STATS1, screen_lines(Screen::Stats1, 0));
    for (;;) {
        uint8_t ascii = uint8_t(console_key(STATS1, Screen::Stats1, 0).value_or(KEY_ESCAPE));
        if (ascii == KEY_ESCAPE) break;
        if (ascii == KEY_ENTER) {
            close_window(STATS1);
            run_value_screen(Screen::Stats2);
            return;
        }
    }
    close_window(STATS1);
}

void Server::run_printer_screens() {
    for (unsigned i = 0; i < cfg_.printers; ++i)
        if (printer(i).flags != PRN_FREE) run_value_screen(Screen::Printer, i);
}

// A screen of values that closes with Escape.
void Server::run_value_screen(Screen screen, unsigned printer_index) {
    const Window& w = window_of(screen);
    showing_ = screen;
    if (!open_window(w)) return;
    draw_lines(w, screen_lines(screen, printer_index));
    while (uint8_t(console_key(w, screen, printer_index).value_or(KEY_ESCAPE)) != KEY_ESCAPE) {
    }
    close_window(w);
}

void Server::run_shut_down_screen() {
    showing_ = Screen::ShutDown;
    if (!open_window(SHUT_DOWN)) return;
    draw_lines(SHUT_DOWN, screen_lines(Screen::ShutDown, 0));
    beep();
    for (;;) {
        std::optional<uint16_t> key = console_key(SHUT_DOWN, Screen::ShutDown, 0);
        if (!key || uint8_t(*key) == '2') {
            restart_machine();
            return;
        }
        uint8_t ascii = uint8_t(*key);
        if (ascii == KEY_ESCAPE) break;
        if (ascii == '1') {
            disable_server();
            break;
        }
        beep();
    }
    close_window(SHUT_DOWN);
}

std::vector<Server::Line> Server::screen_lines(Screen screen, unsigned printer_index) {
    auto n = [](uint32_t v) { return number_text(v); };
    const Statistics& s = stats_;
    switch (screen) {
    case Screen::Info: {
        std::string name(reinterpret_cast<const char*>(cfg_.name), std::find(cfg_.name, cfg_.name + 16, 0) - cfg_.name);
        return {{"Server name: " + name, ""},
                {"Current number of active connections:", n(s.active_connections)},
                {"Current files open by Trellnet:", n(s.open_handles)},
                {"A:", n(s.slots_in_use)},
                {"B:", n(0)},
                {"C:", n(s.idle_listens)},
                {"D:", n(s.free_buffers)},
                {"E:", n(s.locks_held)}};
    }
    case Screen::Stats1:
        return {{"F:", n(s.packets_received)}, {"G:", n(s.duplicates)},       {"H:", n(s.listens_idle)},
                {"I:", n(s.busy_replies)},     {"J:", n(s.busy_for_buffers)}, {"K:", n(s.unsupported)},
                {"L:", n(s.watchdog_drops)},   {"M:", n(s.forced_runs)}};
    case Screen::Stats2:
        return {{"N:", n(s.reply_ecb_busy)}, {"O:", n(s.dropped)},    {"P:", n(s.io_in_use)}, {"Q:", n(s.io_hits)},
                {"R:", n(s.swaps_busy)},     {"S:", n(s.swaps_idle)}, {"T:", n(s.unswapped)}};
    case Screen::Printer: {
        PrinterControl p = printer(printer_index);
        int r = find_resource_by_id(p.resource_id);
        std::string name;
        if (r >= 0) {
            SharedResource res = resource(unsigned(r));
            name.assign(reinterpret_cast<const char*>(res.name), std::find(res.name, res.name + 16, 0) - res.name);
        }
        const char* flags = p.flags == 0                     ? "Ready for print jobs"
                            : (p.flags & PRN_BUFFER_EMPTY)   ? "   Buffer filling   "
                            : (p.flags & PRN_PRINTING)       ? " Printer is printing"
                                                             : "                    ";
        const char* state = (p.flags & PRN_NEW_FORM)   ? "Waiting for new form"
                            : (p.flags & PRN_NO_PAPER) ? "Printer out of paper"
                            : (p.flags & PRN_OFF_LINE) ? "  Printer off line  "
                            : (p.flags & PRN_HALTED)   ? "   Printer halted   "
                                                       : "       Normal       ";
        Line last{"", ""};
        if (p.flags & PRN_NEW_FORM) last = {"Please change paper to type number:", n(p.job_paper)};
        else if (p.flags & PRN_OFF_LINE) last = {"Printer seems to be off line.", ""};
        else if (p.flags & PRN_HALTED) last = {"Possible printer port configuration error.", ""};
        return {{"Printer name:", name},
                {"Current printer flags:", flags},
                {"Current printer state:", state},
                {"Current printer paper type:", n(p.paper)},
                {"", ""},
                last};
    }
    case Screen::ShutDown:
        return {{"Current number of active connections:", n(s.active_connections)},
                {"Current files open by Trellnet:", n(s.open_handles)},
                {"", ""},
                {"1. Disable server without rebooting.", ""},
                {"2. (or CTL-ALT-DEL)  Reboot machine.", ""},
                {"", ""},
                {"Request: ", ""}};
    default:
        return {};
    }
}

// Waits for a key while a window shows: polls the keyboard, lets background work go on through int 28h when
// DOS is not busy, and redraws the values about every 1000 polls. Nothing when the restart key came. A console
// request made while the console shows is dropped.
std::optional<uint16_t> Server::console_key(const Window& w, Screen screen, unsigned printer_index) {
    uint64_t give_up = m_.clock().now() + 600 * x86::Clock::SECOND;
    for (unsigned polls = 1;; ++polls) {
        if (screen != Screen::ShutDown && screen != Screen::Printer) console_request_ = false;
        if (restart_key_) return std::nullopt;
        Regs k;
        k.set_ah(0x01);
        m_.interrupt(0x16, k);
        if (!k.zero()) {
            k.set_ah(0x00);
            m_.interrupt(0x16, k);
            return k.ax();
        }
        if (!dos_busy()) {
            Regs idle;
            m_.interrupt(0x28, idle);
        }
        if (polls % REDRAW_POLLS == 0 && w.value) draw_lines(w, screen_lines(screen, printer_index));
        m_.clock().advance_ms(1);
        // Ten minutes of virtual time without a key means the scenario never types one.
        if (m_.clock().now() > give_up) throw std::runtime_error("the server's console waits for a key that never comes");
    }
}

// ---- windows -------------------------------------------------------------------------------------------------

void Server::set_cursor(unsigned row, unsigned col) {
    Regs p;
    p.set_ah(0x02);
    p.set_bh(video_page_);
    p.set_dh(uint8_t(row));
    p.set_dl(uint8_t(col));
    m_.interrupt(0x10, p);
}

void Server::put_text(unsigned row, unsigned col, const std::string& text, uint8_t attribute) {
    for (size_t i = 0; i < text.size(); ++i) {
        set_cursor(row, unsigned(col + i));
        Regs w;
        w.set_ah(0x09);
        w.set_al(uint8_t(text[i]));
        w.set_bh(video_page_);
        w.set_bl(attribute);
        w.set_cx(1);
        m_.interrupt(0x10, w);
    }
}

// Saves the cells under the window and draws its frame, title, key line and empty inside. A SCREEN file that
// cannot be written leaves the window closed, with a beep.
bool Server::open_window(const Window& w) {
    if (!save_screen_cells(w)) {
        beep();
        return false;
    }
    std::string line(w.width - 2, char(FRAME_LINE));
    std::string top = char(FRAME_TOP_LEFT) + line + char(FRAME_TOP_RIGHT);
    std::string title = w.title;
    top.replace(w.width - 1 - title.size(), title.size(), title);
    std::string bottom = char(FRAME_BOTTOM_LEFT) + line + char(FRAME_BOTTOM_RIGHT);
    std::string keys = w.keys;
    bottom.replace(1, keys.size(), keys);
    put_text(w.top, w.left, top, frame_attribute_);
    for (unsigned r = 1; r <= w.height; ++r) {
        put_text(w.top + r, w.left, std::string(1, char(FRAME_SIDE)), frame_attribute_);
        put_text(w.top + r, w.left + 1, std::string(w.width - 2, ' '), inside_attribute_);
        put_text(w.top + r, w.right(), std::string(1, char(FRAME_SIDE)), frame_attribute_);
    }
    put_text(w.bottom(), w.left, bottom, frame_attribute_);
    return true;
}

// One line per inner row: the label two columns in, the value ending at the value column.
void Server::draw_lines(const Window& w, const std::vector<Line>& lines) {
    for (size_t i = 0; i < lines.size() && i < w.height; ++i) {
        const Line& l = lines[i];
        if (!l.label.empty()) put_text(w.top + 1 + unsigned(i), w.left + 2, l.label, inside_attribute_);
        if (!l.value.empty()) put_text(w.top + 1 + unsigned(i), w.value + 1 - unsigned(l.value.size()), l.value, inside_attribute_);
    }
}

bool Server::save_screen_cells(const Window& w) {
    uint16_t row_bytes = uint16_t(2 * w.width);
    suspend_local_redirector();
    bool ok = false;
    uint16_t h = dos_create(SCREEN_FILE, ok);
    if (ok) {
        screen_handle_ = h;
        screen_open_ = true;
    }
    for (unsigned row = w.top; ok && row <= w.bottom(); ++row) {
        for (unsigned col = 0; col < w.width; ++col) {
            set_cursor(row, w.left + col);
            Regs r;
            r.set_ah(0x08);
            r.set_bh(video_page_);
            m_.interrupt(0x10, r);
            m_.memory().write16(at(uint16_t(fixed::SCRATCH + 2 * col)), r.ax());
        }
        uint16_t put = screen_file_rows(0x40, row_bytes, ok);
        ok = ok && put == row_bytes;
    }
    if (!ok && screen_open_) {
        dos_close(screen_handle_);
        screen_open_ = false;
    }
    resume_local_redirector();
    return ok;
}

// Writes (40h) or reads (3Fh) a row of cells between the SCREEN file and the scratch area; the bytes moved.
uint16_t Server::screen_file_rows(uint8_t function, uint16_t bytes, bool& ok) {
    Regs r;
    r.set_ah(function);
    r.set_bx(screen_handle_);
    r.set_cx(bytes);
    r.ds = ds_;
    r.set_dx(fixed::SCRATCH);
    direct_dos(r);
    ok = !r.carry();
    return ok ? r.ax() : 0;
}

// After the service was shut down (which closes the server's handles) the SCREEN file is opened again.
bool Server::reopen_screen_file() {
    suspend_local_redirector();
    bool ok = false;
    uint16_t h = dos_open(SCREEN_FILE, 0x00, ok);
    screen_open_ = ok;
    if (ok) screen_handle_ = h;
    resume_local_redirector();
    return ok;
}

// Puts back the cells the SCREEN file holds, row by row; a file that reads back short restores only what it
// holds.
void Server::close_window(const Window& w) {
    if (!screen_open_) return;
    uint16_t row_bytes = uint16_t(2 * w.width);
    suspend_local_redirector();
    Regs s;
    s.set_ax(0x4200);
    s.set_bx(screen_handle_);
    s.set_cx(0);
    s.set_dx(0);
    direct_dos(s);
    bool ok = !s.carry();
    for (unsigned row = w.top; ok && row <= w.bottom(); ++row) {
        uint16_t got = screen_file_rows(0x3F, row_bytes, ok);
        if (!ok) break;
        for (unsigned col = 0; col < got / 2u; ++col) {
            uint16_t cell = mem().read16(at(uint16_t(fixed::SCRATCH + 2 * col)));
            put_text(row, w.left + col, std::string(1, char(cell & 0xFF)), uint8_t(cell >> 8));
        }
        ok = got == row_bytes;
    }
    dos_close(screen_handle_);
    screen_open_ = false;
    resume_local_redirector();
}

// ---- beeps and pauses ----------------------------------------------------------------------------------------

void Server::beep() {
    for (unsigned i = 0; i < 3; ++i) {
        if (i) pause_ticks(2);
        Regs t;
        t.set_ah(0x0E);
        t.set_al(0x07);
        m_.interrupt(0x10, t);
    }
}

// Lets the BIOS tick count advance by `ticks` (at most a second of virtual time per tick when no timer runs).
void Server::pause_ticks(unsigned ticks) {
    uint32_t start = mem().read32_phys(bios::BDA_TICKS);
    uint64_t until = m_.clock().now() + uint64_t(ticks) * x86::Clock::SECOND;
    while (mem().read32_phys(bios::BDA_TICKS) - start < ticks && m_.clock().now() < until) m_.clock().advance_ms(1);
}

} // namespace peernet::server
