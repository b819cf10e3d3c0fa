#include "Monitor.h"

#include <cstring>

#include <algorithm>
#include <vector>

namespace {

// Collects the texts and writes them in large blocks: a capture yields one short text per
// packet, too many for a write each. The translator writes each text straight into the block,
// which spares copying every text once more.
class OutputBuffer {
public:
    explicit OutputBuffer(std::FILE* out, size_t textSize)
        : m_out(out), m_bytes(std::max<size_t>(1 << 20, 2 * textSize)), m_textSize(textSize), m_used(0),
          m_bFailed(false) {}

    // Room for one text of textSize bytes at the end of what is collected.
    char* Text() {
        if (m_bytes.size() - m_used < m_textSize) Flush();
        return m_bytes.data() + m_used;
    }
    // Keeps the zero-terminated text just written at Text().
    void Keep() { m_used += strnlen(m_bytes.data() + m_used, m_textSize); }

    bool Flush() {
        if (m_used != 0 && std::fwrite(m_bytes.data(), 1, m_used, m_out) != m_used) m_bFailed = true;
        m_used = 0;
        return !m_bFailed && std::fflush(m_out) == 0;
    }

private:
    std::FILE* m_out;
    std::vector<char> m_bytes;
    size_t m_textSize;
    size_t m_used;
    bool m_bFailed;
};

// Pulls text until the translator has none. GetText may return false with the last text in
// out, and leaves out untouched when it has none: out is cleared before every call and
// whatever it then holds is printed.
void Drain(CDataTranslator& translator, int size, OutputBuffer& output) {
    for (;;) {
        char* out = output.Text();
        out[0] = '\0';
        const bool more = translator.GetText(out, size);
        output.Keep();
        if (!more) return;
    }
}

}  // namespace

bool RenderCapture(CaptureReader& reader, CDataTranslator& translator, const MonitorOptions& options,
                   std::FILE* out) {
    const size_t chunk = static_cast<size_t>(options.chunk);
    OutputBuffer output(out, static_cast<size_t>(options.size));
    std::vector<BYTE> pending;
    bool more = true;
    while (more) {
        more = reader.Read(pending);
        size_t at = 0;
        // A short last chunk is fed only at the end of the capture.
        while (pending.size() - at >= chunk || (!more && at < pending.size())) {
            const size_t n = std::min(chunk, pending.size() - at);
            translator.PutData(pending.data() + at, static_cast<int>(n));
            at += n;
            Drain(translator, options.size, output);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    Drain(translator, options.size, output);
    return output.Flush();
}
