/*
 * Routes GDI's two DIB calls by the low byte of the header's compression field: 0 goes to
 * DibTransfer, anything else to the run-length functions. DEVICEBITMAPBITS works in both
 * directions and returns the scans counted, while SETDIBITSTODEVICE only draws and holds the link
 * throughout.
 */
#include "display/card/dib_transfer.h"
#include "display/card/driver.h"
#include "display/card/rle.h"

namespace card {

uint16_t CardDriver::DEVICEBITMAPBITS(x86::FarPtr lpBitmap, uint16_t fGet, uint16_t iStart, uint16_t cScans,
                                      x86::FarPtr lpDIBits, x86::FarPtr lpBitmapInfo, x86::FarPtr /*lpDrawMode*/,
                                      x86::FarPtr lpTranslate) {
    // Only a set needs bits to read; a get with a null pointer goes on to the transfer.
    if (fGet > 1 || (fGet == 0 && lpDIBits.is_null())) return 0;
    // Only memory bitmaps are set here; the screen has SETDIBITSTODEVICE.
    if (fGet == 0 && m_.memory().read16(lpBitmap) != 0) return 0;
    uint16_t scans = 0;
    DibResult result;
    if (uint8_t(DibHeader::read(m_.memory(), lpBitmapInfo).compression) == 0) {
        DibTransfer t(*this);
        result = t.dib_transfer({fGet == 1, lpBitmap, iStart, cScans, lpDIBits, lpBitmapInfo, 0, 0, {}, lpTranslate},
                                scans);
    } else if (fGet == 0) {
        result = rle_to_device(*this, lpBitmap, 0, 0, iStart, cScans, lpDIBits, lpBitmapInfo, {}, scans);
    } else {
        result = bitmap_to_rle(*this, lpBitmap, iStart, cScans, lpDIBits, lpBitmapInfo, lpTranslate, scans);
    }
    // Any result but DONE drops the count.
    return result == DibResult::DONE ? scans : 0;
}

uint16_t CardDriver::SETDIBITSTODEVICE(x86::FarPtr lpDestDev, int16_t X, int16_t Y, uint16_t iScan,
                                       uint16_t cScans, x86::FarPtr lpClipRect, x86::FarPtr /*lpDrawMode*/,
                                       x86::FarPtr lpDIBits, x86::FarPtr lpBitmapInfo, x86::FarPtr lpTranslate) {
    if (screen_inactive()) return 0;
    // Keeps a cursor move at interrupt time from using the packet during the transfer.
    link_.link_busy = 1;
    // The helpers need somewhere to count, but the return value here is based on cScans.
    uint16_t scans = 0;
    DibResult result;
    if (uint8_t(DibHeader::read(m_.memory(), lpBitmapInfo).compression) == 0) {
        DibTransfer t(*this);
        result = t.dib_transfer({false, lpDestDev, iScan, cScans, lpDIBits, lpBitmapInfo, X, Y, lpClipRect, lpTranslate},
                                scans);
    } else if (traits_.rle_to_screen) {
        result = rle_to_device(*this, lpDestDev, X, Y, iScan, cScans, lpDIBits, lpBitmapInfo, lpClipRect, scans);
    } else {
        result = DibResult::DONE;  // this build draws no compressed DIB and reports the scans all the same
    }
    // Released before the result is judged, so a refused format frees the link as well.
    link_.link_busy = 0;
    // A format the driver cannot draw fails; anything else reports the scans asked for.
    return result == DibResult::REFUSED_FORMAT ? 0 : cScans;
}

} // namespace card
