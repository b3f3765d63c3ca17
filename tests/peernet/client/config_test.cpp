/*
 * Checks how the client's configuration text is parsed and which file it is taken from. The first
 * three tests pass strings through `parse`, which plays the part of both the file and the screen
 * for `read_config`, then compare the resulting settings, the routes and the exact printed text.
 * The last test loads the client on an emulated machine, with files on drive C and, in two cases,
 * a scripted multiplex handler that names a file of its own. There the files and the handler must
 * be in place before the load, because the settings are checked straight after it.
 */
#include "rig.h"

#include "peernet/client/config.h"

#include <gtest/gtest.h>

namespace {

using peernet::client::Config;
using x86::FarPtr;
using peernet::client::read_config;

// Reads `text` as a file, in blocks of at most 256 bytes, and collects what the client prints.
struct Parsed {
    Config config;
    std::string printed;
    // The return value of `read_config`: true for a text with a `DOMAIN` line, false when no
    // keyword was recognised, as with `NOTHING=1`.
    bool known;
};
Parsed parse(const std::string& text) {
    Parsed p;
    size_t at = 0;
    p.known = read_config(
        p.config,
        [&](uint8_t* buffer, unsigned max) {
            // Clamped to what is left, so once `at` reaches the end each further call copies
            // nothing and returns 0. A 261-byte text read in blocks of 256 comes as 256, 5 and
            // then 0 bytes.
            unsigned n = unsigned(std::min<size_t>(max, text.size() - at));
            std::memcpy(buffer, text.data() + at, n);
            at += n;
            return n;
        },
        [&](const std::string& s) { p.printed += s; });
    return p;
}

const std::string SR47 = "\r\nStatus Report 47:    Byte value greater than 255 in NET.CFG configuration\r\n"
                         "                     file was truncated.";
const std::string SR48 = "\r\nStatus Report 48:    Bad Route address syntax in NET.CFG configuration\r\n"
                         "                     file.";

TEST(ClientConfig, Keywords) {
    struct Case {
        const char* text;
        uint8_t domain, timeout, retries;
        std::string printed;
    };
    // A row that expects 0, 2, 3 and no output describes a line that is ignored, since those are
    // the defaults. The oversized values differ in kind: 300 is cut to 255 with a report, while
    // 65540 wraps to 65540 - 65536 = 4 before the range is tested and so passes silently. Accepted
    // settings are echoed with "\n\r", whereas the reports use "\r\n".
    const Case cases[] = {
        {"DOM=7\r\n", 7, 2, 3, "DOMAIN 7\n\r"},
        {"B=9\r\n", 0, 9, 3, "BROADCAST TIMEOUT 9\n\r"},  // the first keyword the token leads
        {"broadcast r=1\r\n", 0, 2, 1, "BROADCAST RETRIES 1\n\r"},
        {"#DOMAIN=5\r\n", 0, 2, 3, ""},
        {"DOM#=5\r\n", 5, 2, 3, "DOMAIN 5\n\r"},  // inside a token "#" is a blank
        {"DOMAIN=300\r\n", 255, 2, 3, SR47 + "DOMAIN 255\n\r"},
        {"DOMAIN=65540\r\n", 4, 2, 3, "DOMAIN 4\n\r"},  // 16-bit accumulation, no message
        {"DOMAIN=12A\r\n", 0, 2, 3, ""},
        {"BROADCAST\t  TIMEOUT=5\r\n", 0, 5, 3, "BROADCAST TIMEOUT 5\n\r"},
        {"BROADCAST  TIMEOUT = 6 \r\n", 0, 6, 3, "BROADCAST TIMEOUT 6\n\r"},
        {"BROADCAST TIMEOUTS=5\r\n", 0, 2, 3, ""},  // longer than the keyword
        {"DOMAIN 7\r\n", 0, 2, 3, ""},  // no "="
        {"DOMAIN=1,BROADCAST RETRIES=0\r\n", 1, 2, 0, "DOMAIN 1\n\rBROADCAST RETRIES 0\n\r"},
        // LF-only lines run together: the value token swallows the next line.
        {"DOMAIN=7\nBROADCAST TIMEOUT=5\n", 0, 2, 3, ""},
        // A token keeps 31 characters: the 40-character keyword cannot match.
        {"DOMAINXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX=3\r\n", 0, 2, 3, ""},
        {"; comment\r\n  domain = 9\r\n", 9, 2, 3, "DOMAIN 9\n\r"},
        {"", 0, 2, 3, ""},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.config.domain, c.domain) << c.text;
        EXPECT_EQ(p.config.broadcast_timeout, c.timeout) << c.text;
        EXPECT_EQ(p.config.broadcast_retries, c.retries) << c.text;
        EXPECT_EQ(p.printed, c.printed) << c.text;
    }
}

TEST(ClientConfig, Routes) {
    struct Case {
        std::string text;
        size_t routes;
        std::string printed;
    };
    const std::string good = "ROUTE=0000ABCD-00001B2C3D4E\r\n";
    const Case cases[] = {
        {good, 1, "ROUTE 0000ABCD:00001B2C3D4E\n\r"},
        {"route=0000abcd:00001b2c3d4e\r\n", 1, "ROUTE 0000ABCD:00001B2C3D4E\n\r"},
        {"ROUTE=000ABCD-00001B2C3D4E\r\n", 0, SR48},   // 7-digit network
        {"ROUTE=0000ABCD-00001B2C3D4E5\r\n", 0, SR48},  // 13-digit node
        {"ROUTE=0000ABCG-00001B2C3D4E\r\n", 0, SR48},  // not hexadecimal
        {good + good + good + good + good + good, 5, ""},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        ASSERT_EQ(p.config.routes.size(), c.routes) << c.text;
        // The six-route case is told apart by its count. Its output begins with the echoes of the
        // accepted routes, so only the tail is compared and its `printed` column is not used.
        if (c.routes == 5) {
            EXPECT_EQ(p.printed.substr(p.printed.size() - SR48.size()), SR48) << "the sixth is refused";
            continue;
        }
        EXPECT_EQ(p.printed, c.printed) << c.text;
    }
    Parsed p = parse(good);
    // The first case above has already asserted that `good` yields one route, so index 0 exists.
    // Digit pairs are stored in written order, leftmost first: "0000ABCD" becomes 00 00 AB CD.
    EXPECT_EQ(p.config.routes[0].network, (std::array<uint8_t, 4>{0x00, 0x00, 0xAB, 0xCD}));
    EXPECT_EQ(p.config.routes[0].node, (std::array<uint8_t, 6>{0x00, 0x00, 0x1B, 0x2C, 0x3D, 0x4E}));
}

TEST(ClientConfig, ReadInBlocksAcrossTheBoundary) {
    std::string text(250, ' ');
    // The keyword fills offsets 250 to 255 and "=" is at 256, so the block ends exactly between
    // the keyword and its "=".
    text += "DOMAIN=42\r\n";  // spans the first 256-byte block
    Parsed p = parse(text);
    EXPECT_EQ(p.config.domain, 42);
    EXPECT_TRUE(p.known);
    EXPECT_FALSE(parse("NOTHING=1\r\n").known);
}

// Which file the client reads, through DOS.
TEST(ClientConfig, CandidatesAndTheSecondSearch) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        bool link_support;
        uint8_t domain, timeout;
    };
    const Case cases[] = {
        {"no file: defaults", {}, false, 0, 2},
        {"NET.CFG in the current directory", {{"NET.CFG", "DOMAIN=3\r\n"}}, false, 3, 2},
        {"\\TRELNT\\NET.CFG first", {{"NET.CFG", "DOMAIN=3\r\n"}, {"TRELNT/NET.CFG", "DOMAIN=4\r\n"}}, false, 4, 2},
        {"SHELL.CFG last", {{"SHELL.CFG", "B=7\r\n"}}, false, 0, 7},
        {"the link support layer's file", {{"LSL.CFG", "DOMAIN=9\r\n"}, {"NET.CFG", "DOMAIN=3\r\n"}}, true, 9, 2},
        {"its file without our keywords: the search runs again",
         {{"LSL.CFG", "LINK DRIVER=NE2000\r\n"}, {"TRELNT/NET.CFG", "DOMAIN=4\r\n"}}, true, 4, 2},
    };
    for (const Case& c : cases) {
        // A new machine for each case, so that files, vectors and settings of one case cannot
        // reach the next.
        rig::Rig rig;
        for (auto& [name, text] : c.files) rig.drive_c.write(name, text);
        if (c.link_support) {
            // A link support layer on multiplex number C5h that names C:\LSL.CFG.
            x86::Machine& m = rig.pc.machine;
            FarPtr previous = m.vector(0x2F);
            // 19 bytes are the 8 of the signature, the 10 of the path and the closing zero. The
            // path therefore starts at offset 8, which the last handler below returns in DX.
            m.memory().write_bytes({0x7100, 0}, std::span(reinterpret_cast<const uint8_t*>("LINKSUP$C:\\LSL.CFG"), 19));
            m.bind({0x7000, 0x00}, [&m, previous](x86::Regs& r) {
                // Other multiplex calls go on to the handler that was there before, so the rest of
                // the machine keeps its int 2Fh services.
                if (r.ah() != 0xC5 || r.al() != 0) return m.call(previous, r);
                r.set_al(0xFF);
                r.es = 0x7100;
                r.set_si(0);
                // DX:BX gives the entry point 7000:0010, bound next. The file name is reached in
                // three steps: this answer, the table that the entry point fills in, and the
                // function the table points to.
                r.set_dx(0x7000);
                r.set_bx(0x0010);
            });
            m.bind({0x7000, 0x10}, [&m](x86::Regs& r) {
                EXPECT_EQ(r.bx(), 2);
                m.memory().write32({r.es, r.si()}, 0);
                // The second far pointer of the table at ES:SI leads to 7000:0020; the first is
                // left null.
                m.memory().write32({r.es, uint16_t(r.si() + 4)}, FarPtr{0x7000, 0x20}.to_dword());
            });
            m.bind({0x7000, 0x20}, [](x86::Regs& r) {
                EXPECT_EQ(r.bx(), 7);
                r.ds = 0x7100;
                r.set_dx(8);
            });
            m.set_vector(0x2F, {0x7000, 0});
        }
        ASSERT_EQ(rig.load(), 0) << c.what;
        EXPECT_EQ(rig.client.config().domain, c.domain) << c.what;
        EXPECT_EQ(rig.client.config().broadcast_timeout, c.timeout) << c.what;
        EXPECT_EQ(rig.client.config().broadcast_retries, 3) << c.what;
    }
}

} // namespace
