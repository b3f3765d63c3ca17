/*
 * Lays out the records shared by printer areas, spool files and print requests, with the bits of
 * their flag and status bytes. They are copied as raw bytes, so they are packed and their sizes
 * asserted: a field added or widened moves everything behind it. A job's settings arrive from the
 * client and are stored unchanged at the head of its PrintJobRecord. Its status is kept twice, in
 * the QueueEntry and in the JobEntry, and both must be changed together.
 */
#pragma once
#include <cstdint>

// The records of a printer area: the control record and queue in "C:SPOOLER", the job settings a client
// sends, and the record at the start of every spool file.
namespace peernet::server {

#pragma pack(push, 1)

struct PrinterControl {
    uint16_t signature;
    uint8_t flags;
    uint8_t tick_divider;
    uint16_t burst;
    uint8_t paper;
    uint8_t setup_length;
    uint8_t setup[64];
    uint8_t end_sent, end_seen, reserved74, final_ff;
    uint16_t progress;
    uint8_t notice;
    uint8_t port_type;
    uint16_t port;
    uint8_t line_control, divisor, xon;
    uint16_t offline_timeout;
    uint16_t failures;
    uint16_t resource_id;
    uint16_t held_date, held_time;
    uint8_t held_job;
    uint8_t divider_count;
    uint8_t job;
    uint16_t owner;
    uint8_t job_flags;
    uint8_t tab_width;
    uint8_t copies;
    uint8_t job_paper;
    uint16_t in_buffer;
    uint16_t next_byte;
    // Bit 15 is the cancel mark SPOOL_ABORT, set on top of the handle.
    uint16_t spool_handle;
    uint8_t reserved[32];
};
static_assert(sizeof(PrinterControl) == 142);

struct QueueEntry {
    uint8_t status;
    uint8_t job;
};

// The first count entries are in use, in queue order. The numbers array is indexed by job number
// and is nonzero where a job has it.
struct QueueHeader {
    uint16_t count;
    QueueEntry entries[52];
    uint8_t numbers[51];
    uint8_t reserved;
};
static_assert(sizeof(QueueHeader) == 158);

struct JobEntry {
    uint8_t status;
    uint16_t date;
    uint16_t time;
    // Room for drive, 8.3 name and NUL: 2 + 12 + 1 = 15.
    char name[15];
};
static_assert(sizeof(JobEntry) == 20);

struct JobSettings {
    // Must stay first: closing a job clears a bit in the record's first byte.
    uint8_t flags;
    uint8_t paper;
    uint8_t copies;
    uint8_t tab_width;
    uint16_t date;
    uint16_t time;
    char capture_name[13];
    uint8_t setup_length;
    uint8_t setup[64];
};
static_assert(sizeof(JobSettings) == 86);

struct PrintJobRecord {
    JobSettings settings;
    char owner[11];
    uint8_t job;
    uint16_t owner_connection;
    uint16_t resource_id;
    char path[48];
    uint16_t marker[3];
};
static_assert(sizeof(PrintJobRecord) == 156);

#pragma pack(pop)

// The queue follows the 142 bytes of the control record, and 142 + 158 = 300 is where the queue
// ends.
constexpr uint16_t SPOOLER_QUEUE = 142, SPOOLER_JOBS = 300, SPOOL_DATA = 256;
constexpr unsigned QUEUE_ENTRIES = 52, JOB_NUMBERS = 51;
constexpr uint16_t SPOOL_MARKER[3] = {0x5254, 0x4C45, 0x534A};

// Printer flags.
constexpr uint8_t PRN_READY = 0x00, PRN_PRINTING = 0x01, PRN_BUFFER_EMPTY = 0x02, PRN_FREE = 0x04, PRN_HALTED = 0x10,
                  PRN_NEW_FORM = 0x20, PRN_OFF_LINE = 0x40, PRN_NO_PAPER = 0x80;
// Queue status.
constexpr uint8_t JOB_HELD_UNTIL = 1, JOB_ON_HOLD = 2, JOB_READY = 4, JOB_PRINTING = 8, JOB_PRINT_WHILE_OPEN = 0x40,
                  JOB_OPEN = 0x80;
// Job flags.
constexpr uint8_t JF_BANNER = 0x01, JF_EXPAND_TABS = 0x02, JF_WHILE_WRITTEN = 0x08, JF_FINAL_FF = 0x10,
                  JF_HOLD_UNTIL = 0x20, JF_HOLD = 0x40, JF_NOTIFY = 0x80;
constexpr uint8_t PORT_SERIAL = 1, PORT_PARALLEL = 2;
// The operator notice of a printer's condition: raised by the sender, shown by the console.
constexpr uint8_t NOTICE_NONE = 0, NOTICE_RAISED = 1, NOTICE_SHOWN = 2;
constexpr uint16_t SPOOL_ABORT = 0x8000;

} // namespace peernet::server
