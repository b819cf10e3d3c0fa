#pragma once
// A capture of the link as it crossed: raw link bytes (both directions run together, nothing
// else) or pcapng (one enhanced packet block per packet or run of garbage bytes, direction as
// seen from the PC, nanosecond time, a comment where the writer knows more).
//
// pcapng as written here: one section header block, one interface description block of link
// type kLinkTypePrinterLink (LINKTYPE_USER0, 147) with if_tsresol 9 (nanoseconds), then
// enhanced packet blocks in the order the packets crossed. epb_flags bits 0-1 carry the
// direction: 2 (outbound) PC to printer, 1 (inbound) printer to PC. A packet that never crossed
// (a collided send, a packet lost on the line, a lost ACK) is a block with no captured bytes,
// its would-be length as the original length, and a comment saying why; readers that replay
// the line skip it with the rest of its zero bytes.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace linkcapture {

enum class Direction { Unknown = 0, ToPrinter = 1, ToPc = 2 };

enum class Format { Raw, Pcapng };

// LINKTYPE_USER0: a private protocol's link type, as pcapng reserves 147 to 162 for them.
const std::uint16_t kLinkTypePrinterLink = 147;

// ".pcapng" (any case) is pcapng, everything else raw.
Format FormatForPath(const std::string& path);
// "raw" or "pcapng"; false for anything else.
bool ParseFormat(const std::string& name, Format* format);

// Nanoseconds since 1970-01-01 UTC: the clock of every capture and of linkctl --timestamps.
std::uint64_t CaptureClockNow();

// A capture file that could not be created or written: its path and why, in the system's words
// ("No space left on device").
struct CaptureFailure {
    std::string path;
    std::string reason;
};

// The first failure of any capture writer of this process (a create, write, flush or close
// that failed), or nothing. For the hosts, whose captures are often written by a part that owns
// the writer (the printer, the serial driver's tap): they ask here at the end, or whenever
// they like, and end with an error naming the file, so that a capture is never lost silently.
std::optional<CaptureFailure> FirstCaptureFailure();
// The hosts' words for it: "capture FILE: REASON"; empty when no capture failed.
std::string FirstCaptureFailureText();

// Thread-safe: each packet is written and flushed whole under the writer's own lock, so that a
// reader of the growing file sees whole blocks and two writers' packets do not interleave.
// A write that fails ends the capture: the writer keeps its first error (Error()), writes
// nothing more and never fails its caller otherwise; the process-wide first failure above
// records it too.
class CaptureWriter {
public:
    // Creates (or overwrites) path; null when it cannot be created. append keeps what the file
    // holds: a pcapng capture gets a section of its own behind it. error, when given, gets the
    // errno of the failure (0 on success).
    static std::unique_ptr<CaptureWriter> Open(const std::string& path, Format format, bool append = false,
                                               int* error = nullptr);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    Format GetFormat() const { return m_format; }
    const std::string& Path() const { return m_path; }

    // Flushes and closes the file (the destructor does it otherwise); false when that or any
    // write before failed.
    bool Close();
    // Why the capture failed ("No space left on device"), or empty while every write held.
    std::string Error() const;

    // One packet (or run of garbage bytes) that crossed at time (CaptureClockNow's clock).
    // comment may be null or empty. False once a write has failed.
    bool Packet(Direction direction, std::uint64_t time, const std::uint8_t* bytes, size_t count,
                const char* comment = nullptr);
    // A packet of length bytes that never crossed; raw captures leave it out.
    bool NotCrossed(Direction direction, std::uint64_t time, size_t length, const char* comment);

private:
    CaptureWriter(std::FILE* file, std::string path, Format format);
    bool WriteHeader();
    // Records the error of the call that just failed; m_lock held (or not yet shared).
    void Fail(int error);
    bool WriteBlock(Direction direction, std::uint64_t time, const std::uint8_t* bytes, size_t count,
                    size_t originalLength, const char* comment);

    mutable std::mutex m_lock;
    std::FILE* m_file;  // null once closed
    const std::string m_path;
    const Format m_format;
    bool m_bFailed = false;
    int m_errno = 0;
    std::string m_error;
};

}  // namespace linkcapture
