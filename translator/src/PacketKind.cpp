#include "PacketKind.h"

namespace {

struct FirstBytes {
    FirstByteTraits traits[256];
    FirstBytes() {
        for (int b = 0; b < 256; ++b) {
            const BYTE first = static_cast<BYTE>(b);
            const TranslatorKind kind = ClassifyTranslatorByte(first);
            const TranslatorKindTraits& k = KindTraits(kind);
            const bool longForm = kind == TranslatorKind::StxMore || kind == TranslatorKind::StxLong;
            traits[b] = FirstByteTraits{kind,
                                        k.packetStart,
                                        k.lengthBytes,
                                        k.frameOverhead,
                                        longForm,
                                        longForm ? BYTE(0) : PayloadLength(kind, &first)};
        }
    }
};

}  // namespace

const FirstByteTraits* FirstByteTable() {
    static const FirstBytes table;
    return table.traits;
}
