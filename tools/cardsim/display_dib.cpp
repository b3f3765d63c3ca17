// cardsim display-dib: shows a Windows BMP file on the host's screen through SETDIBITSTODEVICE, or puts it into
// a memory bitmap and reads it back with DEVICEBITMAPBITS into a new BMP file.
#include "display/card/driver.h"
#include "display/card/gdiinfo.h"
#include "display/card/palette.h"
#include "host/display/arm_support.h"
#include "platform/vmm/vdd.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/gdi_module.h"
#include "platform/win16/gdi_objects.h"
#include "platform/win16/windows_pc.h"
#include "tools/cardsim/bmp_file.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/options.h"
#include "tools/cardsim/temp_windows_dir.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Loads a BMP file, passes its header, colour table and bits to the driver through simulated
// memory, and saves the outcome. display_dib checks the options and parses the file before it
// builds a DibSession, which owns the simulated PC and keeps the driver enabled for its lifetime.
// show_on_screen then draws with one driver call and saves the host's screen, while round_trip
// sets a memory bitmap, queries the driver for the result's header and size, and gets the bits. In
// the palettised class both paths must prepare colour tables before the driver reads them.
constexpr uint16_t SCREEN_WIDTH = 640, SCREEN_HEIGHT = 480;
constexpr uint16_t GDI_CODE_SEGMENT = 0x0310;
constexpr uint32_t TABLE_BYTES = 1024;

// Squared distance with equal weights; at most 3 * 255 * 255 = 195075, so an int holds it.
int distance(const std::array<uint8_t, 3>& a, uint8_t r, uint8_t g, uint8_t b) {
    return (a[0] - r) * (a[0] - r) + (a[1] - g) * (a[1] - g) + (a[2] - b) * (a[2] - b);
}

// The strict comparison makes the lowest index win a tie. An empty palette gives 0.
uint16_t nearest(const std::vector<std::array<uint8_t, 3>>& palette, uint8_t r, uint8_t g, uint8_t b) {
    uint16_t best = 0;
    for (uint16_t i = 1; i < palette.size(); ++i)
        if (distance(palette[i], r, g, b) < distance(palette[best], r, g, b)) best = i;
    return best;
}

// Called from DibSession's initialiser list, so that SYSTEM.INI is written and closed before
// WindowsPc gets the folder. The result refers into `dir`, which must outlive its use.
const std::filesystem::path& windows_dir(const cardsim::TempWindowsDir& dir) {
    std::ofstream(dir.path / "SYSTEM.INI") << "[display]\nIgnoreRegistry=1\n";
    return dir.path;
}

// One simulated PC with the driver enabled in the chosen mode, and GDI's part played around it.
class DibSession {
public:
    // The host's mode is filled in before the driver is created and enabled. If start-up fails the
    // constructor throws, so the destructor and its DISABLE do not run, but the members already
    // built are still destroyed.
    DibSession(unsigned bpp, bool palettised) : pc_(windows_dir(dir_), true), enhanced_(pc_.machine), vdd_(pc_.machine, enhanced_),
                                                host_(pc_.machine), gdi_module_(pc_.kernel, GDI_CODE_SEGMENT),
                                                gdi_(pc_.kernel) {
        host_.info.width = SCREEN_WIDTH;
        host_.info.height = SCREEN_HEIGHT;
        host_.info.bpp = uint16_t(bpp);
        host_.info.flags = palettised ? 0x0002 : 0;
        driver_.emplace(pc_.kernel);
        uint16_t gdiinfo = pc_.kernel.GlobalAlloc(0, card::GDIINFO_SIZE);
        pdevice_ = pc_.kernel.GlobalAlloc(0, card::PDEVICE_SIZE);
        if (!driver_->library_entry() || !driver_->ENABLE({gdiinfo, 0}, 1) || !driver_->ENABLE({pdevice_, 0}, 0))
            throw std::runtime_error("the driver did not start at " + std::to_string(bpp) + " bpp");
    }
    // Runs while the members are still alive, so the driver can reach the host and kernel as it
    // shuts down.
    ~DibSession() { driver_->DISABLE({pdevice_, 0}); }

    card::CardDriver& driver() { return *driver_; }
    host::ArmSupport& host() { return host_; }
    win16::GdiObjects& gdi() { return gdi_; }
    x86::Memory& mem() { return pc_.kernel.memory(); }
    x86::FarPtr screen() const { return {pdevice_, 0}; }
    bool palettised() const { return driver_->mode_class() == card::ModeClass::PALETTISED; }

    // The BITMAPINFO in GDI's memory, with room for a full colour table behind the header.
    x86::FarPtr put_info(std::vector<uint8_t> info) {
        // Grows short input with zeros and never cuts a longer one. put_info({}) therefore also
        // serves as a cleared block, which callers use for a clip rectangle and a translate table.
        info.resize(std::max<size_t>(info.size(), cardsim::BmpInfoHeader::SIZE + TABLE_BYTES), 0);
        x86::FarPtr at{pc_.kernel.GlobalAlloc(0, uint32_t(info.size())), 0};
        mem().write_bytes(at, info);
        return at;
    }
    // Copies bits that may exceed 64 KB in pieces, each through the next selector, 8 further on.
    // 150000 bytes go out as 65536, 65536 and 18928 at seg, seg + 8 and seg + 16. The extra byte
    // keeps the block from being zero bytes long when there are no bits.
    x86::FarPtr put_bits(const std::vector<uint8_t>& bits) {
        x86::FarPtr at{pc_.kernel.GlobalAlloc(0, uint32_t(bits.size()) + 1), 0};
        for (size_t done = 0; done < bits.size(); done += 0x10000) {
            size_t n = std::min<size_t>(0x10000, bits.size() - done);
            x86::FarPtr piece{uint16_t(at.seg + (done >> 16) * 8), 0};
            mem().write_bytes(piece, std::span(bits).subspan(done, n));
        }
        return at;
    }
    // Steps through selectors exactly as put_bits does, so it can read back any block made there.
    std::vector<uint8_t> read_bits(x86::FarPtr at, uint32_t n) {
        std::vector<uint8_t> out;
        for (uint32_t done = 0; done < n; done += 0x10000) {
            auto piece = mem().read_bytes({uint16_t(at.seg + (done >> 16) * 8), 0}, std::min<uint32_t>(0x10000, n - done));
            out.insert(out.end(), piece.begin(), piece.end());
        }
        return out;
    }

    // The palettised class takes a DIB's colour table as palette indices: GDI realises the colours in the
    // free part of the device palette and hands over their indices; 24-bit colours it matches on request.
    void realise_for_palettised(x86::FarPtr info, const cardsim::BmpImage& image) {
        const auto& h = image.header;
        std::vector<std::array<uint8_t, 3>> colours;
        // The table is cut to what the depth can address, 16 entries at 4 bits. Its entries are
        // stored blue, green, red, hence the reversed indices.
        if (h.bit_count <= 8) {
            uint64_t n = std::min<uint64_t>(cardsim::bmp_colour_entries(h), 1u << h.bit_count);
            for (uint64_t i = 0; i < n; ++i) {
                const uint8_t* q = image.info.data() + h.size + 4 * i;
                colours.push_back({q[2], q[1], q[0]});
            }
        } else {
            // Deeper images get an even 6 x 6 x 6 cube, 216 colours in steps of 51 from 0 to 255.
            for (int r = 0; r < 6; ++r)
                for (int g = 0; g < 6; ++g)
                    for (int b = 0; b < 6; ++b) colours.push_back({uint8_t(r * 51), uint8_t(g * 51), uint8_t(b * 51)});
        }
        // The colours go in from entry 10, so 236 of them fill 10 to 245 and leave ten entries
        // free at either end. A file with 256 colours loses its last 20 here; they are matched to
        // the nearest palette entry below.
        colours.resize(std::min<size_t>(colours.size(), 236));
        std::vector<uint8_t> entries;
        for (const auto& c : colours) entries.insert(entries.end(), {c[0], c[1], c[2], 0});
        x86::FarPtr at = put_info(entries);
        if (!colours.empty()) driver_->SETPALETTE(10, uint16_t(colours.size()), at);
        // Read back after SETPALETTE, so the matching sees the new colours together with the
        // entries that were left alone.
        auto palette = device_palette();
        gdi_module_.palette = palette;
        if (h.bit_count > 8) return;
        std::vector<uint8_t> indices;
        // Replaces the 4-byte colours in simulated memory with 2-byte palette indices, low byte
        // first. The colours are read from the image, not from the block being overwritten, so the
        // change of entry size is harmless.
        for (uint64_t i = 0; i < std::min<uint64_t>(cardsim::bmp_colour_entries(h), 256); ++i) {
            const uint8_t* q = image.info.data() + h.size + 4 * i;
            uint16_t index = nearest(palette, q[2], q[1], q[0]);
            indices.insert(indices.end(), {uint8_t(index), uint8_t(index >> 8)});
        }
        mem().write_bytes(info + uint16_t(h.size), indices);
    }
    std::vector<std::array<uint8_t, 3>> device_palette() const {
        std::vector<std::array<uint8_t, 3>> p;
        for (const auto& e : host_.palette()) p.push_back({e[0], e[1], e[2]});
        return p;
    }

private:
    // Members are built in this order and destroyed in reverse: the folder must exist before the
    // PC and outlive it, and the host needs the PC's machine.
    cardsim::TempWindowsDir dir_;
    win16::WindowsPc pc_;
    vmm::EnhancedMode enhanced_;
    vmm::VirtualDisplay vdd_;
    host::ArmSupport host_;
    win16::GdiModule gdi_module_;
    win16::GdiObjects gdi_;
    // Optional so that it can be built in the constructor's body, once the host's mode is set.
    // Being near the end, it is destroyed before what it works on.
    std::optional<card::CardDriver> driver_;
    uint16_t pdevice_ = 0;
};

int show_on_screen(DibSession& s, const cardsim::BmpImage& image, const std::vector<int>& at,
                   const std::vector<int>& clip_rect, const std::string& png, std::ostream& out) {
    x86::FarPtr info = s.put_info(image.info);
    if (s.palettised()) s.realise_for_palettised(info, image);
    x86::FarPtr clip;
    if (const std::vector<int>& r = clip_rect; !r.empty()) {
        // Four words in the order left, top, right, bottom. Without --clip the pointer stays null.
        clip = s.put_info({});
        for (size_t i = 0; i < 4; ++i) s.mem().write16(clip + uint16_t(2 * i), uint16_t(r[i]));
    }
    const int32_t height = image.header.height;
    // A scan count is 16 bits wide: a negative height gives 0 and one above 65535 gives 65535.
    const uint16_t scans = uint16_t(std::clamp<int32_t>(height, 0, 0xFFFF));
    // Cleared after the palette is set up, so the packets reported are those of the drawing call
    // alone.
    s.host().clear_packets();
    uint16_t done = s.driver().SETDIBITSTODEVICE(s.screen(), int16_t(at[0]), int16_t(at[1]), 0, scans, clip, {},
                                                  s.put_bits(image.bits), info, {});
    out << image.header.width << "x" << height << " at " << image.header.bit_count << " bits"
        << (image.header.compression ? " (RLE)" : "") << " -> " << s.host().packets().size() << " packets, "
        << done << " scans reported\n";
    if (done == 0) {
        std::cerr << "cardsim display-dib: the driver refused the bitmap\n";
        return 1;
    }
    if (!s.host().write_png(png)) {
        std::cerr << "cardsim display-dib: cannot write " << png << "\n";
        return 1;
    }
    out << "wrote " << png << "\n";
    return 0;
}

// The colour table GDI supplies for a get in the palettised class, and the translate table it hands over.
void palettised_get_tables(DibSession& s, x86::FarPtr info, uint16_t bits, x86::FarPtr translate) {
    auto palette = s.device_palette();
    // The translate table has an entry for each of the 256 palette indices, and its layout depends
    // on the depth: blue, green, red, 0 for 24 bits, and one byte each for 1 and 4 bits. For 8
    // bits it stays zero, as the DIB's table is the palette itself.
    std::vector<uint8_t> table, lp(TABLE_BYTES, 0);
    std::vector<std::array<uint8_t, 3>> dib_colours;
    if (bits == 1) dib_colours = {{0, 0, 0}, {255, 255, 255}};
    if (bits == 4)
        for (const auto& e : card::palette_16()) dib_colours.push_back({e[0], e[1], e[2]});
    if (bits == 8) dib_colours = palette;
    for (const auto& c : dib_colours) table.insert(table.end(), {c[2], c[1], c[0], 0});
    for (size_t i = 0; i < 256; ++i) {
        const auto& c = palette[i];
        if (bits == 24) {
            lp[4 * i] = c[2];
            lp[4 * i + 1] = c[1];
            lp[4 * i + 2] = c[0];
        } else if (bits != 8) {
            // For 1 bit the byte is 0 or 0xFF instead of an index. A palette colour of (200, 200,
            // 200) is 120000 from black and 9075 from white, so it gets 0xFF.
            uint16_t n = nearest(dib_colours, c[0], c[1], c[2]);
            lp[i] = uint8_t(bits == 1 ? (n ? 0xFF : 0) : n);
        }
    }
    s.mem().write_bytes(translate, lp);
    if (!table.empty()) s.mem().write_bytes(info + uint16_t(cardsim::BmpInfoHeader::SIZE), table);
    // A count of 0 stands for a full table at 8 bits; at 24 bits it is 0 because there is no
    // table.
    s.mem().write32(info + 0x20, uint32_t(dib_colours.size() == 256 ? 0 : dib_colours.size()));
}

int round_trip(DibSession& s, const cardsim::BmpImage& image, bool rle, const std::string& path, std::ostream& out) {
    const auto& h = image.header;
    // The sizes are narrowed to 16 bits below, so anything outside 1 to 65535 has to stop here.
    if (h.width <= 0 || h.width > 0xFFFF || h.height <= 0 || h.height > 0xFFFF) {
        std::cerr << "cardsim display-dib: " << h.width << "x" << h.height << " does not fit a memory bitmap\n";
        return 1;
    }
    const uint16_t w = uint16_t(h.width), ht = uint16_t(h.height);
    x86::FarPtr info = s.put_info(image.info);
    if (s.palettised()) s.realise_for_palettised(info, image);
    x86::FarPtr bitmap = s.gdi().create_bitmap(w, ht, s.driver().format().bpp);
    if (s.driver().DEVICEBITMAPBITS(bitmap, 0, 0, ht, s.put_bits(image.bits), info, {}, {}) == 0) {
        std::cerr << "cardsim display-dib: the driver refused to set the bitmap's bits\n";
        return 1;
    }
    // The file's format back: its own bit count, RLE4 or RLE8 with --rle (and for a compressed file).
    const bool compressed = rle || h.compression != cardsim::BMP_RGB;
    cardsim::BmpInfoHeader get = h;
    get.size = cardsim::BmpInfoHeader::SIZE;
    // RLE exists for 4 and 8 bits only, so a compressed get rounds a 1-bit file up to 4 and brings
    // a 24-bit one down to 8.
    get.bit_count = compressed ? (h.bit_count <= 4 ? 4 : 8) : h.bit_count;
    get.compression = compressed ? (get.bit_count == 4 ? cardsim::BMP_RLE4 : cardsim::BMP_RLE8) : cardsim::BMP_RGB;
    get.clr_used = 0;
    get.size_image = 0;
    std::vector<uint8_t> header(cardsim::BmpInfoHeader::SIZE);
    get.encode(header);
    x86::FarPtr get_info = s.put_info(header), translate = s.put_info({});
    if (s.palettised()) palettised_get_tables(s, get_info, get.bit_count, translate);
    // The first get has no bits buffer: the driver only completes the header and colour table.
    // This must come before the buffer is made, since the RLE size is known only from its answer.
    if (s.driver().DEVICEBITMAPBITS(bitmap, 1, 0, ht, {}, get_info, {}, translate) == 0) {
        std::cerr << "cardsim display-dib: the driver refused to read the bitmap's bits\n";
        return 1;
    }
    // The field at 0x14 is the header's image size. Uncompressed bits need no answer from the
    // driver: padded row length times height.
    const uint32_t size = compressed ? s.mem().read32(get_info + 0x14)
                                     : uint32_t(cardsim::bmp_row_bytes(get.width, get.bit_count) * ht);
    x86::FarPtr bits = s.put_bits(std::vector<uint8_t>(size));
    s.driver().DEVICEBITMAPBITS(bitmap, 1, 0, ht, bits, get_info, {}, translate);
    auto result = cardsim::BmpInfoHeader::decode(s.mem().read_bytes(get_info, cardsim::BmpInfoHeader::SIZE));
    result.size_image = size;
    // A used count of 0 means the full table, so 8 bits give 256 entries. Above 8 bits no table is
    // saved.
    const uint32_t entries = get.bit_count <= 8 ? (result.clr_used ? result.clr_used : 1u << get.bit_count) : 0;
    std::vector<uint8_t> file_info = s.mem().read_bytes(get_info, cardsim::BmpInfoHeader::SIZE + 4 * entries);
    // Puts the corrected header, now with the real image size, over the one read from memory and
    // leaves the colour table behind it.
    result.encode(file_info);
    std::vector<uint8_t> file = cardsim::write_bmp(file_info, s.read_bits(bits, size));
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    // A file that could not be opened fails here too, since writing to it leaves the stream bad.
    if (!f.good()) {
        std::cerr << "cardsim display-dib: cannot write " << path << "\n";
        return 1;
    }
    out << "set " << w << "x" << ht << " at " << h.bit_count << " bits into a " << unsigned(s.driver().format().bpp)
        << "-bpp memory bitmap, got it back at " << get.bit_count << " bits" << (compressed ? " RLE" : "") << " ("
        << size << " bytes of bits)\nwrote " << path << "\n";
    return 0;
}

// Which of `png` and `get` is filled decides the path taken. An empty `clip` means no clip
// rectangle.
struct DibOptions {
    std::string file, png, get;
    unsigned bpp = 8;
    bool palettised = false, rle = false;
    std::vector<int> at{0, 0}, clip;
};

// Returns 2 for an input file that cannot be read or parsed and 1 for failures after that; wrong
// option combinations are thrown as UsageError.
int display_dib(const DibOptions& o, std::ostream& out) {
    const std::string &png = o.png, &get = o.get;
    const unsigned bpp = o.bpp;
    const bool palettised = o.palettised;
    // Equal means neither or both were given. CLI11 already rejects both, so this is mainly for
    // neither.
    if (png.empty() == get.empty()) throw cardsim::UsageError("give one of --out SCREEN.png and --get OUT.bmp");
    if (palettised && bpp != 8) throw cardsim::UsageError("--palettised needs --bpp 8");

    std::ifstream f(o.file, std::ios::binary);
    if (!f) {
        std::cerr << "cardsim display-dib: cannot read " << o.file << "\n";
        return 2;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto parsed = cardsim::parse_bmp(bytes);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "cardsim display-dib: " << o.file << ": " << *error << "\n";
        return 2;
    }
    const auto& image = std::get<cardsim::BmpImage>(parsed);
    DibSession session(unsigned(bpp), palettised);
    if (!png.empty()) return show_on_screen(session, image, o.at, o.clip, png, out);
    return round_trip(session, image, o.rle, get, out);
}

cardsim::Run define(CLI::App& app) {
    auto o = std::make_shared<DibOptions>();
    cardsim::add_input(app, o->file, "FILE.bmp", "the BMP file")->required();
    auto* screen = cardsim::add_output(app, o->png, "the PNG file for the host's screen with the bitmap on it");
    auto* get = cardsim::add_output(app, o->get, "the BMP file for the bitmap got back from a memory bitmap", "--get");
    screen->excludes(get);
    cardsim::add_depth(app, o->bpp, {4, 8, 16, 32});
    app.add_flag("--palettised", o->palettised, "the palettised mode (with --bpp 8)");
    // Screen coordinates, as many as `form` names, separated by commas.
    auto coordinates = [&](const std::string& name, std::vector<int>& to, const std::string& form, const std::string& what) {
        // The number of values follows from the commas in `form`: "X,Y" asks for 2 and "L,T,R,B"
        // for 4, which show_on_screen relies on when it indexes them. The range is that of a
        // signed 16-bit coordinate, so the later narrowing loses nothing.
        app.add_option(name, to, what)
            ->type_name(form)
            ->delimiter(',')
            ->expected(int(std::count(form.begin(), form.end(), ',') + 1))
            ->check(CLI::Range(-32768, 32767))
            ->excludes(get);
    };
    coordinates("--at", o->at, "X,Y", "where the bitmap goes on the screen");
    coordinates("--clip", o->clip, "L,T,R,B", "the clip rectangle on the screen");
    app.add_flag("--rle", o->rle, "get the bitmap back RLE-compressed")->excludes(screen);
    return [o](std::ostream& out) { return display_dib(*o, out); };
}

// No demo order is given, so the command stays out of `cardsim demo`.
const cardsim::Command command{"display-dib",
                               "a BMP file on the host's screen (--out), or through a memory bitmap and back (--get)",
                               define};

} // namespace
