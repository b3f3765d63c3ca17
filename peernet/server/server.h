#pragma once
#include "peernet/protocol.h"
#include "peernet/server/printer.h"
#include "platform/dos/dos.h"
#include "platform/ipx/ipx.h"
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace peernet::server {

// ---- control files --------------------------------------------------------------------------------------

#pragma pack(push, 1)

// The SERVER file.
struct ServerConfig {
    uint16_t signature;
    uint8_t name[16];
    uint8_t reserved;
    uint8_t wait_multiplier;
    uint8_t config_14h;
    uint8_t config_15h;
    uint16_t connections;
    uint16_t process_slots;
    uint16_t resources;
    uint16_t printers;
    uint16_t receive_buffers;
    uint16_t io_buffers;
    uint16_t receive_size;
    uint16_t io_size;
    uint16_t printer_buffer_size;
};
static_assert(sizeof(ServerConfig) == 40);

struct AccessEntry {
    uint16_t user_number;
    uint8_t rights;
};

// A record of the RESOURCE file and of the server's table.
struct SharedResource {
    uint16_t id;
    uint8_t type;
    uint8_t rights;
    uint8_t name[16];
    uint8_t local_path[48];
    uint8_t lock_flag;
    uint16_t lock_owner;
    uint16_t reserved1;
    uint16_t lock_time;
    uint8_t find_drive;
    uint16_t reserved2;
    uint8_t access_count;
    AccessEntry access[10];
};
static_assert(sizeof(SharedResource) == 109);

struct UserFileHeader {
    uint16_t lookup_word;
    uint16_t signature;
    uint8_t audit;
    uint8_t records;
    uint16_t reserved;
};
static_assert(sizeof(UserFileHeader) == 8);

struct UserRecord {
    uint16_t user_number;
    uint8_t name[16];
    uint8_t password[4];
    uint8_t reserved[58];
};
static_assert(sizeof(UserRecord) == 80);

// ---- run-time records in the data segment -----------------------------------------------------------------

struct ServerConnection {
    uint16_t magic;
    uint8_t flags;
    uint8_t name[16];
    uint16_t user_number;
    uint8_t idle;
    uint8_t watchdog;
    uint8_t next_sequence;
    uint8_t pending;
    ipx::Address client;
    uint16_t max_request;
    uint16_t max_reply;
    uint8_t cache_state;
    uint16_t cached_length;
    uint16_t cached_result;
    uint8_t cached_body[30];
    uint16_t deferred_shortfall;
    uint16_t deferred_status;
};
static_assert(sizeof(ServerConnection) == 80);

// The bookkeeping head of a RequestBuffer; the packet follows it.
struct RequestBufferHead {
    uint8_t state;
    uint16_t next;
    uint16_t io_buffer;
    uint16_t reply_length;
    ipx::Node immediate;
    ipx::Header ipx;
    RequestHeader request;
};
static_assert(sizeof(RequestBufferHead) == 52);

struct IoBuffer {
    uint16_t magic;
    uint16_t next;
    uint8_t state;
    uint16_t owner;
    uint16_t owner_psp;
    uint16_t handle;
    uint32_t start;
    uint32_t end;
    uint32_t data;
    uint16_t size;
};
static_assert(sizeof(IoBuffer) == 25);

#pragma pack(pop)

constexpr uint16_t SIGNATURE = 0x1234;
constexpr uint16_t CONNECTION_MAGIC = 0xBEBA, IO_BUFFER_MAGIC = 0xFECA, NO_DEFERRED_STATUS = 0xA6B4;
constexpr uint8_t CONN_IN_USE = 0x01, CONN_SAME_NODE = 0x02, CONN_CONTROL_ONLY = 0x04;
constexpr uint16_t SLOT_OWNER_FREE = 0xDDDD, SLOT_PSP_FREE = 0xEEEE, SERVER_OWNER = 0xFFFF;
constexpr unsigned PROCESS_SLOT_SIZE = 96, IO_HEADER_SIZE = 25, RESOURCE_SIZE = 109;
constexpr uint16_t MUX_SERVER = 0xD880, SERVER_VERSION = 0x0101, MUX_SERVER_VXD_LINK = 0xD856;
// The multiplex call before a restart, answered (AL=FFh, far entry in ES:DI) by a program that wants notice.
constexpr uint16_t MUX_RESTART_NOTICE = 0xD8C0;

enum BufferState : uint8_t {
    BUFFER_FREE = 0,
    BUFFER_LISTENING = 1,
    BUFFER_QUEUED = 2,
    BUFFER_BUSY = 4,
    BUFFER_REPLYING = 5,
    BUFFER_BORROWED = 6,
    BUFFER_EARLY_REPLY = 7,
    BUFFER_EARLY_REPLY_SENT = 8,
};

enum IoState : uint8_t { IO_FREE = 0, IO_TAKEN = 1, IO_READ_AHEAD = 2, IO_WRITE_BEHIND = 3, IO_NO_DATA = 4, IO_SENDING = 0x80 };

// Markers the server writes into an ECB's in-use byte.
constexpr uint8_t ECB_TAKEN = 0x66, ECB_IDLE = 0x55;

// Offsets of the body's work areas.
constexpr uint16_t WORK_PATH = 0xC8, WORK_CWD = 0x12C, WORK_FCB = 0x190, WORK_USER = 0x100, WORK_SIZE = 100;
constexpr uint16_t MIN_BODY = 0x1F4;
constexpr uint16_t NO_RIGHTS = 0xFF;  // a rights value that passes no check

// A full DOS name as DOS resolves it (see handlers.cpp).
std::string dos_resolved(const std::string& full);
// The full path of a printer's area in the control directory, from its local path field (spooler.cpp).
std::string area_path(const SharedResource& r);

// The statistics the handlers and the receive path count.
struct Statistics {
    uint32_t packets_received = 0;
    uint16_t dropped = 0, busy_replies = 0, busy_for_buffers = 0, duplicates = 0, reply_ecb_busy = 0,
             listens_idle = 0, forced_runs = 0, orphans = 0, stalled_cleared = 0, critical_errors = 0,
             slots_in_use = 0, slots_peak = 0, open_handles = 0, handles_peak = 0, unsupported = 0,
             resource_busy = 0, early_writes = 0, plain_writes = 0, reads_capped = 0, io_in_use = 0,
             active_connections = 0, connections_peak = 0, locks_held = 0, free_buffers = 0, lookup_queries = 0,
             watchdog_probes = 0, watchdog_drops = 0;
    uint8_t idle_listens = 0;
    uint32_t loop_entries = 0, unswapped = 0, late_catches = 0, swaps_busy = 0, swaps_idle = 0, io_hits = 0,
             io_misses = 0;
};

// The console's screens, and the window of each (console.cpp).
enum class ConsoleScreen { None, Menu, Info, Stats1, Stats2, Printer, ShutDown };
struct ConsoleWindow;

// The file and print server TSR. One object is one copy of the program on one machine: `main` is what DOS
// runs (load, or unload with "U"); once resident, its interrupt hooks and IPX event service routines do the
// work. Its tables live in its data segment in the machine's memory, laid out at load.
class Server {
public:
    Server(dos::Dos& dos, ipx::Ipx& ipx);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    int main(dos::Process& p);

    // State a test or the console looks at.
    bool resident() const { return resident_; }
    bool down() const { return down_; }
    uint16_t data_segment() const { return ds_; }
    uint16_t request_socket() const { return request_socket_; }
    const Statistics& statistics() const { return stats_; }
    uint16_t critical_section_count() const { return critical_count(); }
    bool windows_running() const;
    uint8_t domain() const { return domain_; }
    bool network_sharing() const { return sharing_on_; }
    const ServerConfig& config() const { return cfg_; }
    unsigned resources_loaded() const { return resources_loaded_; }

    // Positions of the tables in the data segment.
    struct Layout {
        uint16_t sda_copy, sda_save, resources, printers, handle_table, slot_owners, slot_psps, slots, connections,
            spare, request_buffers, io_headers, io_data, lookup_reply, end;
        uint16_t buffer_size, body_capacity, handle_count;
    };
    const Layout& layout() const { return lay_; }
    ServerConnection connection_at(uint16_t id) const;
    SharedResource resource(unsigned index) const;
    uint8_t buffer_state(unsigned index) const;

    // The entry points of the request path, for the hooks and for tests that drive them.
    void process_requests();
    void run_background_work();

    // The error log's texts by number, and the audit events.
    enum AuditEvent : uint16_t { AUDIT_STARTED = 3, AUDIT_SHUT_DOWN = 4 };
    void queue_error_log_text(int number);
    unsigned error_log_queued() const { return error_log_count_; }

    // A printer's PrinterEntry record (index in the table), and the printer of a resource id (-1: none).
    PrinterControl printer(unsigned index) const;
    int find_printer_entry(uint16_t resource_id) const;

private:
    using Regs = x86::Regs;
    using FarPtr = x86::FarPtr;

    // start-up and unload (startup.cpp)
    int load(dos::Process& p);
    int unload(dos::Process& p);
    void status_report(int number);
    void print(const std::string& text);
    void read_net_cfg();
    bool read_server_file();
    void correct_config();
    bool compute_layout();
    bool open_sockets();
    void hook_vectors();
    void resident_start();
    enum class LoadResult { Ok, Failed, TooMany };
    LoadResult load_resources();
    void lay_out_tables();
    void read_user_header();
    uint16_t dos_open(const std::string& name, uint8_t mode, bool& ok);
    uint16_t dos_create(const std::string& name, bool& ok);
    void dos_close(uint16_t handle);
    void take_reserve_handle();
    void release_reserve_handle();
    uint16_t dos_read(uint16_t handle, FarPtr at, uint16_t count, bool& ok);
    // The first `count` bytes of the scratch area, where the control files' records are read.
    std::span<const uint8_t> scratch(uint16_t count);
    void shut_down();

    // receive path, queue, loop, scheduler, DOS context (receive.cpp)
    void request_receive_esr(Regs& r);
    bool validate_connection(uint16_t id) const;
    bool check_server_busy(uint16_t buffer);
    void post_receive_buffer(FarPtr ecb);
    void send_reply(uint16_t buffer, ReplyMode mode);
    void send_error_reply(uint16_t buffer, uint16_t result);
    void reply_sent_esr(Regs& r);
    void enqueue_request(uint16_t buffer);
    std::optional<uint16_t> dequeue_request();
    void requeue_request(uint16_t buffer);
    bool queued_for(uint16_t conn) const;
    void dispatch(uint16_t buffer);
    void swap_in_server_sda();
    void restore_dos_sda();
    bool dos_busy() const;
    bool keyboard_wait_exception() const;
    void hook_error_vectors();
    void unhook_error_vectors();
    void suspend_local_redirector();
    void resume_local_redirector();
    void idle_housekeeping();
    void check_stalled_connections();
    void drop_orphans();
    void on_int08(Regs& r);
    void on_int21(Regs& r);
    void on_int28(Regs& r);
    void on_int2a(Regs& r);
    void on_int2f(Regs& r);
    void on_int13(Regs& r);
    void on_int09(Regs& r);
    void on_int05(Regs& r);
    void server_api(Regs& r);
    void reset_connection(uint16_t id);

    // lookup answers (lookup.cpp)
    void prepare_lookup_listen();
    void post_lookup_listen();
    void lookup_esr(Regs& r);
    bool lookup_wanted(const LookupQuery& q) const;
    uint16_t build_lookup_reply();

    // watchdog and pop-up texts (watchdog.cpp)
    void prepare_watchdog_ecbs();
    void post_watchdog_listen();
    void watchdog_pass();
    bool send_watchdog_query(uint16_t id);
    void watchdog_listen_esr(Regs& r);
    bool local_target(const ipx::Address& to, ipx::Node& immediate);
    bool ecb_in_use(FarPtr e) const;
    void ipx_call(uint16_t function, FarPtr e);

    // printers and print jobs (spooler.cpp, print_requests.cpp)
    uint16_t printer_offset(unsigned index) const { return uint16_t(lay_.printers + index * (142u + cfg_.printer_buffer_size)); }
    void put_printer(unsigned index, const PrinterControl& p);
    bool enter_area(const SharedResource& r);
    void leave_area();
    bool open_spooler(uint16_t& handle);
    bool file_at(uint16_t handle, uint32_t offset, FarPtr data, uint16_t count, bool write);
    bool read_queue(QueueHeader& q);
    bool write_queue(const QueueHeader& q);
    bool read_job_entry(uint8_t job, JobEntry& e);
    bool write_job_entry(uint8_t job, const JobEntry& e);
    void set_up_printers();
    bool set_up_printer(unsigned resource_index);
    bool load_printer_record(unsigned index);
    bool rebuild_queue(const SharedResource& r);
    uint8_t table_paper(uint16_t resource_id) const;
    bool printer_idle(unsigned index) const;
    void start_next_job(unsigned index);
    void put_banner(unsigned index, const PrintJobRecord& job, uint16_t& length);
    void printer_tick();
    void send_burst(unsigned index);
    bool send_byte(unsigned index, uint8_t byte);
    uint16_t serial_base(uint16_t port) const;
    bool serial_out(uint16_t base, uint8_t byte);
    void set_up_serial_port(const PrinterControl& p);
    void on_int14(Regs& r);
    void printer_work();
    void periodic_printer_work();
    void reconfigure_printers();
    void refill_printer(unsigned index);
    void end_job(unsigned index, bool notify);
    void remove_job(uint8_t job);
    uint16_t interval_marker();
    void notify_job_printed(uint16_t connection);
    void send_popup_text(uint16_t id, const std::string& text);
    bool printer_port_taken(uint8_t type, uint16_t port) const;
    void on_int17(Regs& r);
    void handle_open_print_job(uint16_t b, uint16_t c);
    void handle_close_print_job(uint16_t b, uint16_t c);
    void handle_printer_status(uint16_t b, uint16_t c);
    void handle_cancel_print_job(uint16_t b, uint16_t c);

    // Windows start and end, and the link VTRLSERV asks for (windows.cpp)
    bool windows_mux(Regs& r);
    // While Windows runs, a Windows critical section (int 2Fh AX=1681h/1682h) for the object's lifetime.
    struct WindowsCriticalSection {
        Server& s;
        bool begun;
        explicit WindowsCriticalSection(Server& server);
        ~WindowsCriticalSection();
    };
    uint16_t critical_count() const;
    void set_critical_count(uint16_t count);

    // hot keys and console screens (console.cpp), shut-down and restart (shutdown.cpp)
    using Screen = ConsoleScreen;
    using Window = ConsoleWindow;
    struct Line {
        std::string label, value;
    };
    bool take_hot_key();
    void serve_hot_keys();
    void serve_printer_notices();
    void show_screen(Screen screen, unsigned printer = 0);
    void run_menu();
    void run_stats();
    void run_printer_screens();
    void run_value_screen(Screen screen, unsigned printer = 0);
    void run_shut_down_screen();
    std::vector<Line> screen_lines(Screen screen, unsigned printer);
    std::optional<uint16_t> console_key(const Window& w, Screen screen, unsigned printer);
    bool open_window(const Window& w);
    void draw_lines(const Window& w, const std::vector<Line>& lines);
    void close_window(const Window& w);
    bool save_screen_cells(const Window& w);
    uint16_t screen_file_rows(uint8_t function, uint16_t bytes, bool& ok);
    void set_cursor(unsigned row, unsigned col);
    bool reopen_screen_file();
    void put_text(unsigned row, unsigned col, const std::string& text, uint8_t attribute);
    void beep();
    void pause_ticks(unsigned ticks);
    void disable_server();
    void restart_machine();

    // error and audit logs (logs.cpp)
    void flush_error_log();
    void write_audit_record(uint16_t event);
    bool open_log(const char* name, uint16_t& handle);
    bool dos_write(uint16_t handle, const std::vector<uint8_t>& bytes);
    std::string date_time_text();

    // process slots and DOS calls for clients
    uint16_t select_process(uint16_t conn, uint16_t psp);
    uint16_t select_request_process(uint16_t buffer);
    int find_process_slot(uint16_t conn, uint16_t psp) const;
    void use_server_psp();
    void free_process_slot(unsigned slot);
    void free_connection_processes(uint16_t conn);
    void init_process_slot(unsigned slot);
    int current_slot() const;
    void direct_dos(Regs& r);
    void client_dos(Regs& r);
    bool open_for_process(Regs& r, uint16_t conn);  // r holds the open or create call; AX the handle
    bool close_handle(uint16_t handle);
    bool handle_owned_by(uint16_t handle, uint16_t conn) const;
    void release_handle_state(uint16_t handle);
    void set_current_psp(uint16_t psp);
    uint16_t current_psp() const;
    void set_dta(FarPtr dta);

    // request handlers (handlers.cpp, file_io.cpp)
    void run_handler(uint16_t buffer, uint16_t conn);
    FarPtr body(uint16_t buffer, uint16_t offset = 0) const { return {ds_, uint16_t(buffer + sizeof(RequestBufferHead) + offset)}; }
    uint16_t body_length(uint16_t buffer) const;
    void answer(uint16_t buffer, uint16_t result, uint16_t length, ReplyMode mode);
    uint16_t user_rights(const SharedResource& r, uint16_t user) const;
    int find_resource_by_id(uint16_t id) const;
    int find_resource_by_name(const uint8_t* name) const;
    uint16_t resolve_request_path(uint16_t buffer, uint16_t path_offset, uint16_t conn, uint8_t need, std::string& full,
                                  int& resource_index);
    uint16_t check_path_tail(const std::string& tail) const;
    std::string resource_path(const SharedResource& r, const std::string& tail) const;
    uint16_t control_file_rights(const std::string& resolved, uint16_t conn) const;
    bool authenticated_admin(uint16_t conn) const;
    bool lock_resource(unsigned index, uint16_t owner);
    bool unlock_resource(unsigned index, uint16_t owner);
    void expire_resource_locks();
    void release_connection_locks(uint16_t conn);
    void write_work_path(uint16_t buffer, const std::string& path, uint16_t where = WORK_PATH);
    bool save_cwd(uint16_t buffer, const std::string& full);
    void restore_cwd(uint16_t buffer);
    uint16_t dos_error(const Regs& r) const { return uint16_t(RESULT_DOS_ERROR | (r.ax() & 0xFF)); }
    uint16_t extended_error();

    void handle_attach(uint16_t b, uint16_t c);
    void handle_detach(uint16_t b, uint16_t c);
    void handle_close_process_files(uint16_t b, uint16_t c);
    void handle_server_stats(uint16_t b, uint16_t c);
    void handle_update_settings(uint16_t b, uint16_t c);
    void handle_unsupported(uint16_t b, uint16_t c);
    void handle_find_resource(uint16_t b, uint16_t c);
    void handle_chdir(uint16_t b, uint16_t c);
    void handle_find_first(uint16_t b, uint16_t c);
    void handle_find_next(uint16_t b, uint16_t c);
    void handle_mkdir_rmdir(uint16_t b, uint16_t c, uint8_t function);
    void handle_delete(uint16_t b, uint16_t c);
    void handle_create(uint16_t b, uint16_t c);
    void handle_disk_space(uint16_t b, uint16_t c);
    void handle_rename(uint16_t b, uint16_t c);
    void handle_set_attributes(uint16_t b, uint16_t c);
    void handle_open(uint16_t b, uint16_t c);
    void handle_date_time(uint16_t b, uint16_t c);
    void handle_lock_resource(uint16_t b, uint16_t c, bool lock);
    uint16_t find_user_record(const uint8_t* name, const uint8_t* password, UserRecord& out);
    void remember_search(uint16_t conn, const uint8_t* state);
    bool issued_search(uint16_t conn, const uint8_t* state) const;
    void forget_searches(uint16_t conn);

    void handle_read(uint16_t b, uint16_t c);
    void handle_write(uint16_t b, uint16_t c);
    void handle_close(uint16_t b, uint16_t c);
    void handle_commit(uint16_t b, uint16_t c);
    void handle_seek_from_end(uint16_t b, uint16_t c);
    void handle_lock_range(uint16_t b, uint16_t c, bool lock);
    bool check_handle(uint16_t b, uint16_t c, uint16_t handle, bool cached);
    bool read_via_io_buffer(uint16_t b, uint16_t c);
    bool send_read_ahead_reply(uint16_t b, uint16_t c, uint16_t io, uint32_t offset, uint16_t count, uint16_t remaining);
    void read_ahead_sent_esr(Regs& r);
    enum class WriteBehind { NotTaken, Buffered, Flushed };
    WriteBehind write_via_io_buffer(uint16_t b, uint16_t c, uint16_t handle, uint32_t offset, uint16_t count,
                                    uint16_t remaining);
    bool write_direct(uint16_t b, uint16_t handle, uint32_t offset, FarPtr data, uint16_t count, uint16_t& written,
                      uint16_t& status);
    std::optional<uint16_t> alloc_io_buffer(uint16_t conn, uint16_t psp, uint16_t handle, uint32_t start);
    void release_io_buffer(uint16_t io);
    void flush_io_buffer(uint16_t io);
    std::optional<uint16_t> connection_io_buffer(uint16_t conn) const;
    void release_handle_io_buffers(uint16_t conn, uint16_t handle);
    void set_deferred(uint16_t conn, uint16_t shortfall, uint16_t status);

    // record access
    ServerConnection conn(uint16_t id) const;
    void put_conn(uint16_t id, const ServerConnection& c);
    RequestBufferHead head(uint16_t b) const;
    void put_head(uint16_t b, const RequestBufferHead& h);
    void set_state(uint16_t b, uint8_t state);
    IoBuffer io(uint16_t at) const;
    void put_io(uint16_t at, const IoBuffer& v);
    SharedResource res(unsigned index) const;
    void put_res(unsigned index, const SharedResource& r);
    FarPtr at(uint16_t off) const { return {ds_, off}; }
    x86::Memory& mem() { return m_.memory(); }
    const x86::Memory& mem() const { return m_.memory(); }
    uint16_t buffer_at(unsigned index) const { return uint16_t(lay_.request_buffers + index * lay_.buffer_size); }
    uint16_t connection_offset(unsigned index) const { return uint16_t(lay_.connections + index * sizeof(ServerConnection)); }
    uint16_t slot_segment(unsigned slot) const;
    FarPtr ecb(unsigned which) const;

    dos::Dos& dos_;
    ipx::Ipx& ipx_;
    x86::Machine& m_;
    std::unique_ptr<x86::CodeSegment> code_;
    uint16_t psp_ = 0, ds_ = 0, resident_paragraphs_ = 0;
    bool resident_ = false, down_ = false, initialising_ = true, share_found_ = false;
    ServerConfig cfg_{};
    Layout lay_{};
    uint8_t domain_ = 0;
    bool sharing_on_ = false;
    uint16_t max_packet_ = 0;
    ipx::NetworkNumber own_network_{};
    ipx::Node own_node_{};
    uint16_t request_socket_ = 0, watchdog_socket_ = 0;
    uint16_t sft_count_ = 0;
    // A file the server keeps open so that a handle is left for its own reads of the user database.
    uint16_t reserve_handle_ = 0;
    bool reserve_open_ = false;
    unsigned resources_loaded_ = 0, directories_loaded_ = 0;
    uint16_t lookup_word_ = 0;
    uint8_t audit_ = 0;
    std::string program_path_;
    struct { uint8_t hour, minute, second; uint16_t year; uint8_t month, day; } start_{};

    // hooks: the vectors saved at load, in the order 05h, 08h, 09h, 13h, 14h, 17h, 21h, 28h, 2Ah, 2Fh
    static constexpr uint8_t HOOKED[10] = {0x05, 0x08, 0x09, 0x13, 0x14, 0x17, 0x21, 0x28, 0x2A, 0x2F};
    FarPtr saved_[10];
    FarPtr prev(uint8_t vector) const;
    FarPtr api_entry_, receive_esr_, reply_esr_, read_ahead_esr_, int24_, iret_;
    FarPtr lookup_esr_, lookup_sent_esr_, watchdog_esr_;
    FarPtr saved_24_, saved_23_, saved_1b_;
    FarPtr client_api_, int17_chain_;
    x86::FarPtr in_dos_;

    // control state
    uint16_t queue_head_ = 0, queue_tail_ = 0;
    uint16_t count_before_windows_ = 0;
    bool local_request_ = false;
    uint16_t local_request_count_ = 0;
    unsigned keyboard_depth_ = 0;
    uint16_t keyboard_count_ = 0;
    unsigned int28_depth_ = 0, scheduler_depth_ = 0, receive_depth_ = 0, receive_peak_ = 0, active_ = 0;
    unsigned int13_depth_ = 0, int09_depth_ = 0;
    bool from_int28_ = false, print_screen_pending_ = false;
    bool sda_saved_ = false, sda_in_ = false;
    uint16_t sda_saved_length_ = 0;
    x86::FarPtr dos_sda_{};
    uint16_t sda_in_dos_size_ = 0, sda_always_size_ = 0;
    std::vector<uint16_t> patch_sites_;
    uint16_t patch_list_ = 0;
    uint8_t last_critical_error_ = 0;
    bool request_swapped_ = false;
    uint16_t current_conn_ = 0;

    // timers
    unsigned tick180_ = 0, tick540_ = 0, tick1080_ = 0, tick3240_ = 0;
    bool minute_flag_ = false, flag3240_ = false;
    unsigned idle_passes_ = 0, deferrals_ = 0;

    // per handle: the connection that opened it and the slot it is recorded in
    struct HandleOwner {
        uint16_t conn = 0;
        int slot = -1;
    };
    std::vector<HandleOwner> handle_owner_;
    // per connection in use, the attach request that made it (its sequence and body) and the reply it got
    struct AttachMade {
        uint8_t sequence;
        std::vector<uint8_t> request, reply;
    };
    std::map<uint16_t, AttachMade> attaches_;
    // search states issued per connection (their 20 bytes after the drive byte)
    std::map<uint16_t, std::vector<std::array<uint8_t, 20>>> searches_;

    // printers: the paper type kept per printer across reloads, the open print jobs by handle, the printer
    // tick's busy flag, blanks of a tab already sent per printer, the saved current directory of drive C
    std::vector<std::pair<uint16_t, uint8_t>> paper_table_;
    struct OpenJob {
        unsigned printer;
        uint8_t job;
        uint16_t conn;
    };
    std::map<uint16_t, OpenJob> open_jobs_;
    // the user number that opened each job, by printer resource id and job number
    std::map<std::pair<uint16_t, uint8_t>, uint16_t> job_users_;
    bool printer_busy_ = false;
    std::vector<uint8_t> tab_blanks_;
    unsigned printers_loaded_ = 0;

    // the console: pending hot-key requests, the screen showing, the SCREEN file while a window shows, the
    // colours and text page of the display, the server's own int 09h handler
    bool console_request_ = false, shut_down_request_ = false, restart_key_ = false, restarted_ = false;
    Screen showing_ = Screen::None;
    uint16_t screen_handle_ = 0;
    bool screen_open_ = false;
    uint8_t frame_attribute_ = 0x4F, inside_attribute_ = 0x1F, video_page_ = 0;
    FarPtr int09_entry_;

    // the error log's two slots
    struct ErrorLogSlot {
        bool used = false;
        std::string text;
    };
    std::array<ErrorLogSlot, 2> error_log_{};
    unsigned error_log_count_ = 0;

    Statistics stats_;
};

} // namespace peernet::server
