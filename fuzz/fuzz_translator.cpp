// Arbitrary link bytes in arbitrary chunks through the translator's host interface: every
// piece of text it hands out fits the caller's buffer, is terminated and ends in two line
// feeds, and a host that pulls text until GetText returns false always comes to an end.
//
// Input: byte 0 picks the mode, byte 1 the text buffer's size, byte 2 seeds the chunk
// sizes (up to 600, past the stream buffer, so that dropped chunks are met too); the rest is
// the capture.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "translator/FrameScribe.h"

namespace {

const int TEXT_SIZES[] = {4, 5, 6, 10, 13, 24, 64, 257, 1003, 8027};

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    CDataTranslator* translator = CreateDataTranslatorObj();
    Check(translator != nullptr);
    translator->SetMode(data[0] % 3);
    const int textSize = TEXT_SIZES[data[1] % (sizeof(TEXT_SIZES) / sizeof(TEXT_SIZES[0]))];
    // Exactly textSize bytes on the heap, so that the address sanitizer sees a write past it.
    std::vector<char> out(static_cast<size_t>(textSize));
    uint32_t chunkSeed = data[2] | 0x100u;

    for (size_t at = 3; at < size;) {
        chunkSeed = chunkSeed * 1103515245u + 12345u;
        const uint32_t pick = (chunkSeed >> 16) % 16;
        const size_t chunk = pick < 12 ? 1 + pick * 5 : 1 + (chunkSeed >> 8) % 600;
        const size_t n = chunk < size - at ? chunk : size - at;
        translator->PutData(data + at, static_cast<int>(n));
        at += n;
        for (long calls = 0;; ++calls) {
            Check(calls < 100000);
            out[0] = '\0';
            const bool more = translator->GetText(out.data(), textSize);
            const size_t length = strnlen(out.data(), out.size());
            Check(length < out.size());
            Check(length == 0 || (length >= 3 && out[length - 1] == '\n' && out[length - 2] == '\n'));
            if (!more) break;
        }
    }
    DeleteDataTranslatorObj(translator);
    return 0;
}
