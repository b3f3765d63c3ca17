#pragma once
// The host's CD-ROM service as the PC sees it: a window of seven I/O ports (status and transaction byte at
// base+0, the data ports of channels 0 and 1 at base+4 and base+6) and, when enabled, two 16 KB shared-memory
// windows. Channel 0 answers the probe; channel 1 carries the CD service operations for the drive.
#include "host/cdrom/disc.h"
#include "platform/x86/machine.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace hostcd {

constexpr uint8_t STATUS_READY = 0x20;
constexpr uint8_t STATUS_PRESENT = 0x01;  // set whenever the host is there, ready or not
constexpr uint32_t NO_WINDOW = 0xFFFFFFFF;
constexpr uint32_t WINDOW_SIZE = 0x4000;
constexpr uint16_t SERVICE_CD = 3;

enum Op : uint16_t { OP_INIT = 0, OP_READ = 1, OP_PLAY = 3, OP_STATUS = 5, OP_TOC_ENTRY = 6, OP_SUBCHANNEL = 7, OP_MEDIUM = 8 };
enum MediumAction : uint16_t { MEDIUM_ALLOW = 4, MEDIUM_PREVENT = 5, MEDIUM_EJECT = 6, MEDIUM_LOAD = 7 };

// Result words the service answers with.
constexpr uint16_t RESULT_OK = 0;
constexpr uint16_t RESULT_HARDWARE = 2;
constexpr uint16_t RESULT_ILLEGAL = 3;
constexpr uint16_t RESULT_NOT_READY = 5;
constexpr uint16_t RESULT_MEDIUM = 6;

struct HostOptions {
    bool windows = true;
    uint32_t window0 = 0xFE000000;
    uint32_t window1 = 0xFE004000;
    bool wrong_signature = false;
    bool status_zero = false;   // the status port reads 0, as with no host at all
    bool never_ready = false;   // the ready bit never comes
    unsigned busy_polls = 0;    // status reads that show "not ready" after each execute and each end
    uint16_t drives = 1;
    // A host that reports track numbers of its own instead of the disc's (first, last), for the TOC reply.
    std::optional<std::pair<uint8_t, uint8_t>> track_range;
};

// An injected failure: the operation answers with result and error after `skip` calls succeeded, `count`
// times (0 = for ever).
struct Fault {
    uint16_t op;
    uint16_t result;
    uint16_t error = 0;
    unsigned skip = 0;
    unsigned count = 0;
};

// One service call as the host received it.
struct ServiceCall {
    uint16_t op = 0, drive = 0;
    std::vector<uint8_t> command;  // every byte of the command
    uint32_t lba = 0, count = 0;   // READ and PLAY
    uint16_t track = 0;            // TOC_ENTRY
    uint16_t action = 0;           // MEDIUM
    uint16_t last_word = 0;        // READ's closing word, PLAY's reserved word
};

struct Position {
    uint8_t track = 0, index = 0;
    uint32_t lba = 0;
};

class CdHost : public x86::PortDevice {
public:
    CdHost(x86::Machine& m, HostOptions options = {}, uint16_t base = 0x300);
    ~CdHost() override;
    CdHost(const CdHost&) = delete;
    CdHost& operator=(const CdHost&) = delete;

    // The disc in the drive; none means "no disc".
    void insert(Disc disc);
    void remove_disc();
    bool has_disc() const { return disc_.has_value() && loaded_; }
    bool tray_open() const { return !loaded_; }
    bool locked() const { return locked_; }
    bool playing() const;
    Position position() const;

    void inject(Fault f) { faults_.push_back({f}); }
    void clear_faults() { faults_.clear(); }
    void set_never_ready(bool on) { options_.never_ready = on; }
    void set_status_zero(bool on) { options_.status_zero = on; }
    const HostOptions& options() const { return options_; }
    uint16_t base() const { return base_; }

    const std::vector<ServiceCall>& calls() const { return calls_; }
    void clear_calls() { calls_.clear(); }
    unsigned probes() const { return probes_; }
    unsigned transactions() const { return transactions_; }

    uint8_t in8(uint16_t port) override;
    void out8(uint16_t port, uint8_t value) override;

private:
    enum class Phase { Idle, Sending, Executed, Receiving };

    void transaction_byte(uint8_t b);
    void start_receiving();
    void stop_receiving();
    void execute(unsigned channel);
    std::vector<uint8_t> probe_reply() const;
    std::vector<uint8_t> service(std::span<const uint8_t> command);
    void parse(ServiceCall& call);
    std::vector<uint8_t> serve(ServiceCall& call, uint16_t& result);
    std::optional<Fault> take_fault(uint16_t op);
    void update_play() const;

    x86::Machine& m_;
    HostOptions options_;
    uint16_t base_;

    Phase phase_ = Phase::Idle;
    unsigned channel_ = 0;
    bool window_transfer_ = false;
    std::vector<uint8_t> incoming_, outgoing_;
    // While a port-mode receive runs: the data port that answers with the reply's bytes, and the bytes of
    // `outgoing_` not read yet (the port bus takes them from there too).
    static constexpr uint32_t NO_PORT = 0x10000;
    uint32_t receive_port_ = NO_PORT;
    x86::ReadQueue reply_;
    unsigned busy_left_ = 0;

    std::optional<Disc> disc_;
    bool loaded_ = true, locked_ = false;
    mutable bool playing_ = false;
    mutable uint32_t play_at_ = 0;  // the LBA the play reached
    uint32_t play_end_ = 0;
    uint64_t play_started_ns_ = 0;
    uint32_t play_from_ = 0;

    struct ArmedFault {
        Fault fault;
        unsigned seen = 0, fired = 0;
    };
    std::vector<ArmedFault> faults_;
    std::vector<ServiceCall> calls_;
    unsigned probes_ = 0, transactions_ = 0;
};

} // namespace hostcd
