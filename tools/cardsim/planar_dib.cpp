// cardsim planar-dib: shows a BMP file on the VGA through the planar driver, with DIBSCREENBLT (which hands
// RLE files to the RLE transfer) or by way of a 4-plane memory bitmap, writes the screen as a PNG, and saves
// the screen or the bitmap back to a 16-colour BMP file, uncompressed or RLE4.
#include "display/planar/colours.h"
#include "display/planar/driver.h"
#include "display/planar/gdiinfo.h"
#include "host/display/planar_host.h"
#include "host/display/screen.h"
#include "platform/hw/vga.h"
#include "platform/hw/vga_bios.h"
#include "platform/vmm/vmm.h"
#include "platform/win16/dib_records.h"
#include "platform/win16/gdi_objects.h"
#include "platform/win16/windows_pc.h"
#include "tools/cardsim/bmp_file.h"
#include "tools/cardsim/command.h"
#include "tools/cardsim/options.h"
#include "tools/cardsim/temp_windows_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// Windows on a PC with a VGA, the host's end of the port link, and the planar driver enabled at 800x600.
struct PlanarSession {
    // Members are built in declaration order and torn down in reverse, so this order matters: the
    // PC is given the directory's path, the VGA and host are given the machine, and the GDI
    // objects and driver are given the kernel. The directory outlives everything built on it.
    cardsim::TempWindowsDir dir;
    win16::WindowsPc pc{dir.path, true};
    x86::Machine& machine = pc.machine;
    win16::Kernel& kernel = pc.kernel;
    hw::Vga vga{machine};
    hw::VgaBios vga_bios{machine, vga};
    vmm::EnhancedMode vmm{machine, 0x1234};
    host::PlanarHost host{machine, vga};
    win16::GdiObjects gdi{kernel};
    planar::PlanarDriver driver{kernel};
    x86::FarPtr pdevice{kernel.GlobalAlloc(0, planar::PDEVICE_SIZE), 0};

    // The && chain fixes the order: load the driver, have it fill a GDIINFO (style 1), then enable
    // the screen into pdevice (style 0). A failed step skips the later ones. Drawing through
    // pdevice needs this to have returned true.
    bool enable() {
        x86::FarPtr gdiinfo{kernel.GlobalAlloc(0, planar::GDIINFO_SIZE), 0};
        return driver.vga_driver_load() == 1 && driver.ENABLE(gdiinfo, 1) != 0 && driver.ENABLE(pdevice, 0) == 1;
    }
    // Bytes in a global block of their own (over several selectors when they need them).
    x86::FarPtr put(std::span<const uint8_t> bytes, uint32_t room = 0) {
        // At least 2 bytes are requested, so empty input with no room still gets a block. A larger
        // room leaves zeroed space after the bytes; with no bytes at all, the block serves as an
        // output buffer.
        const uint32_t size = std::max<uint32_t>({uint32_t(bytes.size()), room, 2});
        x86::FarPtr p{kernel.GlobalAlloc(win16::GMEM_ZEROINIT, size), 0};
        if (p.seg == 0) throw std::runtime_error("the image does not fit in the simulated memory");
        // Each selector reaches 64 KB, and the next piece lies AHINCR selectors further on. 150000
        // bytes go out as 65536, 65536 and 18928 at p.seg, p.seg + AHINCR and p.seg + 2 * AHINCR.
        for (uint32_t at = 0; at < bytes.size(); at += 0x10000) {
            const auto piece = bytes.subspan(at, std::min<size_t>(0x10000, bytes.size() - at));
            kernel.memory().write_bytes({uint16_t(p.seg + (at >> 16) * x86::Memory::AHINCR), 0}, piece);
        }
        return p;
    }
    // The reverse of put, walking the same selector steps. The caller must not ask for more bytes
    // than the block holds, as no size is checked here.
    std::vector<uint8_t> take(x86::FarPtr p, uint32_t bytes) {
        std::vector<uint8_t> out;
        for (uint32_t at = 0; at < bytes; at += 0x10000) {
            auto piece = kernel.memory().read_bytes({uint16_t(p.seg + (at >> 16) * x86::Memory::AHINCR), 0},
                                                    std::min<uint32_t>(0x10000, bytes - at));
            out.insert(out.end(), piece.begin(), piece.end());
        }
        return out;
    }
    x86::FarPtr clip(int16_t width, int16_t height) {
        x86::FarPtr p{kernel.GlobalAlloc(0, 8), 0};
        kernel.memory().write(p, planar::VgaRect{0, 0, width, height});
        return p;
    }
    // A 16-colour BITMAPINFO for a get, with room for its colour table.
    x86::FarPtr info16(int32_t width, int32_t height, uint32_t compression) {
        // Zeroed first, so biSizeImage starts at 0. save_image later takes its byte count from
        // this field in simulated memory, so the value has to come from the driver's call.
        win16::BITMAPINFOHEADER h{};
        h.biSize = sizeof h;
        h.biWidth = width;
        h.biHeight = height;
        h.biPlanes = 1;
        h.biBitCount = 4;
        h.biCompression = compression;
        x86::FarPtr p{kernel.GlobalAlloc(win16::GMEM_ZEROINIT, sizeof h + 16 * 4), 0};
        kernel.memory().write(p, h);
        return p;
    }
    // Reads a fresh copout of simulated memory on each call, so it shows what the driver has
    // written since the block was made.
    win16::BITMAPINFOHEADER header(x86::FarPtr info) { return kernel.memory().read<win16::BITMAPINFOHEADER>(info); }

    bool write_png(const std::filesystem::path& path) {
        const planar::BuildTraits& t = driver.build_traits();
        host::HostPalette palette{};
        for (size_t i = 0; i < planar::COLOUR_TABLE.size(); ++i)
            palette[i] = {planar::COLOUR_TABLE[i].r, planar::COLOUR_TABLE[i].g, planar::COLOUR_TABLE[i].b, 0};
        // The picture comes from the host's end of the link, so the PNG shows what reached the
        // host.
        return host::write_png(host.picture(t.width, t.height), palette, path);
    }
};

const char* compression_name(uint32_t c) {
    return c == cardsim::BMP_RGB ? "uncompressed" : c == cardsim::BMP_RLE8 ? "RLE8" : c == cardsim::BMP_RLE4 ? "RLE4" : "other";
}

// The bitmap or the screen as a 16-colour DIB: uncompressed, or RLE4 (its size found by counting first).
// From the screen only the RLE encoder reads; an uncompressed file is its stream decoded into a bitmap and
// read back from there.
std::vector<uint8_t> save_image(PlanarSession& s, x86::FarPtr source, int32_t width, int32_t height, bool rle,
                                std::ostream& out) {
    const uint16_t w = uint16_t(width), h = uint16_t(height);
    // The condition groups as (rle || source is the screen), so a screen source gets an RLE4
    // header even when the caller wants an uncompressed file.
    x86::FarPtr info = s.info16(width, height, rle || source == s.pdevice ? cardsim::BMP_RLE4 : cardsim::BMP_RGB);
    x86::FarPtr bits;
    if (rle || source == s.pdevice) {
        // One call shape for both sources: the screen goes through the RLE transfer, a bitmap
        // through DEVICEBITMAPBITS with 1 for get. A null b asks only for the size, and a zero
        // result means refusal.
        auto encode = [&](x86::FarPtr b) {
            return source == s.pdevice
                       ? s.driver.vga_rle_transfer(s.pdevice, 0, 0, w, h, 0, h, 1, {0, 0, int16_t(w), int16_t(h)}, {}, info, b)
                       : s.driver.DEVICEBITMAPBITS(source, 1, 0, h, b, info, {}, {});
        };
        // The counting pass leaves the stream's size in info's biSizeImage, which sizes the buffer
        // on the next line. It must therefore run before the pass that writes the stream.
        if (!encode({})) throw std::runtime_error("the RLE encoder refused the image");
        bits = s.put({}, s.header(info).biSizeImage);
        encode(bits);
        out << "RLE4 stream from the " << (source == s.pdevice ? "screen" : "bitmap") << ": "
            << s.header(info).biSizeImage << " bytes\n";
        // Reached without rle only for the screen. The second call gets a memory bitmap and rle
        // false, so it takes the uncompressed branch and the recursion ends after one level.
        if (!rle) {
            x86::FarPtr bm = s.gdi.create_plane_bitmap(w, h);
            // The 0 after the bitmap means set. The info block still describes the RLE4 stream,
            // which is how the driver knows to decode it.
            s.driver.DEVICEBITMAPBITS(bm, 0, 0, h, bits, info, {}, {});
            return save_image(s, bm, width, height, false, out);
        }
    } else {
        // Rows of 4-bit pixels are padded to 32 bits: for w = 10, (40 + 31) / 32 * 4 gives 8
        // bytes, so 3 rows take 24.
        bits = s.put({}, uint32_t((4u * w + 31) / 32 * 4) * h);
        out << "DEVICEBITMAPBITS get: " << s.driver.DEVICEBITMAPBITS(source, 1, 0, h, bits, info, {}, {}) << "\n";
    }
    // Taken only after the driver's calls, so that the header and the 16 four-byte colours are as
    // the driver left them.
    const std::vector<uint8_t> header = s.take(info, sizeof(win16::BITMAPINFOHEADER) + 16 * 4);
    return cardsim::write_bmp(header, s.take(bits, s.header(info).biSizeImage));
}

// An empty save means nothing is read back, and rle matters only when save is set.
struct PlanarDibOptions {
    std::string file, png = "planar-dib.png", via = "screen", save;
    bool rle = false;
};

// Returns 2 when the file cannot be read or is not accepted, 1 when DIBSCREENBLT reports 0, and
// otherwise 0. Failures inside the simulated PC are thrown as runtime_error.
int planar_dib(const PlanarDibOptions& o, std::ostream& out) {
    const std::filesystem::path file = o.file;
    const std::string &png = o.png, &via = o.via, &save = o.save;
    const bool rle = o.rle;

    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "cardsim planar-dib: cannot read " << file.string() << "\n";
        return 2;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto parsed = cardsim::parse_bmp(bytes);
    if (const std::string* why = std::get_if<std::string>(&parsed)) {
        std::cerr << "cardsim planar-dib: " << file.string() << ": " << *why << "\n";
        return 2;
    }
    const cardsim::BmpImage& image = std::get<cardsim::BmpImage>(parsed);
    const cardsim::BmpInfoHeader& h = image.header;
    // A negative height marks a top-down DIB, which is refused with the empty ones. The 0x7FFF
    // limit lets the later casts to 16 bits, signed or unsigned, keep the value.
    if (h.width <= 0 || h.width > 0x7FFF || h.height <= 0 || h.height > 0x7FFF) {
        std::cerr << "cardsim planar-dib: " << file.string() << ": only bottom-up images up to 32767 pixels a side\n";
        return 2;
    }
    out << file.filename().string() << ": " << h.width << "x" << h.height << ", " << h.bit_count << " bits a pixel, "
        << compression_name(h.compression) << "\n";

    PlanarSession s;
    if (!s.enable()) throw std::runtime_error("the planar driver did not enable");
    const planar::BuildTraits& t = s.driver.build_traits();
    // The extra 1024 zeroed bytes leave room for 256 four-byte colours even when the file's own
    // table is shorter.
    x86::FarPtr info = s.put(image.info, uint32_t(image.info.size()) + 256 * 4);
    x86::FarPtr bits = s.put(image.bits);
    const uint16_t height = uint16_t(h.height);
    x86::FarPtr bitmap;
    if (via == "bitmap") {
        // Stays null unless going by way of the bitmap; the save step below uses it only in that
        // case.
        bitmap = s.gdi.create_plane_bitmap(uint16_t(h.width), height);
        out << "DEVICEBITMAPBITS set: " << s.driver.DEVICEBITMAPBITS(bitmap, 0, 0, height, bits, info, {}, {})
            << "\n";
        // The bitmap reaches the screen as a DIB read back from it.
        x86::FarPtr back_info = s.info16(h.width, h.height, cardsim::BMP_RGB);
        x86::FarPtr back = s.put({}, uint32_t((4u * uint32_t(h.width) + 31) / 32 * 4) * height);
        out << "DEVICEBITMAPBITS get: " << s.driver.DEVICEBITMAPBITS(bitmap, 1, 0, height, back, back_info, {}, {})
            << "\n";
        // From here on both routes look alike: DIBSCREENBLT gets either the file's own data or the
        // uncompressed 16-colour copy.
        info = back_info;
        bits = back;
    }
    // The clip rectangle is the whole screen, so a larger image is cut to what is visible.
    const uint16_t drawn = s.driver.DIBSCREENBLT(s.pdevice, 0, 0, 0, height, s.clip(int16_t(t.width), int16_t(t.height)),
                                                 {}, bits, info, {});
    out << "DIBSCREENBLT: " << drawn << "\n";
    // Written before drawn is tested, so the PNG exists even when the exit code will be 1.
    if (!s.write_png(png)) throw std::runtime_error("cannot write " + png);
    out << "screen written to " << png << "\n";
    if (!save.empty()) {
        const bool from_screen = via == "screen";
        // Only visible pixels can be read back from the screen: a 1024x768 image on an 800x600
        // screen is saved as 800x600, while the bitmap keeps the full size.
        const int32_t w = from_screen ? std::min<int32_t>(h.width, t.width) : h.width;
        const int32_t hh = from_screen ? std::min<int32_t>(h.height, t.height) : h.height;
        const std::vector<uint8_t> file_bytes = save_image(s, from_screen ? s.pdevice : bitmap, w, hh, rle, out);
        std::ofstream(save, std::ios::binary).write(reinterpret_cast<const char*>(file_bytes.data()),
                                                    std::streamsize(file_bytes.size()));
        out << (from_screen ? "screen" : "bitmap") << " saved to " << save << " (" << w << "x" << hh << ", "
            << (rle ? "RLE4" : "uncompressed") << ")\n";
    }
    return drawn ? 0 : 1;
}

cardsim::Run define(CLI::App& app) {
    // The options are bound to fields of this object and filled in after define returns. The
    // returned lambda shares ownership, which keeps the fields alive until the command runs.
    auto o = std::make_shared<PlanarDibOptions>();
    cardsim::add_input(app, o->file, "FILE.bmp", "the BMP file")->required();
    cardsim::add_output(app, o->png, "the PNG file for the screen");
    app.add_option("--via", o->via, "straight onto the screen, or through a memory bitmap")
        ->check(CLI::IsMember({"screen", "bitmap"}));
    auto* save = cardsim::add_output(app, o->save, "the BMP file for the screen (or bitmap) read back", "--save");
    // Parsing refuses --rle without --save.
    app.add_flag("--rle", o->rle, "save it RLE4-compressed")->needs(save);
    return [o](std::ostream& out) { return planar_dib(*o, out); };
}

const cardsim::Command command{"planar-dib", "a BMP file on the VGA driver's screen, and read back from it", define};

} // namespace
