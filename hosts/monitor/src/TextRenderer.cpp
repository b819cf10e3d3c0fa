/*
 * Turns captured packets into printed text by passing their bytes through the plug-in's
 * translators and gathering what comes back in an output block. By direction, each direction has
 * its own translator and its texts get a time and a direction in front; otherwise one translator
 * takes the bytes in chunks of fixed size and writes straight into the block. Bytes short of a
 * chunk wait in m_held until more arrive, the input is about to wait, or the capture ends. Callers
 * pass packets in order and call Finish last, since it drains what is left and reports streams
 * that end inside a packet.
 */
#include "TextRenderer.h"

#include "CaptureReader.h"

#include <algorithm>
#include <cstring>

namespace {

const size_t kOutputBlock = 1 << 20;
const size_t kWriteAlign = 64 * 1024;
// The index is the packet's direction, as for m_streams. The arrow takes three bytes but one
// column, so the names are 12 bytes long and 10 columns wide.
const char* const kDirectionNames[] = {"?", "PC\xE2\x86\x92printer", "printer\xE2\x86\x92PC"};
const size_t kDirectionColumns = 10;

// Seconds with six decimals, right-aligned in width columns; "-" in front when negative.
size_t FormatSeconds(char* out, std::int64_t ns, size_t width) {
    char digits[32];
    size_t n = 0;
    const bool negative = ns < 0;
    // Parts of a microsecond are cut off, not rounded. The digits are then produced from the last
    // to the first and reversed at the end: 1234567890 ns gives 1234567 and prints as 1.234567.
    std::uint64_t us = static_cast<std::uint64_t>(negative ? -ns : ns) / 1000u;
    for (int i = 0; i < 6; ++i) {
        digits[n++] = static_cast<char>('0' + us % 10);
        us /= 10;
    }
    digits[n++] = '.';
    do {
        digits[n++] = static_cast<char>('0' + us % 10);
        us /= 10;
    } while (us != 0);
    if (negative) digits[n++] = '-';
    size_t at = 0;
    // Pads on the left only; a number longer than width is written in full and pushes the rest of
    // the line to the right.
    for (; at + n < width; ++at) out[at] = ' ';
    while (n != 0) out[at++] = digits[--n];
    return at;
}

// "00" to "99".
struct DigitPairs {
    char pair[100][2];
    constexpr DigitPairs() : pair() {
        for (int i = 0; i < 100; ++i) {
            pair[i][0] = static_cast<char>('0' + i / 10);
            pair[i][1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs DIGIT_PAIRS;

}  // namespace

size_t TextRenderer::FormatTime(std::int64_t ns, size_t width) {
    if (ns < 0) {
        // The call below overwrites the start of m_prefix, so the whole seconds kept there no
        // longer hold.
        m_bWholeValid = false;
        return FormatSeconds(m_prefix, ns, width);
    }
    const std::uint64_t us = static_cast<std::uint64_t>(ns) / 1000u;
    const std::uint64_t second = us / 1000000u;
    const unsigned fraction = static_cast<unsigned>(us % 1000000u);
    // The whole seconds, with their padding and the point, change once a second of the
    // capture: only the six decimals are written for every packet.
    if (!m_bWholeValid || m_wholeSecond != second) {
        // Formats the second with zero decimals and keeps what stands before them: second 12 at
        // width 10 leaves " 12." with a length of 4.
        m_wholeLength = FormatSeconds(m_prefix, static_cast<std::int64_t>(second * 1000000000u), width) - 6;
        m_wholeSecond = second;
        m_bWholeValid = true;
    }
    char* at = m_prefix + m_wholeLength;
    // The six decimals are copied as three pairs: 345678 gives 34, 56 and 78.
    std::memcpy(at, DIGIT_PAIRS.pair[fraction / 10000], 2);
    std::memcpy(at + 2, DIGIT_PAIRS.pair[fraction / 100 % 100], 2);
    std::memcpy(at + 4, DIGIT_PAIRS.pair[fraction % 100], 2);
    return m_wholeLength + 6;
}

TextRenderer::TextRenderer(Plugin& plugin, const RenderOptions& options, std::FILE* out)
    : m_pfnTextLength(plugin.TextLength()),
      m_options(options),
      m_output(std::max<size_t>(kOutputBlock, 4u * static_cast<size_t>(options.size))),
      m_writer(out),
      m_text(static_cast<size_t>(options.size)) {
    // A translator keeps the unfinished packet of its stream, so the directions must not share one
    // when they are shown apart. The third stream takes packets of unknown direction.
    const size_t streams = options.byDirection ? 3 : 1;
    for (size_t i = 0; i < streams; ++i) {
        Stream stream{plugin.NewTranslator(), PacketTracker(), options.byDirection ? kDirectionNames[i] : ""};
        // Without --mode the translator stays in the mode it was created with.
        if (options.setMode) stream.translator->SetMode(options.mode);
        m_streams.push_back(std::move(stream));
    }
}

// Returns space for at least this many bytes behind the used part. The caller adds what it really
// wrote to m_used, and the pointer holds only until the next call, which may hand the block off or
// resize it.
char* TextRenderer::Room(size_t bytes) {
    if (m_output.size() - m_used < bytes) HandOff(false);
    if (m_output.size() - m_used < bytes) m_output.resize(m_used + bytes);
    return m_output.data() + m_used;
}

void TextRenderer::HandOff(bool all) {
    // Blocks of whole 64 KiB keep every write at an aligned offset of the file, which the
    // kernel takes in fewer, larger pages; the rest goes at the start of the next block.
    const size_t aligned = all ? m_used : m_used & ~(kWriteAlign - 1);
    if (aligned == 0) return;
    const size_t rest = m_used - aligned;
    // Taken before Write because m_output need not be the same block afterwards, and the rest
    // still has to be copied from the old one.
    const char* handed = m_output.data();
    m_writer.Write(m_output, aligned);
    // The block handed over is only read while it is written: its rest may be read here too.
    if (rest != 0) std::memmove(m_output.data(), handed + aligned, rest);
    m_used = rest;
}

bool TextRenderer::Flush() {
    HandOff(true);
    return m_writer.Finish();
}

void TextRenderer::Packet(const CapturedBytes& packet) {
    // The first packet with a time becomes zero for relative times; a later packet with an earlier
    // stamp shows a negative time.
    if (packet.hasTime && !m_bHaveStart) {
        m_bHaveStart = true;
        m_start = packet.time;
    }
    if (!m_options.byDirection) {
        const size_t chunk = static_cast<size_t>(m_options.chunk);
        const BYTE* bytes = packet.bytes;
        size_t count = packet.count;
        // Packet borders must not show in the chunks. With a chunk of 255, 100 bytes held and a
        // packet of 200, 155 bytes complete the chunk and the other 45 are held for the next.
        if (m_heldCount != 0) {
            const size_t take = std::min(chunk - m_heldCount, count);
            std::memcpy(m_held + m_heldCount, bytes, take);
            m_heldCount += take;
            bytes += take;
            count -= take;
            if (m_heldCount < chunk) return;
            FeedHeld();
        }
        // Whole chunks are fed from the packet's own bytes without a copy; only the remainder,
        // which is shorter than a chunk, has to be held.
        const size_t whole = count - count % chunk;
        if (whole != 0) Feed(m_streams[0], bytes, whole, nullptr);
        std::memcpy(m_held, bytes + whole, count - whole);
        m_heldCount = count - whole;
        return;
    }
    Stream& stream = m_streams[static_cast<size_t>(packet.direction)];
    Feed(stream, packet.bytes, packet.count, &packet);
    // Notes follow the packet's own texts. A packet captured with 10 of 64 bytes gives "# cut
    // short (10 of 64 bytes)", with the capture's comment, if any, behind it.
    if (!packet.comment->empty() || packet.count < packet.originalLength) {
        std::string line = "# ";
        if (packet.count < packet.originalLength) {
            line += packet.count == 0 ? "never crossed (" : "cut short (";
            line += std::to_string(packet.count) + " of " + std::to_string(packet.originalLength) + " bytes)";
            if (!packet.comment->empty()) line += ": ";
        }
        line += *packet.comment;
        line += "\n\n";
        Decorated(line.data(), line.size(), packet, stream.name);
    }
}

void TextRenderer::FeedHeld() {
    if (m_heldCount == 0) return;
    Feed(m_streams[0], m_held, m_heldCount, nullptr);
    m_heldCount = 0;
}

bool TextRenderer::BeforeWait() {
    // Held bytes go out as a short chunk, so that live input is shown at once and not only when a
    // chunk fills up.
    FeedHeld();
    return Flush();
}

void TextRenderer::Feed(Stream& stream, const BYTE* bytes, size_t count, const CapturedBytes* packet) {
    const size_t chunk = static_cast<size_t>(m_options.chunk);
    stream.tracker.Feed(bytes, count);
    // Judged before the translator gets these bytes, so that refused input adds no more text.
    if (!stream.judged) Judge(stream, false);
    for (size_t at = 0; at < count; at += chunk) {
        const size_t n = std::min(chunk, count - at);
        stream.translator->PutData(const_cast<BYTE*>(bytes + at), static_cast<int>(n));
        // The translator is emptied after every chunk, which makes room in its buffer for the next
        // one.
        Drain(stream, packet);
    }
}

// Pulls text until the translator has none. GetText may return false with the last text in
// out, and leaves out untouched when it has none: out is cleared before every call and
// whatever it then holds is printed.
void TextRenderer::Drain(Stream& stream, const CapturedBytes* packet) {
    const size_t size = static_cast<size_t>(m_options.size);
    for (;;) {
        if (packet == nullptr) {
            // Plain: the translator writes straight into the output, which spares a copy.
            char* out = Room(size);
            out[0] = '\0';
            const bool more = stream.translator->GetText(out, m_options.size);
            m_used += TextLength(*stream.translator, out);
            if (!more) return;
        } else {
            m_text[0] = '\0';
            const bool more = stream.translator->GetText(m_text.data(), m_options.size);
            const size_t length = TextLength(*stream.translator, m_text.data());
            if (length != 0) Decorated(m_text.data(), length, *packet, stream.name);
            if (!more) return;
        }
    }
}

size_t TextRenderer::TextLength(const CDataTranslator& translator, const char* out) const {
    if (m_pfnTextLength != nullptr) return static_cast<size_t>(m_pfnTextLength(&translator));
    // Without the export the text ends at its first zero byte, or at the buffer's size when there
    // is none.
    return strnlen(out, static_cast<size_t>(m_options.size));
}

void TextRenderer::Prefix(const CapturedBytes& packet, const char* direction) {
    // Absolute times need 17 columns: ten digits of seconds, the point and six decimals.
    const size_t width = m_options.absoluteTime ? 17 : 10;
    char* out = Room(width + 32);
    // Texts that follow each other with the same time reuse the formatted one; a message and its
    // notes share it.
    if (!m_bPrefixValid || m_prefixTime != packet.time) {
        size_t n = 0;
        if (!packet.hasTime) {
            for (; n < width; ++n) m_prefix[n] = ' ';
            m_bWholeValid = false;
        } else if (m_options.absoluteTime) {
            n = FormatTime(static_cast<std::int64_t>(packet.time), width);
        } else {
            n = FormatTime(static_cast<std::int64_t>(packet.time - m_start), width);
        }
        m_prefixLength = n;
        m_prefixTime = packet.time;
        m_bPrefixValid = true;
    }
    std::memcpy(out, m_prefix, m_prefixLength);
    size_t n = m_prefixLength;
    out[n++] = ' ';
    const size_t name = std::strlen(direction);
    std::memcpy(out + n, direction, name);
    n += name;
    // "?" is one column of the ten the others take.
    if (name == 1) {
        std::memset(out + n, ' ', kDirectionColumns - 1);
        n += kDirectionColumns - 1;
    }
    out[n++] = ' ';
    out[n++] = ' ';
    m_used += n;
}

void TextRenderer::Decorated(const char* text, size_t length, const CapturedBytes& packet, const char* direction) {
    while (length != 0 && text[length - 1] == '\n') --length;
    if (length == 0) return;
    // The width of the prefix in columns, 23 or 30, so that further lines of a text start under
    // its first.
    const size_t indent = (m_options.absoluteTime ? 17 : 10) + 1 + kDirectionColumns + 2;
    Prefix(packet, direction);
    size_t at = 0;
    while (at < length) {
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
        const size_t line = end != nullptr ? static_cast<size_t>(end - (text + at)) : length - at;
        // Asked for anew for each line, since the block may have been handed off since the last
        // one.
        char* out = Room(line + indent + 1);
        size_t n = 0;
        if (at != 0) {
            std::memset(out, ' ', indent);
            n = indent;
        }
        std::memcpy(out + n, text + at, line);
        n += line;
        out[n++] = '\n';
        m_used += n;
        at += line + 1;
    }
}

void TextRenderer::Judge(Stream& stream, bool atEnd) {
    const size_t seen = stream.tracker.Seen();
    // Waits until enough bytes have been seen to judge by; at the end a smaller number will do,
    // and a stream below that is left unjudged.
    if (seen < kJudgeBytes && (!atEnd || seen < kJudgeLeast)) return;
    stream.judged = true;
    const size_t stray = stream.tracker.Stray();
    // Exactly a quarter still passes: of 1024 bytes, 256 strays are accepted and 257 are refused.
    if (stray * 4 <= seen) return;
    m_bRefused = true;
    std::string where = m_options.byDirection ? std::string(" (") + stream.name + ")" : "";
    throw CaptureError("plainly no link traffic" + where + ": " + std::to_string(stray) + " of its first " +
                       std::to_string(seen) +
                       " bytes begin no packet and are no ACK (a capture of the link has such bytes only where "
                       "the line damaged a packet)");
}

std::vector<std::string> TextRenderer::Finish() {
    std::vector<std::string> reports;
    // Feed in MonitorRun.cpp calls Finish while the refusal is on its way out; returning here
    // keeps that from draining a refused stream.
    if (m_bRefused) return reports;
    for (Stream& stream : m_streams) {
        if (!stream.judged) Judge(stream, true);
    }
    for (Stream& stream : m_streams) {
        // By direction every text went out with its packet.
        if (!m_options.byDirection) {
            FeedHeld();
            Drain(stream, nullptr);
        }
        if (stream.tracker.OpenBytes() == 0) continue;
        std::string report = "the capture ends inside a packet";
        if (m_options.byDirection) report += std::string(" (") + stream.name + ")";
        report += ": " + std::to_string(stream.tracker.OpenBytes());
        report += stream.tracker.OpenSize() != 0 ? " of its " + std::to_string(stream.tracker.OpenSize()) + " bytes"
                                                 : " bytes, its length byte missing";
        report += " came; the translator cannot show it";
        reports.push_back(report);
    }
    // The result is not used here; Conclude calls Flush once more to learn whether the writing
    // worked.
    Flush();
    return reports;
}
