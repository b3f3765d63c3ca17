#pragma once
#include "platform/ipx/records.h"

#include <array>
#include <cstdint>
#include <span>

namespace peernet {

// The exchange between client and server behind the IPX header: a 9-byte header and a body whose length
// follows from the IPX length. Everything behind the IPX header is little-endian.

constexpr uint8_t PACKET_TYPE_REQUEST = 0x19, PACKET_TYPE_REPLY = 0x1A;
constexpr uint16_t SOCKET_SERVER_LOOKUP = 0x9023, SOCKET_CLIENT_MESSAGE = 0x9024;
constexpr uint16_t NO_CONNECTION = 0xFFFF;
constexpr uint16_t REPLY_CODE = 0x0099;

enum RequestCode : uint16_t {
    REQ_ATTACH = 0x00,
    REQ_DETACH = 0x01,
    REQ_CLOSE_PROCESS_FILES = 0x02,
    REQ_SERVER_STATS = 0x03,
    REQ_UPDATE_SETTINGS = 0x04,
    REQ_FIND_RESOURCE = 0x06,
    REQ_CHDIR = 0x07,
    REQ_FIND_FIRST = 0x08,
    REQ_FIND_NEXT = 0x09,
    REQ_MKDIR = 0x0A,
    REQ_RMDIR = 0x0B,
    REQ_DELETE = 0x0C,
    REQ_CREATE_OR_TRUNCATE = 0x0D,
    REQ_CREATE_NEW = 0x0E,
    REQ_DISK_SPACE = 0x0F,
    REQ_RENAME = 0x10,
    REQ_FILE_ATTRIBUTES = 0x11,
    REQ_OPEN = 0x12,
    REQ_READ = 0x13,
    REQ_WRITE = 0x14,
    REQ_CLOSE = 0x15,
    REQ_FLUSH_ALL = 0x16,
    REQ_COMMIT = 0x17,
    REQ_SEEK_FROM_END = 0x18,
    REQ_LOCK_RANGE = 0x19,
    REQ_UNLOCK_RANGE = 0x1A,
    REQ_DATE_TIME = 0x1B,
    REQ_OPEN_PRINT_JOB = 0x20,
    REQ_CLOSE_PRINT_JOB = 0x21,
    REQ_PRINTER_STATUS = 0x22,
    REQ_CANCEL_PRINT_JOB = 0x23,
    REQ_LOCK_RESOURCE = 0x26,
    REQ_UNLOCK_RESOURCE = 0x27,
};
constexpr uint16_t FIRST_UNSUPPORTED_CODE = 0x28;

enum Result : uint16_t {
    RESULT_OK = 0x0000,
    RESULT_ACCESS_DENIED = 0x8005,
    RESULT_NOT_SUPPORTED = 0x8032,
    RESULT_NO_RESOURCE = 0x8035,
    RESULT_NO_JOB_NUMBER = 0x803D,
    RESULT_WRONG_RESOURCE_TYPE = 0x8042,
    RESULT_BAD_PASSWORD = 0x8056,
    RESULT_UNKNOWN_CONNECTION = 0x8103,
    RESULT_SERVER_BUSY = 0x8765,
    RESULT_NO_CONNECTION_SLOT = 0x8805,
    RESULT_NO_PROCESS_SLOT = 0x8806,
    RESULT_DOS_CRITICAL = 0x9800,  // | the DOS error
    RESULT_DOS_ERROR = 0x9900,     // | the DOS error
    RESULT_FAILED = 0xFFFF,
};

enum ReplyMode : uint8_t { REPLY_UNCACHED = 0xA1, REPLY_CACHED = 0xB1, REPLY_RESEND = 0xC1 };

enum AttachType : uint8_t {
    ATTACH_TYPE_ATTACH = 1,
    ATTACH_TYPE_LOGIN = 2,
    ATTACH_TYPE_RECONNECT = 3,
    ATTACH_TYPE_CONTROL = 4,
};

enum LookupKind : uint8_t { LOOKUP_QUERY_ANY = 1, LOOKUP_QUERY_BY_NAME = 3 };

enum ResourceType : uint8_t { RESOURCE_PRINTER = 3, RESOURCE_DIRECTORY = 4 };

#pragma pack(push, 1)

struct RequestHeader {
    uint8_t sequence;
    uint16_t connection_id;
    uint16_t psp;
    uint16_t code;
    uint16_t result;
};
static_assert(sizeof(RequestHeader) == 9);
using ReplyHeader = RequestHeader;

// The IPX header and the request header together: the transport's own first fragment.
struct PacketHead {
    ipx::Header ipx;
    RequestHeader request;
};
static_assert(sizeof(PacketHead) == 39);

constexpr unsigned PATH_BYTES = 64;
struct Path {
    uint16_t resource_id;
    uint8_t rest[PATH_BYTES];
};
static_assert(sizeof(Path) == 66);

struct FindData {
    uint8_t search_state[21];
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    char name[13];
};
static_assert(sizeof(FindData) == 43);

struct DirectoryData {
    uint16_t handle;
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
};
static_assert(sizeof(DirectoryData) == 11);

constexpr unsigned NAME_BYTES = 16;
using Name = std::array<uint8_t, NAME_BYTES>;
using PasswordValue = std::array<uint8_t, 4>;

struct AttachRequest {
    uint8_t type;
    uint16_t max_data;
    Name user_name;
    PasswordValue password;
    uint16_t user_number;
    uint16_t proof;
};
static_assert(sizeof(AttachRequest) == 27);
constexpr unsigned ATTACH_REQUEST_SHORT = 23;  // ATTACH_TYPE_ATTACH carries no user number and proof

struct AttachReply {
    uint8_t flag;
    uint16_t max_request;
    uint16_t max_reply;
    uint16_t seed;
    uint16_t user_number;
};
static_assert(sizeof(AttachReply) == 9);
constexpr unsigned ATTACH_REPLY_SHORT = 5;  // every type but ATTACH_TYPE_ATTACH

struct LookupQuery {
    uint8_t signature;  // 01h
    uint8_t kind;
    uint8_t marker;     // FFh or 01h
    uint16_t user_number;
    uint8_t domain;
    uint8_t unchanged[2];
    Name server_name;
};
static_assert(sizeof(LookupQuery) == 24);
constexpr unsigned LOOKUP_QUERY_PAYLOAD = 26;  // the query as the client sends it: two zero bytes follow

struct LookupReply {
    uint8_t signature[3];  // 01h 02h 01h
    uint16_t user_number;
    uint8_t domain;
    uint8_t unchanged[2];
    Name server_name;
    uint8_t request_socket_be[2];
    uint16_t lookup_word;
    uint8_t config_15h;
    uint8_t config_14h;
    uint16_t free_connections;
    uint16_t resource_count;

    uint16_t request_socket() const { return uint16_t(request_socket_be[0] << 8 | request_socket_be[1]); }
};
static_assert(sizeof(LookupReply) == 34);

struct LookupResource {
    Name name;
    uint8_t type;
    uint8_t rights;
};
static_assert(sizeof(LookupResource) == 18);

#pragma pack(pop)

constexpr uint8_t LOOKUP_REPLY_SIGNATURE[3] = {0x01, 0x02, 0x01};

// Payload bytes of a lookup reply for a server that allows `resources` shared resources.
constexpr unsigned lookup_reply_length(unsigned resources) { return 34 + 18 * (resources + 1); }

// The mixing constant of the keyed checksum; client and server share it.
constexpr uint16_t CHECKSUM_KEY = 0x4E37;

// The keyed 16-bit checksum over two buffers of little-endian words (A, then B), seeded.
uint16_t keyed_checksum(uint16_t seed, std::span<const uint8_t> a, std::span<const uint8_t> b);

// The attach seed: seeded by the user number, over the client's node and request socket (as the IPX header
// holds them) and the password value.
uint16_t attach_seed(uint16_t user_number, const ipx::Node& node, uint16_t socket, const PasswordValue& password);

// The login and reconnect proof: seeded by the attach seed, over the user name and the server name fields.
uint16_t login_proof(uint16_t seed, const Name& user_name, const Name& server_name);

// The sequence rule as the server applies it to a request other than REQ_ATTACH.
enum class SequenceVerdict { New, Retransmission, Stale };
SequenceVerdict classify_sequence(uint8_t expected, uint8_t received);

// The maximum data size the server answers for each direction: its configured size on its own network
// (same number, or either number 0), 512 across a router; never more than the client offered.
uint16_t negotiated_data_size(uint16_t configured, uint16_t offered, uint32_t client_network, uint32_t server_network);

// The server's reply mode for a request code (REQ_WRITE's depends on how it was served and is not given here).
ReplyMode reply_mode_of(uint16_t code);

// What the server answers for a request code it does not serve: RESULT_FAILED for the unused codes below
// 28h, RESULT_NOT_SUPPORTED from 28h on, nothing (0) for a served code; REPLY_CODE is dropped without answer.
uint16_t unsupported_result(uint16_t code);

} // namespace peernet
