// A client that attaches, serves a DOS program's redirection, open, write, read and close, asks through its
// API and reconnects while the server answers as the input says: each answer is a kind byte (bit 0 drop it,
// bit 1 an error reply with the request's code, bit 2 another sequence), a result word, a length byte and
// that many body bytes; when the input runs out the server answers each request as it answered the last.
// Every call returns, and whatever sizes an attach agreed leave room for data within the client's offer.
#include "peernet/client/reply_check.h"
#include "tests/peernet/client/rig.h"
#include "tests/peernet/e2e/dos_program.h"

#include <cstdint>
#include <cstdlib>

namespace {
using namespace rig;
using namespace peernet::client;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ipx::Ipx::Config config;
    config.retry_count = 3;  // keeps the silent cases short; the limits under test do not depend on it
    Rig r(config);
    if (r.load() != 0) std::abort();
    r.pc.dos.critical_error_handler = [n = 0](const dos::CriticalError&) mutable { return uint8_t(++n <= 2 ? 1 : 3); };
    size_t at = 0;
    Answer last = Answer::dropped();
    r.server.script = [&](const Seen&) {
        if (at + 4 > size) return last;
        uint8_t kind = data[at];
        Answer a;
        a.result = uint16_t(data[at + 1] | data[at + 2] << 8);
        size_t length = std::min<size_t>(data[at + 3], size - at - 4);
        a.body.assign(data + at + 4, data + at + 4 + length);
        at += 4 + length;
        if (kind & 1) a = Answer::dropped();
        a.error_reply = kind & 2;
        if (kind & 4) a.sequence = uint8_t(kind >> 3);
        last = a;
        return a;
    };
    x86::Regs attached = r.attach(r.block());
    if (!attached.carry()) {
        uint8_t conn = uint8_t(attached.bx());
        const ConnectionSlot& s = r.client.slots()[conn - 1];
        uint16_t offer = r.client.max_data_offered();
        if (s.max_request < MIN_DATA_SIZE || s.max_reply < MIN_DATA_SIZE || s.max_request > offer || s.max_reply > offer)
            std::abort();
        r.pc.dos.run("APP.EXE", "", [](dos::Process& p) {
            e2e::Program prog(p);
            if (prog.redirect('E', "\\\\FILESRV\\DATA") != 0) return 0;
            int h = prog.open("E:\\FILE.DAT", 2);
            if (h < 0) return 0;
            prog.write(h, std::vector<uint8_t>(1500, 0x5A));
            prog.seek(h, 0, 0);
            prog.read(h, 1500);
            prog.close(h);
            return 0;
        });
        r.raw(conn, REQ_SERVER_STATS);
        FragmentDescriptor reply[1] = {{FarPtr{Rig::APP, 0x400}.to_dword(), 16}};
        {
            Client::DosCall call(r.client, 0x16, 2, FarPtr{Rig::APP, 0x1000});
            r.client.send_request(conn, REQ_OPEN, {}, reply);
        }
        x86::Regs reconnect;
        reconnect.set_dl(conn);
        r.api(CLIENT_API_RECONNECT, reconnect);
    }
    return 0;
}
