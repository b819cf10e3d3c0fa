// The serial driver's backend: which paths it serves, and the one line per path that every
// handle on it shares.

#include "linkdriver/SerialLineDriver.h"

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "LineSpeed.h"
#include "LineTrace.h"
#include "SerialLine.h"
#include "win32/DeviceBackend.h"

namespace linkdriver {
namespace detail {
namespace {

struct TraceSink {
    std::mutex lock;
    std::function<void(const std::string&)> sink;
    std::atomic<bool> on{false};
};

TraceSink& Sink() {
    static TraceSink* sink = new TraceSink;  // used by lines that may outlive static destruction
    return *sink;
}

struct LineTable {
    std::mutex lock;
    std::map<std::wstring, std::weak_ptr<SerialLine>> lines;
};

LineTable& Lines() {
    static LineTable* table = new LineTable;
    return *table;
}

class SerialLineFile final : public win32::IDeviceFile {
public:
    explicit SerialLineFile(std::shared_ptr<SerialLine> line) : m_line(std::move(line)) {}
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* returned) override {
        return m_line->IoControl(code, in, inSize, out, outSize, returned);
    }

private:
    std::shared_ptr<SerialLine> m_line;
};

class SerialLineBackend final : public win32::IDeviceBackend {
public:
    SerialLineBackend(std::wstring path, LineSettings settings)
        : m_path(std::move(path)), m_settings(std::move(settings)) {}

    std::unique_ptr<win32::IDeviceFile> Open(DWORD /*desiredAccess*/, DWORD* error) override {
        LineTable& table = Lines();
        std::lock_guard<std::mutex> guard(table.lock);
        std::shared_ptr<SerialLine> line = table.lines[m_path].lock();
        if (!line) {
            // The table lock is held across the first connect, so that a second open of the
            // same path waits for it and shares the line instead of opening the tty again.
            line = std::make_shared<SerialLine>(m_path, m_settings);
            *error = line->Connect();
            if (*error != ERROR_SUCCESS) {
                table.lines.erase(m_path);
                return nullptr;
            }
            table.lines[m_path] = line;
        }
        return std::make_unique<SerialLineFile>(std::move(line));
    }

private:
    std::wstring m_path;
    LineSettings m_settings;
};

bool ParseNumber(const std::string& text, unsigned long* value) {
    if (text.empty() || text.size() > 9) return false;
    unsigned long parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        parsed = parsed * 10 + static_cast<unsigned long>(c - '0');
    }
    *value = parsed;
    return true;
}

}  // namespace

bool LineTraceOn() { return Sink().on.load(); }

void LineTraceWrite(const std::string& line) {
    TraceSink& sink = Sink();
    std::lock_guard<std::mutex> guard(sink.lock);
    if (sink.sink) sink.sink(line);
}

}  // namespace detail

namespace detail {
namespace {

// "RATE" or "RATE,FRAME" after the '@' of a path, into settings; false with error in words.
bool ParseLineRate(const std::string& line, LineSettings* settings, std::string* error) {
    const size_t comma = line.find(',');
    const std::string rate = line.substr(0, comma);
    unsigned long baud = 0;
    if (!ParseNumber(rate, &baud) || baud == 0) {
        *error = "bad line speed '" + rate + "'";
        return false;
    }
    if (baud > kHighestLineSpeed) {
        *error = "line speed " + rate + " is above " + std::to_string(kHighestLineSpeed) +
                 ", the most a serial line takes";
        return false;
    }
    settings->baud = static_cast<unsigned>(baud);
    settings->baudGiven = true;
    if (comma == std::string::npos) return true;
    const std::string frame = line.substr(comma + 1);
    if (frame.size() != 3 || frame[0] < '5' || frame[0] > '8' ||
        std::string("NEOneo").find(frame[1]) == std::string::npos || (frame[2] != '1' && frame[2] != '2')) {
        *error = "bad frame '" + frame + "' (data bits 5-8, parity N/E/O, stop bits 1-2, e.g. 8N1)";
        return false;
    }
    settings->dataBits = frame[0] - '0';
    settings->parity = static_cast<char>(std::toupper(static_cast<unsigned char>(frame[1])));
    settings->stopBits = frame[2] - '0';
    return true;
}

}  // namespace
}  // namespace detail

bool ParseLinePath(const std::wstring& widePath, LineSettings* settings, std::string* error) {
    std::string path;
    for (wchar_t c : widePath) {
        if (c >= 0x80 || c == 0) {
            *error = "the path must be plain ASCII";
            return false;
        }
        path.push_back(static_cast<char>(c));
    }
    *settings = LineSettings{};
    error->clear();
    if (path.rfind("tcp:", 0) == 0) {
        settings->kind = LineKind::Tcp;
        // A host name never holds '@': the first one begins the far side's serial settings.
        std::string rest = path.substr(4);
        const size_t at = rest.find('@');
        if (at != std::string::npos) {
            if (!detail::ParseLineRate(rest.substr(at + 1), settings, error)) return false;
            rest = rest.substr(0, at);
        }
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            *error = "expected tcp:HOST:PORT";
            return false;
        }
        std::string host = rest.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        unsigned long port = 0;
        if (!detail::ParseNumber(rest.substr(colon + 1), &port) || port == 0 || port > 65535) {
            *error = "bad TCP port '" + rest.substr(colon + 1) + "'";
            return false;
        }
        settings->host = host;
        settings->port = rest.substr(colon + 1);
        return true;
    }
    if (path.empty() || path[0] != '/') return false;
    const size_t at = path.find('@');
    settings->path = path.substr(0, at);
    if (at == std::string::npos) return true;
    return detail::ParseLineRate(path.substr(at + 1), settings, error);
}

void RegisterSerialLineDriver() {
    win32::SetDevicePathResolver([](const std::wstring& path) -> std::shared_ptr<win32::IDeviceBackend> {
        LineSettings settings;
        std::string error;
        if (!ParseLinePath(path, &settings, &error)) {
            if (error.empty()) return nullptr;
            // One of our paths with wrong settings: the open fails with ERROR_INVALID_PARAMETER,
            // and the trace says why.
            std::string name;
            for (wchar_t c : path) name.push_back(c > 0 && c < 0x80 ? static_cast<char>(c) : '?');
            detail::LineTraceWrite("open " + name + " refused: " + error);
            struct Refusing final : win32::IDeviceBackend {
                std::unique_ptr<win32::IDeviceFile> Open(DWORD, DWORD* failure) override {
                    *failure = ERROR_INVALID_PARAMETER;
                    return nullptr;
                }
            };
            return std::make_shared<Refusing>();
        }
        return std::make_shared<detail::SerialLineBackend>(path, settings);
    });
}

bool QuerySerialLine(const std::wstring& path, SerialLineState* state) {
    std::shared_ptr<detail::SerialLine> line;
    {
        detail::LineTable& table = detail::Lines();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.lines.find(path);
        if (it != table.lines.end()) line = it->second.lock();
    }
    if (!line) return false;
    *state = line->State();
    return true;
}

void SetSerialLineReceiveTimeout(DWORD milliseconds) {
    if (milliseconds == INFINITE) return;
    detail::SetReceiveTimeoutMs(milliseconds);
}

void SetSerialLineTrace(std::function<void(const std::string& line)> sink) {
    detail::TraceSink& trace = detail::Sink();
    std::lock_guard<std::mutex> guard(trace.lock);
    trace.on = static_cast<bool>(sink);
    trace.sink = std::move(sink);
}

}  // namespace linkdriver
