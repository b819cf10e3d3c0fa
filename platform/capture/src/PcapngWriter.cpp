// The capture writer: raw bytes, or pcapng blocks in little-endian byte order.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "capture/CaptureFile.h"
#include "capture/PcapngBlocks.h"

namespace linkcapture {
namespace {

// Writes captured packets to a file, either as bare bytes or as pcapng blocks. Open creates the
// file and writes the header at once; Packet and NotCrossed then go through WriteBlock, which
// builds a whole block in memory with BlockBytes and writes and flushes it under the writer's
// lock. The first stream error marks the writer failed through Fail, and from then on WriteBlock
// refuses, so nothing follows a block that was cut short. The first failure of the process is also
// kept in a global record with a lock of its own.
class BlockBytes {
public:
    explicit BlockBytes(std::uint32_t type) {
        U32(type);
        U32(0);  // total length, set by Finish
    }
    void U16(std::uint16_t v) {
        m_bytes.push_back(static_cast<std::uint8_t>(v));
        m_bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void U32(std::uint32_t v) {
        U16(static_cast<std::uint16_t>(v));
        U16(static_cast<std::uint16_t>(v >> 16));
    }
    // Pads with zeros to a multiple of four, so a caller that stores a length must store the
    // unpadded count. A null pointer with count 0 adds nothing, as for a packet that never
    // crossed.
    void Bytes(const void* data, size_t count) {
        const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + count);
        Pad();
    }
    // The length field holds the unpadded size: a one-byte value gives code, length 1, the byte
    // and three zeros, 8 bytes in all.
    void Option(std::uint16_t code, const void* data, size_t count) {
        U16(code);
        U16(static_cast<std::uint16_t>(count));
        Bytes(data, count);
    }
    void TextOption(std::uint16_t code, const char* text) {
        if (text == nullptr || *text == '\0') return;
        // The length field has 16 bits, so longer text is cut at 65535 bytes.
        Option(code, text, std::min<size_t>(std::strlen(text), 0xFFFF));
    }
    // To be called once, last: it appends the end of the options and the trailing length. The
    // total counts both length fields, so a one-byte packet without options comes to 40 bytes. The
    // reference lives as long as this object.
    const std::vector<std::uint8_t>& Finish() {
        U16(pcapng::kOptEnd);
        U16(0);
        const std::uint32_t total = static_cast<std::uint32_t>(m_bytes.size() + 4);
        U32(total);
        for (size_t i = 0; i < 4; ++i) m_bytes[4 + i] = static_cast<std::uint8_t>(total >> (8 * i));
        return m_bytes;
    }

private:
    void Pad() {
        while (m_bytes.size() % 4 != 0) m_bytes.push_back(0);
    }
    std::vector<std::uint8_t> m_bytes;
};

// Taken while a writer's own lock is held (WriteBlock, Fail, RecordFailure), so code holding it
// must not lock a writer.
std::mutex g_failureLock;
std::optional<CaptureFailure> g_firstFailure;  // under g_failureLock

std::string Reason(int error) {
    // The errno of a stream call; a failed write that set none is still a failed write.
    return error != 0 ? std::strerror(error) : "write failed";
}

void RecordFailure(const std::string& path, const std::string& reason) {
    std::lock_guard<std::mutex> guard(g_failureLock);
    if (!g_firstFailure) g_firstFailure = CaptureFailure{path, reason};
}

}  // namespace

std::optional<CaptureFailure> FirstCaptureFailure() {
    std::lock_guard<std::mutex> guard(g_failureLock);
    return g_firstFailure;
}

std::string FirstCaptureFailureText() {
    const std::optional<CaptureFailure> failure = FirstCaptureFailure();
    return failure ? "capture " + failure->path + ": " + failure->reason : std::string();
}

// Appending writes the header too, so new pcapng packets start a section of their own behind the
// old ones. A null error is allowed.
std::unique_ptr<CaptureWriter> CaptureWriter::Open(const std::string& path, Format format, bool append,
                                                   int* error) {
    int ignored = 0;
    int& result = error != nullptr ? *error : ignored;
    result = 0;
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (file == nullptr) {
        // A failed open that set no errno is still a failure the caller must see.
        result = errno != 0 ? errno : EIO;
        RecordFailure(path, Reason(result));
        return nullptr;
    }
    std::unique_ptr<CaptureWriter> writer(new CaptureWriter(file, path, format));
    // Fail has already recorded the reason; returning destroys the writer, which closes the file.
    if (!writer->WriteHeader()) {
        result = writer->m_errno != 0 ? writer->m_errno : EIO;
        return nullptr;
    }
    return writer;
}

CaptureWriter::CaptureWriter(std::FILE* file, std::string path, Format format)
    : m_file(file), m_path(std::move(path)), m_format(format) {}

CaptureWriter::~CaptureWriter() { Close(); }

// The caller holds m_lock, or is Open, where no one else has the writer yet.
void CaptureWriter::Fail(int error) {
    if (m_bFailed) return;
    m_bFailed = true;
    m_errno = error;
    m_error = Reason(error);
    RecordFailure(m_path, m_error);
}

bool CaptureWriter::Close() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_file != nullptr) {
        // A buffered write fails only here when nothing flushed it before.
        errno = 0;
        if (std::fclose(m_file) != 0) Fail(errno);
        // The stream is gone even when fclose fails, so a second Close must not touch it and just
        // repeats the result.
        m_file = nullptr;
    }
    return !m_bFailed;
}

std::string CaptureWriter::Error() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_error;
}

bool CaptureWriter::WriteHeader() {
    if (m_format == Format::Raw) return true;
    BlockBytes section(pcapng::kSectionHeader);
    section.U32(pcapng::kByteOrderMagic);
    section.U16(1);  // major version
    section.U16(0);  // minor version
    section.U32(0xFFFFFFFF);  // section length: not given
    section.U32(0xFFFFFFFF);
    section.TextOption(pcapng::kOptShbUserAppl, "PrinterLink");
    const std::vector<std::uint8_t>& header = section.Finish();

    BlockBytes interface(pcapng::kInterfaceDescription);
    interface.U16(kLinkTypePrinterLink);
    interface.U16(0);
    interface.U32(0);  // no snapshot limit
    interface.TextOption(pcapng::kOptIfName, "printer link");
    // The exponent of the time unit, 10^-9 s, matching the nanosecond times WriteBlock stores;
    // without this option a reader assumes microseconds.
    const std::uint8_t nanoseconds = 9;
    interface.Option(pcapng::kOptIfTsResol, &nanoseconds, 1);
    const std::vector<std::uint8_t>& description = interface.Finish();

    errno = 0;
    // Flushing here makes a full disk fail in Open instead of at the first packet.
    if (std::fwrite(header.data(), 1, header.size(), m_file) != header.size() ||
        std::fwrite(description.data(), 1, description.size(), m_file) != description.size() ||
        std::fflush(m_file) != 0) {
        Fail(errno);
    }
    return !m_bFailed;
}

bool CaptureWriter::Packet(Direction direction, std::uint64_t time, const std::uint8_t* bytes, size_t count,
                           const char* comment) {
    return WriteBlock(direction, time, bytes, count, count, comment);
}

bool CaptureWriter::NotCrossed(Direction direction, std::uint64_t time, size_t length, const char* comment) {
    if (m_format == Format::Raw) {
        std::lock_guard<std::mutex> guard(m_lock);
        return !m_bFailed;
    }
    return WriteBlock(direction, time, nullptr, 0, length, comment);
}

bool CaptureWriter::WriteBlock(Direction direction, std::uint64_t time, const std::uint8_t* bytes, size_t count,
                               size_t originalLength, const char* comment) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A closed writer refuses packets without recording an error.
    if (m_bFailed || m_file == nullptr) return false;
    errno = 0;
    bool written = true;
    if (m_format == Format::Raw) {
        written = count == 0 || std::fwrite(bytes, 1, count, m_file) == count;
    } else {
        BlockBytes block(pcapng::kEnhancedPacket);
        block.U32(0);  // interface
        // The high half comes first although each half is little-endian: 0x100000005 is stored as
        // 1, then 5.
        block.U32(static_cast<std::uint32_t>(time >> 32));
        block.U32(static_cast<std::uint32_t>(time));
        block.U32(static_cast<std::uint32_t>(count));
        block.U32(static_cast<std::uint32_t>(originalLength));
        block.Bytes(bytes, count);
        if (direction != Direction::Unknown) {
            const std::uint32_t flags = direction == Direction::ToPrinter ? pcapng::kFlagOutbound : pcapng::kFlagInbound;
            // Both flag values fit the low byte, so the other three stay zero.
            std::uint8_t le[4] = {static_cast<std::uint8_t>(flags), 0, 0, 0};
            block.Option(pcapng::kOptEpbFlags, le, sizeof(le));
        }
        block.TextOption(pcapng::kOptComment, comment);
        const std::vector<std::uint8_t>& out = block.Finish();
        written = std::fwrite(out.data(), 1, out.size(), m_file) == out.size();
    }
    // Flushed packet by packet, so that a live reader (or a crash) sees whole packets.
    if (!written || std::fflush(m_file) != 0) Fail(errno);
    return !m_bFailed;
}

}  // namespace linkcapture
