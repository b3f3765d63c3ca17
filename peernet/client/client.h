#pragma once
#include "peernet/client/config.h"
#include "peernet/protocol.h"
#include "platform/dos/dos.h"
#include "platform/x86/machine.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace peernet::client {

constexpr uint16_t CLIENT_VERSION = 0x0101;
constexpr uint16_t MUX_CLIENT = 0xD800;
constexpr uint16_t NETINT_REQUEST_BEGIN = 0xD800, NETINT_REQUEST_END = 0xD801, NETINT_REDIRECTOR_OFF = 0xD850,
                   NETINT_REDIRECTOR_ON = 0xD851;

// Connection slot states.
constexpr uint8_t SLOT_FREE = 0x00, SLOT_ATTACHED = 0xFF, SLOT_LOST = 0xFE;

// Client error codes, besides the server's results.
enum ClientError : uint16_t {
    ERROR_BAD_CONNECTION = 0x4902,
    ERROR_NOT_ATTACHED = 0x4903,
    ERROR_CONNECTION_LOST = 0x4904,
    ERROR_NO_FREE_SLOT = 0x4905,
    ERROR_ALREADY_ATTACHED = 0x4906,
    ERROR_NO_ROUTE_ENTRY = 0x4907,
    ERROR_NO_SUCH_SERVER = 0x0043,
    ERROR_NO_ROUTE = 0x5300,  // | IPX's completion code
    ERROR_NO_BROADCAST_ROUTE = 0x53FA,
    ERROR_BROADCAST_NOT_SENT = 0x5381,
};

// The printer devices in capture-index order.
inline constexpr const char* DEVICE_NAMES[4] = {"PRN", "LPT1", "LPT2", "LPT3"};

enum ApiFunction : uint16_t {
    CLIENT_API_GET_VERSION,
    CLIENT_API_RAW_REQUEST,
    CLIENT_API_ATTACH,
    CLIENT_API_DETACH_ALL,
    CLIENT_API_LOGIN,
    CLIENT_API_DETACH,
    CLIENT_API_GET_MACHINE_NAME,
    CLIENT_API_KEYED_CHECKSUM,
    CLIENT_API_FIND_CONNECTION,
    CLIENT_API_GET_SERVER_NAME,
    CLIENT_API_POPUP_CONTROL,
    CLIENT_API_CAPTURE_SETTINGS,
    CLIENT_API_CAPTURE_HOLD_UNTIL,
    CLIENT_API_SET_CAPTURE_NAME,
    CLIENT_API_GET_OLD_INT17,
    CLIENT_API_CONTROL_ATTACH,
    CLIENT_API_GET_CAPTURE_JOB,
    CLIENT_API_GET_DOMAIN,
    CLIENT_API_GET_ROUTE,
    CLIENT_API_GET_BROADCAST_SETTINGS,
    CLIENT_API_RECONNECT,
    CLIENT_API_SET_POPUP_CALLBACK,
    CLIENT_API_COUNT
};

#pragma pack(push, 1)

struct ConnectionSlot {
    uint8_t state;
    uint8_t sequence;
    Name server_name;
    uint16_t timeout;
    ipx::Address server;
    ipx::Node immediate;
    uint16_t connection_id;
    uint16_t max_request;
    uint16_t max_reply;
};
static_assert(sizeof(ConnectionSlot) == 44);

struct DriveEntry {
    uint8_t type;  // 3 printer, 4 drive; 0 unused
    uint8_t device;
    uint8_t connection;
    uint16_t resource_id;
    uint8_t rights;
    uint32_t target;
    uint16_t saved_45, saved_47;
};
static_assert(sizeof(DriveEntry) == 14);

struct Statistics {
    uint32_t requests_sent;
    uint16_t send_failures, timeouts, connections_lost, receive_errors, other_connection, other_sequence,
        other_address;
};
static_assert(sizeof(Statistics) == 18);

struct JobSettings {
    uint8_t flags;
    uint8_t paper;
    uint8_t copies;
    uint8_t tab_width;
    uint16_t hold_date;
    uint16_t hold_time;
    char capture_name[13];
    uint8_t setup_length;
    uint8_t setup[64];
};
static_assert(sizeof(JobSettings) == 86);

// One request fragment as callers describe it: far address and length.
struct FragmentDescriptor {
    uint32_t address;
    uint16_t length;
};
static_assert(sizeof(FragmentDescriptor) == 6);

#pragma pack(pop)

constexpr uint16_t NO_JOB = 0xFFFE;
constexpr uint8_t CAPTURE_BUFFER_BYTES = 64;

// One printer device's capture (PRN, LPT1, LPT2, LPT3 in this order): its redirection, the print job open on
// the server and the bytes waiting to be sent. The 64-byte buffer itself lives in the resident data segment
// (Client::capture_buffer), where the requests take it from.
struct CaptureSlot {
    bool captured = false;
    uint8_t redirection = 0;  // the DriveEntry's index
    std::array<uint8_t, 36> network_name{};
    uint16_t job_handle = NO_JOB;
    uint32_t job_offset = 0;
    uint8_t count = 0;
    uint16_t timeout = 180;
    uint16_t deadline = 0;
    uint8_t job_number = 0;
    JobSettings settings{};
};

// The client TSR: one object per machine. `main` is the program: run through Dos::run it loads (and stays
// resident, this object then being the resident copy) or, with "U" in the command tail, unloads the copy
// that is resident. Everything other programs and IPX reach lives in the program's memory: the resident
// data segment with its ECBs, packets, statistics and the critical-error text, and the code segment whose
// handlers the vectors point at.
class Client {
public:
    explicit Client(dos::Dos& dos);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int main(dos::Process& p);

    // --- transport and connections (one request in flight) ---
    struct Outcome {
        bool ok;
        uint16_t result;  // 0, a server result or a client error
    };
    Outcome send_request(uint8_t connection, uint16_t code, std::span<const FragmentDescriptor> request,
                         std::span<const FragmentDescriptor> reply);
    Outcome attach_server(x86::FarPtr block, uint8_t& connection);
    Outcome login_server(x86::FarPtr block, uint8_t& connection);
    Outcome control_attach(x86::FarPtr block, uint8_t& connection);
    Outcome reconnect_server(uint8_t connection, bool* new_connection = nullptr);
    Outcome detach_server(uint8_t connection);
    void detach_all();
    Outcome find_connection(x86::FarPtr name, uint8_t& connection);
    Outcome locate_server(uint8_t connection);

    // A DOS call served by the redirector: while it lasts, requests may prompt through the critical-error
    // handler and a lost connection is re-made for the subfunctions that may be sent again. `stack` is the
    // stack DOS called on (the prompt's stack word is pushed there); `drive` the drive for the prompt.
    class DosCall {
    public:
        DosCall(Client& c, uint8_t subfunction, uint8_t drive, x86::FarPtr stack);
        ~DosCall();
        DosCall(const DosCall&) = delete;
        DosCall& operator=(const DosCall&) = delete;

    private:
        Client& c_;
        std::optional<uint8_t> previous_subfunction_;
        uint8_t previous_drive_;
        x86::FarPtr previous_stack_;
        bool previous_suppress_;
    };

    // --- state for tests and the Parts built on this one ---
    bool resident() const { return resident_; }
    uint16_t data_segment() const { return ds_; }
    uint16_t code_segment() const { return cs_; }
    const Config& config() const { return config_; }
    uint8_t dos_major() const { return dos_major_; }
    char last_drive() const { return last_drive_; }
    std::vector<ConnectionSlot>& slots() { return slots_; }
    std::vector<DriveEntry>& drive_entries() { return drive_entries_; }
    std::array<CaptureSlot, 4>& capture_slots() { return captures_; }
    Statistics statistics() const;
    uint16_t user_number() const { return user_number_; }
    uint16_t attach_seed() const { return seed_; }
    uint16_t request_socket() const { return request_socket_; }
    uint8_t retry_count() const { return retry_count_; }
    uint16_t max_data_offered() const { return offer_; }
    uint8_t redirector_off_count() const { return redirector_off_; }
    uint8_t critical_section_count() const { return critical_sections_; }
    bool windows_enhanced() const { return windows_; }
    uint8_t qualify_result() const { return qualify_result_; }
    unsigned redirector_nesting() const { return nesting_; }
    x86::FarPtr api_entry() const { return {cs_, H_API}; }
    x86::FarPtr message_text() const { return {ds_, D_CRITICAL_TEXT}; }
    x86::FarPtr capture_buffer(unsigned slot) const { return {ds_, uint16_t(D_CAPTURE_BUFFERS + slot * CAPTURE_BUFFER_BYTES)}; }
    bool popup_pending() const { return popup_pending_; }
    bool popup_on_screen() const { return popup_on_screen_; }
    // The consecutive RESULT_SERVER_BUSY answers after which a request counts as unanswered.
    static constexpr unsigned BUSY_LIMIT = 64;
    // The reconnects after which one request fails as lost.
    static constexpr unsigned RECONNECT_LIMIT = 3;

    // Fixed offsets of the handlers in the resident code segment and of the records in its data segment, so
    // that a second run of the program can find them in the resident copy.
    enum Handler : uint16_t {
        H_INT2F = 0x10, H_INT2A = 0x20, H_INT10 = 0x30, H_INT13 = 0x40, H_INT17 = 0x50, H_INT28 = 0x60,
        H_API = 0x70, H_CAPTURE_EVENT = 0x80, H_MESSAGE_ESR = 0x90, H_MESSAGE_SENT = 0xA0, H_POPUP_EVENT = 0xB0,
    };
    enum DataOffset : uint16_t {
        D_STATISTICS = 0x0000,
        D_CRITICAL_TEXT = 0x0020,
        D_DEVICE_HEADER = 0x0070,
        D_SEND_ECB = 0x0090,
        D_RECEIVE_ECB = 0x00D0,
        D_SEND_HEAD = 0x0110,
        D_RECEIVE_HEAD = 0x0140,
        D_MESSAGE_ECB = 0x0170,
        D_MESSAGE_BUFFER = 0x01A0,
        D_CAPTURE_ECB = 0x0200,
        D_LOOKUP_ECB = 0x0230,
        D_LOOKUP_LISTEN_ECB = 0x0260,
        D_LOOKUP_QUERY = 0x0290,
        D_LOOKUP_ANSWER = 0x02D0,
        D_ATTACH_REQUEST = 0x0310,
        D_ATTACH_REPLY = 0x0330,
        D_TARGET = 0x0340,       // address and immediate address for get local target
        D_MACHINE_NAME = 0x0360, // the 15 characters and NUL handed to DOS
        D_GLOBALS = 0x0380,      // Globals below
        D_API_LISTS = 0x03C0,    // the raw request's two fragment lists
        D_PRINTER_DEVICE = 0x03F0, // the character device of captured printers, and its routine (a far return)
        D_CAPTURE_BUFFERS = 0x0410, // one 64-byte buffer per CaptureSlot; a slot is named by its buffer's offset
        D_POPUP_TEXT = 0x0510,   // the pop-up line: the 59 received bytes and the advice, 80 characters
        D_POPUP_ECB = 0x0560,
        D_STACK_TOP = 0x0600,    // the client's own stack for the critical-error prompt
        D_HEAP = 0x0600,
        D_TRANSIENT = 0x2000,    // the transient part's buffers (messages, the configuration block)
    };
    static constexpr uint16_t CODE_PARAGRAPHS = 0x10;
    static constexpr uint16_t SCRATCH_BYTES = 0x100, BOUNCE_BYTES = 396;
    static constexpr unsigned CRITICAL_NAME_AT = 24;  // the name field after "No response from server "  // the code segment's handlers, 16 bytes apart

#pragma pack(push, 1)
    // The resident values a second run of the program reads for the unload.
    struct Globals {
        uint32_t saved_int09, saved_int16, saved_int10, saved_int13, saved_int17, saved_int28, saved_int2a,
            saved_int2f;
        uint16_t own_psp;
        uint16_t request_socket;
    };
#pragma pack(pop)

private:
    friend class DosCall;
    // start-up and unload
    int load(dos::Process& p);
    int unload(dos::Process& p);
    int refuse(dos::Process& p, const char* report, int exit_code);
    void print(dos::Process& p, const std::string& text);
    void read_configuration(dos::Process& p);
    void hook(uint8_t vector, Handler h, uint32_t Globals::*saved);
    void unhook(uint8_t vector, uint32_t Globals::*saved);
    Globals globals() const;
    void set_globals(const Globals& g);

    // IPX through its far entry
    x86::Regs ipx(uint8_t function, x86::Regs r = {});
    x86::Regs ipx_ecb(uint8_t function, uint16_t ecb_offset);
    uint16_t ticks();
    void relinquish();
    bool open_socket(uint16_t socket, uint16_t& opened);
    void close_socket(uint16_t socket);
    uint8_t local_target(const ipx::Address& to, ipx::Node& immediate);

    // transport pieces
    ipx::Ecb ecb(uint16_t offset) const;
    void set_ecb(uint16_t offset, const ipx::Ecb& e);
    void setup_ecb(uint16_t offset, uint16_t socket, std::initializer_list<FragmentDescriptor> own,
                   std::span<const FragmentDescriptor> caller);
    void post_receive();
    void cancel_receive();
    void netint(uint16_t ax);
    bool in_resend_table() const;
    uint8_t raise_critical_error();
    void set_lost_server_text(const ConnectionSlot& slot);
    Outcome connect(x86::FarPtr block, uint8_t type, unsigned length, uint8_t& connection);
    void mark_files_lost(uint8_t connection);
    bool take_attach_reply(ConnectionSlot& slot, uint8_t type, AttachReply& reply);
    void set_machine_name();
    void bump(uint16_t Statistics::*counter);

    // multiplex, int 2Ah, hooks and the far API
    void int2f(x86::Regs& r);
    void int2a(x86::Regs& r);
    void int10(x86::Regs& r);
    void int13(x86::Regs& r);
    void int17(x86::Regs& r);
    void int28(x86::Regs& r);
    void capture_event(x86::Regs& r);

    // the message socket and pop-ups: messages.cpp
    void post_message_listen();
    void message_esr(x86::Regs& r);
    void message_sent(x86::Regs& r);
    void answer_message(uint16_t length);
    bool from_attached_server(const ipx::Node& node) const;
    void schedule_popup();
    void popup_event(x86::Regs& r);
    bool popup_busy();
    void show_popup(uint8_t page);
    void wait_for_user();
    x86::Regs video(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0);
    Name machine_name() const;
    void start_messages();

    // print capture: capture.cpp
    void capture_worker();
    void serve_capture(size_t slot, std::vector<bool>& reconnect_tried);
    Outcome open_job(size_t slot);
    Outcome flush_buffer(size_t slot);
    void close_job(size_t slot);
    uint16_t capture_dos_write(x86::Regs& r);
    uint16_t capture_dos_close(x86::Regs& r);
    uint16_t capture_open(x86::FarPtr sft, bool create);
    uint16_t printer_setup(x86::Regs& r);
    uint16_t printer_mode(x86::Regs& r);
    uint16_t redirect_printer(x86::Regs& r);
    uint16_t cancel_capture(unsigned device);
    void end_capture(size_t slot);
    size_t slot_of_device(unsigned device) const;
    int device_of_name(const std::string& name) const;
    void switch_device_sfts(unsigned device, bool to_capture);
    std::vector<x86::FarPtr> sft_entries();
    Outcome capture_request(uint8_t connection, uint16_t code, std::initializer_list<FragmentDescriptor> out,
                            std::initializer_list<FragmentDescriptor> in);
    Outcome write_packets(uint8_t connection, uint16_t handle, uint32_t position, x86::FarPtr data, uint16_t length,
                          uint16_t& written);
    void api(x86::Regs& r);
    Outcome api_call(x86::Regs& r);
    void chain(uint32_t Globals::*saved, x86::Regs& r);
    void windows_section(bool begin);
    bool printer_entry(uint16_t index, uint16_t& error, CaptureSlot*& slot);

    // the redirector (int 2Fh AH=11h): redirector.cpp, redirection.cpp
    struct Target;  // where a request on a path goes: connection, resource id, rights and the rest of the path
    void redirector(x86::Regs& r);
    void copy_dos_state(const x86::Regs& r);
    uint16_t serve(uint8_t subfunction, x86::Regs& r);
    void post_error(uint16_t error);
    x86::FarPtr dos_field(uint16_t offset) const { return {dos_data_, offset}; }
    uint16_t sda_offset(unsigned item) const;
    int drive_of_cds(x86::FarPtr cds) const;
    DriveEntry* entry_of_cds(x86::FarPtr cds);
    uint16_t drive_target(Target& t, uint16_t name_offset);
    uint16_t unc_target(Target& t, uint16_t name_offset);
    uint16_t name_target(Target& t, uint16_t name_offset);
    Outcome request(uint8_t connection, uint16_t code, std::initializer_list<FragmentDescriptor> out,
                    std::initializer_list<FragmentDescriptor> in);
    x86::FarPtr scratch(uint16_t at = 0) const { return {ds_, uint16_t(scratch_ + at)}; }
    FragmentDescriptor fragment(x86::FarPtr at, uint16_t length) const { return {at.to_dword(), length}; }
    uint16_t path_request(uint16_t code, int access, bool with_word, uint16_t word);
    uint16_t find_first(const Target& t, uint8_t attributes, bool fill_dta, uint8_t state_byte);
    void fill_find_dta(uint8_t drive_byte);
    uint16_t volume_label();
    uint16_t open_file(x86::Regs& r, uint8_t subfunction);
    uint16_t open_on(const Target& t, x86::FarPtr sft, bool create, uint16_t word);
    uint16_t extended_open(x86::Regs& r);
    uint16_t read_file(x86::Regs& r);
    uint16_t write_file(x86::Regs& r);
    uint16_t close_file(x86::Regs& r);
    uint16_t lock_file(x86::Regs& r, uint8_t subfunction);
    uint16_t find_next();
    uint16_t qualify_name(x86::Regs& r);
    uint16_t redirection(x86::Regs& r);
    uint16_t list_redirection(x86::Regs& r, bool with_connection);
    uint16_t redirect_drive(x86::Regs& r);
    uint16_t cancel_redirection(x86::Regs& r);
    uint16_t network_target(x86::Regs& r, size_t room, std::string& net, std::string& resource, uint8_t& connection);
    uint16_t add_entry(uint8_t type, uint8_t device, uint8_t connection, const std::string& resource, size_t& index);
    bool table_full() const;
    void remove_entry(size_t index);
    void restore_cds(const DriveEntry& e);
    uint8_t attached_server(x86::FarPtr name_after_backslashes, unsigned& length);
    void to_every_connection(uint16_t code);

    dos::Dos& dos_;
    x86::Machine& m_;
    x86::Memory& mem_;
    bool resident_ = false;
    uint16_t psp_ = 0, cs_ = 0, ds_ = 0;
    x86::FarPtr ipx_entry_;
    uint8_t dos_major_ = 0;
    char last_drive_ = 'A';
    uint16_t dos_data_ = 0, in_dos_offset_ = 0;
    uint16_t heap_ = D_HEAP;
    ipx::NetworkNumber own_network_{};
    ipx::Node own_node_{};
    uint16_t request_socket_ = 0;
    Config config_;
    uint16_t max_packet_ = 0;
    uint8_t retry_count_ = 0;
    uint16_t offer_ = 0;
    uint8_t printers_ = 0;
    std::vector<DriveEntry> drive_entries_;
    std::vector<ConnectionSlot> slots_;
    std::array<CaptureSlot, 4> captures_{};

    // transport state
    bool suppress_prompt_ = true;
    std::optional<uint8_t> subfunction_;
    uint8_t call_drive_ = 0x1A;
    x86::FarPtr dos_stack_;
    uint16_t psp_field_ = 0;  // the PSP the next request carries
    bool in_request_ = false;
    bool reconnecting_ = false;
    uint16_t user_number_ = 0;
    uint16_t seed_ = 0;
    bool attached_once_ = false;

    // multiplex state
    bool windows_ = false;
    uint8_t redirector_off_ = 0;
    uint8_t critical_sections_ = 0;
    unsigned int10_depth_ = 0, int13_depth_ = 0;
    bool popup_enabled_ = true;
    bool popup_pending_ = false, popup_on_screen_ = false;
    std::array<uint16_t, 80> saved_row_{};
    bool prompting_ = false;
    uint16_t popup_timeout_ = 0xFFFF;
    x86::FarPtr popup_callback_;
    uint16_t caller_ds_ = 0;

    // redirector state
    uint16_t scratch_ = 0;  // request and reply bodies; the bounce buffer follows
    uint16_t bounce_ = 0;
    // the last find first on a name without a drive, for the find next that follows it
    uint8_t unc_find_connection_ = 0;
    uint16_t unc_find_resource_ = 0;
    uint8_t qualify_result_ = 0xAA;
    unsigned nesting_ = 0;
    unsigned qualify_sections_ = 0;
    uint16_t caller_bx_ = 0, stack_word_ = 0;
    uint8_t search_attribute_ = 0;
    uint16_t first_name_ = 0, second_name_ = 0;
    x86::FarPtr dta_, current_cds_, cds_array_;
    uint16_t current_psp_ = 0;
    uint16_t open_number_ = 0;
    std::array<uint8_t, sizeof(FindData)> last_find_{};  // the last find reply, for the next find next
};

} // namespace peernet::client
