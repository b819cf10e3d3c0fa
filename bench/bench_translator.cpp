// Rendering throughput of the FrameScribe plug-in in mode 1 (hex dumps), through its host
// interface with 64-byte chunks, against a plain printf("%2x ") formatter over the same bytes.
//
//   bench_translator [benchmark flags]
//   bench_translator --write-capture PATH [MEGABYTES]   writes the same kind of capture, for
//                                                       timing linkmon (scripts/bench_linkmon.sh)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "linklayer/PacketFormat.h"
#include "translator/FrameScribe.h"

namespace {

// A capture of mixed packets as the link carries them: single-packet messages of every size,
// messages of several packets, short-form packets, ACKs after data packets, now and then a SYN
// or a stray byte. The same seed gives the same capture.
std::vector<BYTE> MakeCapture(size_t bytes) {
    // Every choice and every byte comes from this one generator, so an added, dropped or reordered
    // draw changes the whole capture after it.
    std::mt19937 random(20240611);
    std::vector<BYTE> capture;
    capture.reserve(bytes + 2 * MAX_PACKET_SIZE);
    BYTE packet[MAX_PACKET_SIZE];
    BYTE data[4 * MAX_PACKET_DATA];
    BYTE sequence = 0;
    // The size is tested only between items, so the capture ends on a whole item and can run past
    // the requested size by part of a message.
    while (capture.size() < bytes) {
        // Out of 100: 0-4 a SYN, 5-6 a stray byte, 7-19 a short-form packet, 20-29 a message of up
        // to three packets, 30-99 a message of 1 to 64 bytes.
        const unsigned pick = static_cast<unsigned>(random() % 100);
        if (pick < 5) {
            capture.insert(capture.end(), {SYN, 0x00, 0x00});
            continue;
        }
        if (pick < 7) {
            capture.push_back(0x41);
            continue;
        }
        if (pick < 20) {
            // The low four bits hold n and n + 1 bytes follow: n = 3 gives F3 and four random
            // bytes. The ACK is added at the bottom of the loop.
            const unsigned n = 1 + static_cast<unsigned>(random() % 15);
            capture.push_back(static_cast<BYTE>(0xF0 | n));
            for (unsigned i = 0; i < n + 1; ++i) capture.push_back(static_cast<BYTE>(random()));
        } else {
            const unsigned n = pick < 30 ? 1 + static_cast<unsigned>(random() % (3 * MAX_PACKET_DATA)) : 1 + static_cast<unsigned>(random() % 64);
            const DWORD type = 0x7000 | (random() & 0xFFF);
            for (unsigned i = 0; i < n; ++i) data[i] = static_cast<BYTE>(random());
            // The first data byte repeats the low byte of the type: type 0x7128 puts 0x28 here.
            data[0] = static_cast<BYTE>(type);
            for (unsigned at = 0; at < n; at += MAX_PACKET_DATA) {
                const unsigned piece = std::min(n - at, MAX_PACKET_DATA);
                // STX_M marks a packet with more to follow, STX the last. With n = 2 *
                // MAX_PACKET_DATA + 1 the packets are STX_M, STX_M, then STX with one byte.
                const unsigned length = BuildDataPacket(packet, at + piece < n ? STX_M : STX, type,
                                                        data + at, piece, sequence);
                capture.insert(capture.end(), packet, packet + length);
                // The ACK carries the bit of the packet before it, so the bit flips only
                // afterwards. It runs on across messages and short-form packets; SYNs and stray
                // bytes leave it alone.
                capture.push_back(static_cast<BYTE>(ACK | sequence));
                sequence ^= SEQUENCE_BIT;
            }
            continue;
        }
        capture.push_back(static_cast<BYTE>(ACK | sequence));
        sequence ^= SEQUENCE_BIT;
    }
    return capture;
}

const std::vector<BYTE>& Capture() {
    // Built on the first call, which both benchmarks make ahead of their timed loops, and then
    // shared, so they work on identical bytes.
    static const std::vector<BYTE> capture = MakeCapture(8 << 20);
    return capture;
}

const int CHUNK = 64;
const int TEXT_SIZE = 8027;

void BM_FrameScribeHexDump(benchmark::State& state) {
    const std::vector<BYTE>& capture = Capture();
    CDataTranslator* translator = CreateDataTranslatorObj();
    translator->SetMode(1);
    static char out[TEXT_SIZE];
    size_t text = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < capture.size(); at += CHUNK) {
            const int n = static_cast<int>(std::min<size_t>(CHUNK, capture.size() - at));
            translator->PutData(capture.data() + at, n);
            // Text is drained until GetText returns false, before the next chunk goes in. The call
            // that returns false may still have delivered text, so its length is counted before
            // leaving.
            for (;;) {
                // Leaves strlen an empty string to measure if GetText writes nothing.
                out[0] = '\0';
                const bool more = translator->GetText(out, TEXT_SIZE);
                text += std::strlen(out);
                if (!more) break;
            }
        }
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(capture.size()));
    // The text total covers all iterations, hence the division by their number as well as by the
    // capture size.
    state.counters["text_per_input"] = static_cast<double>(text) / (static_cast<double>(state.iterations()) * static_cast<double>(capture.size()));
    DeleteDataTranslatorObj(translator);
}
BENCHMARK(BM_FrameScribeHexDump)->Unit(benchmark::kMillisecond);

// The baseline: every byte through printf's "%2x " into a text buffer.
void BM_PrintfHexBaseline(benchmark::State& state) {
    const std::vector<BYTE>& capture = Capture();
    static char out[TEXT_SIZE];
    for (auto _ : state) {
        size_t used = 0;
        for (BYTE b : capture) {
            // Each byte takes three characters plus the terminator, which the next byte
            // overwrites. The last write starts at 8022; at 8025 four more would not fit in 8027,
            // so the buffer restarts after 2675 bytes.
            if (used + 4 > sizeof(out)) used = 0;
            used += static_cast<size_t>(std::snprintf(out + used, 4, "%2x ", b));
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(capture.size()));
}
BENCHMARK(BM_PrintfHexBaseline)->Unit(benchmark::kMillisecond);

int WriteCapture(const char* path, const char* megabytes) {
    const long size = megabytes != nullptr ? std::atol(megabytes) : 64;
    // atol gives 0 for text that is not a number, so that is refused here along with zero and
    // negative sizes.
    if (size <= 0) {
        std::fprintf(stderr, "bench_translator: the size is a number of megabytes\n");
        return 2;
    }
    const std::vector<BYTE> capture = MakeCapture(static_cast<size_t>(size) << 20);
    std::FILE* file = std::fopen(path, "wb");
    // fclose is checked too, because buffered data may fail to reach the disk only then.
    if (file == nullptr || std::fwrite(capture.data(), 1, capture.size(), file) != capture.size() ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "bench_translator: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments, as it would reject this flag.
    // Without a path the flag does fall through and is reported as unrecognized.
    if (argc >= 3 && std::strcmp(argv[1], "--write-capture") == 0) {
        return WriteCapture(argv[2], argc >= 4 ? argv[3] : nullptr);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
