#pragma once
#include "platform/bios/bios.h"
#include "platform/dos/files.h"
#include "platform/dos/layout.h"
#include "platform/x86/machine.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dos {

class Dos;

// One running program: its PSP segment and the machine it runs on.
struct Process {
    Dos& dos;
    x86::Machine& machine;
    uint16_t psp;
    std::string name;

    // A software interrupt from the program, as int86() would make it.
    void int86(uint8_t n, x86::Regs& r) { machine.interrupt(n, r); }
};

// What DOS hands the critical-error handler (int 24h) and what it answers: 0 ignore, 1 retry, 2 abort, 3 fail.
struct CriticalError {
    uint8_t allowed;  // AH: bit 3 fail, bit 4 retry, bit 5 ignore allowed
    uint8_t drive;    // AL
    uint16_t error;   // DI
    x86::FarPtr device;  // BP:SI
};

// The DOS kernel stand-in. int 21h is bound in its code segment; its data segment holds the list of lists,
// the system file tables, the current directory structures, the device chain and the swappable data area in
// the DOS 3 or the DOS 4+ layout (chosen with the version). Files live in a sandboxed host directory per
// drive; console output goes through the BIOS teletype (so the console a test reads is Bios::teletype()), and
// output to PRN and LPT1-LPT3 through the BIOS printer service (int 17h).
// Programs run with a PSP, an environment and a handle table each; a program may stay resident (31h).
// int 2Fh and int 2Ah end in DOS's own handlers, which answer AX=1206h (invoke the critical-error handler),
// fail the redirector calls (AH=11h) that no redirector served, and pass everything else back unchanged.
// Calls on network drives, on names a redirector qualifies and on remote files go to the redirector through
// int 2Fh AH=11h as DOS makes them (redirector.cpp).
class Dos {
public:
    static constexpr uint16_t SEGMENT = 0x0100;       // the kernel's code
    static constexpr uint16_t DATA_SEGMENT = 0x0200;  // the kernel's data
    static constexpr uint16_t FIRST_PSP = 0x1000;     // where the memory arena for programs begins
    static constexpr uint16_t ARENA_END = 0xA000;
    static constexpr uint16_t PROGRAM_PARAGRAPHS = 0x1000;
    static constexpr uint16_t ENVIRONMENT_PARAGRAPHS = 0x10;
    static constexpr uint16_t SFT_ENTRIES = 30, FCB_SFT_ENTRIES = 4;
    static constexpr uint16_t JFT_SIZE = 20;

    Dos(x86::Machine& m, bios::Bios& b);
    ~Dos();

    x86::Machine& machine() { return m_; }
    bios::Bios& bios() { return bios_; }
    const std::string& console() const { return bios_.teletype(); }

    // The version decides the layout of the data segment; LASTDRIVE the size of the CDS array. Both rebuild
    // the data segment and are meant to be set before programs run.
    void set_version(uint8_t major, uint8_t minor);
    void set_lastdrive(char letter);
    uint8_t major_version() const { return major_; }
    uint8_t minor_version() const { return minor_; }
    const Layout& layout() const { return layout_; }

    // Gives drive `letter` the host directory `root`; DOS paths on it never leave that directory.
    void map_drive(char letter, const std::string& root);
    void set_current_drive(char letter);

    // Runs `main` as a program named `name` with a fresh PSP and the command tail `tail`. The program ends by
    // returning its exit code (the C runtime then calls function 4Ch), by calling function 4Ch, or by staying
    // resident (31h). Returns the exit code.
    int run(const std::string& name, const std::function<int(Process&)>& main);
    int run(const std::string& name, const std::string& tail, const std::function<int(Process&)>& main);
    uint8_t last_exit_code() const { return exit_code_; }
    bool last_stayed_resident() const { return stayed_resident_; }

    // Far addresses of the kernel's data.
    x86::FarPtr list_of_lists() const { return {DATA_SEGMENT, LIST_OF_LISTS}; }
    x86::FarPtr sda() const { return {DATA_SEGMENT, layout_.sda}; }
    x86::FarPtr cds(unsigned drive) const;
    x86::FarPtr sft_entry(unsigned index) const;
    uint8_t in_dos() const;
    uint16_t current_psp() const;

    // The machine name set with 5E01h (empty when undefined) and its NetBIOS number.
    std::optional<std::string> machine_name() const { return machine_name_; }
    uint8_t machine_name_number() const { return machine_name_number_; }

    // Memory blocks: segment -> (paragraphs, owner PSP).
    struct Block {
        uint16_t paragraphs;
        uint16_t owner;
    };
    const std::map<uint16_t, Block>& memory_blocks() const { return blocks_; }

    // The DOS date and time (functions 2Ah-2Dh): the time runs on the machine's virtual clock from `time`.
    struct DateTime {
        uint16_t year = 1996;
        uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    };
    void set_date_time(const DateTime& dt);
    DateTime date_time() const;

    // Whether the file-sharing program is loaded (int 2Fh AX=1000h answers AL=FFh).
    bool share_installed = true;

    // How int 24h answers; by default it fails the call (3).
    std::function<uint8_t(const CriticalError&)> critical_error_handler;
    std::vector<CriticalError> critical_errors;

private:
    struct OpenFile {
        int fd = -1;
        std::string host_path;
        // Who opened it, for the sharing rules: the machine (0 for this one, the computer id of a server call)
        // and the process (the current PSP, or the server call's process id).
        uint16_t machine = 0, process = 0;
        uint8_t access = 0, sharing = 0;
    };
    struct Lock {
        std::string host_path;
        uint32_t offset, length;
        int sft;
    };

    void build_data_segment();
    void int21(x86::Regs& r);
    void dispatch21(x86::Regs& r);
    void int2f(x86::Regs& r);
    void int24(x86::Regs& r);
    void write_console(char c);

    // Memory.
    std::optional<uint16_t> allocate(uint16_t paragraphs, uint16_t owner);
    bool free_block(uint16_t seg);
    bool resize_block(uint16_t seg, uint16_t paragraphs);
    uint16_t largest_free() const;
    void free_owned_by(uint16_t psp);

    // Handles and files. A process's handle table is the one its PSP points at (size at 32h, pointer at 34h).
    x86::FarPtr jft_entry(uint16_t psp, uint16_t handle) const;  // null when out of the table
    int jft_lookup(uint16_t handle) const;  // SFT index or -1
    int new_sft_entry() const;
    int new_handle() const;
    void open_file(x86::Regs& r, bool create, bool create_new);
    void close_handle(x86::Regs& r);
    void read_handle(x86::Regs& r);
    void write_handle(x86::Regs& r);
    int printer_port(x86::FarPtr sft) const;
    void seek_handle(x86::Regs& r);
    void file_times(x86::Regs& r);
    void find_first(x86::Regs& r);
    void find_next(x86::Regs& r);
    void fill_find(x86::FarPtr dta, const HostEntry& e);
    void path_call(x86::Regs& r);
    std::optional<ResolvedPath> resolve(x86::Regs& r, x86::FarPtr name, bool allow_wildcards = false);
    std::string current_directory(unsigned drive) const;
    void set_current_directory(unsigned drive, const std::string& dir);
    void machine_name_call(x86::Regs& r);
    void critical_section(bool enter);
    void set_error(x86::Regs& r, uint16_t code);

    // The network redirector interface (redirector.cpp).
    bool redirect_call(x86::Regs& r);
    x86::Regs call_redirector(uint8_t subfunction, x86::Regs r, uint16_t stack_word);
    int network_name(x86::FarPtr name, uint16_t buffer);
    void set_current_cds(uint16_t offset);
    bool sft_is_remote(int index) const;
    void redirected_open(x86::Regs& r, uint8_t subfunction, uint16_t stack_word, uint16_t mode, uint16_t name_off);
    void find_to_dta(x86::FarPtr dta);
    void end_process_on_network(uint16_t psp);
    // Calls for servers and file sharing (netcalls.cpp).
    bool dispatch_more(x86::Regs& r);
    void server_call(x86::Regs& r);
    void fcb_delete(x86::Regs& r);
    void fcb_rename(x86::Regs& r);
    void create_unique(x86::Regs& r);
    void lock_range(x86::Regs& r);
    void attributes_call(x86::Regs& r);
    bool sharing_allows(const std::string& host, uint8_t access, uint8_t sharing) const;
    bool range_locked(int sft, uint32_t offset, uint32_t length) const;
    void drop_locks(int sft);
    uint16_t owner_machine() const { return caller_machine_; }
    uint16_t owner_process() const { return caller_process_ ? caller_process_ : current_psp(); }
    uint8_t find_directory_token(const std::string& host_dir);

    x86::Machine& m_;
    bios::Bios& bios_;
    x86::CodeSegment code_;
    x86::FarPtr own_2f_, own_2a_;
    uint8_t major_ = 5, minor_ = 0;
    Layout layout_ = DOS4_LAYOUT;
    char lastdrive_ = 'E';
    std::map<unsigned, HostDrive> drives_;
    std::map<int, OpenFile> open_;  // SFT index -> host file
    std::map<uint16_t, Block> blocks_;
    uint8_t exit_code_ = 0;
    bool stayed_resident_ = false;
    std::optional<std::string> machine_name_;
    uint8_t machine_name_number_ = 0;
    uint16_t redirector_sp_ = 0x1FF0;  // DOS's own stack for redirector calls, in its data segment
    // Directories searched by find first, numbered in the search state that the DTA carries.
    std::vector<std::string> find_dirs_;
    std::vector<Lock> locks_;
    std::map<std::string, uint8_t> attributes_;  // host path -> DOS attributes set with 4301h
    uint16_t caller_machine_ = 0, caller_process_ = 0;
    DateTime date_time_;
    uint64_t date_time_set_at_ = 0;
};

} // namespace dos
