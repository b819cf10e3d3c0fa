/*
 * Fills the first-byte table during static initialisation, so that later lookups are plain array
 * reads.
 */
#include "PacketKind.h"

FirstByteTraits g_firstBytes[256];

namespace {

struct FirstBytes {
    FirstBytes() {
        // An int counter: a BYTE would wrap from 255 to 0 and never end the loop.
        for (int b = 0; b < 256; ++b) {
            const BYTE first = static_cast<BYTE>(b);
            const TranslatorKind kind = ClassifyTranslatorByte(first);
            const TranslatorKindTraits& k = KindTraits(kind);
            // For these kinds PayloadLength would read packet[1], past the single byte passed
            // here, so the table holds 0 and the stream reads the length itself.
            const bool longForm = kind == TranslatorKind::StxMore || kind == TranslatorKind::StxLong;
            g_firstBytes[b] = FirstByteTraits{kind,
                                              k.packetStart,
                                              k.lengthBytes,
                                              k.frameOverhead,
                                              longForm,
                                              longForm ? BYTE(0) : PayloadLength(kind, &first)};
        }
    }
};
const FirstBytes FIRST_BYTES_BUILT;

}  // namespace
