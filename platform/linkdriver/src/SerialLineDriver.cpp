// The serial driver's backend: which paths it serves, and the one line per path that every
// handle on it shares.

#include "linkdriver/SerialLineDriver.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LinePathSettings.h"
#include "LinePortName.h"
#include "LineSpeed.h"
#include "LineTrace.h"
#include "SerialLine.h"
#include "win32/DeviceBackend.h"

namespace linkdriver {
namespace detail {
namespace {

struct TraceSink {
    ll::Mutex lock;
    std::function<void(const std::string&)> sink LL_GUARDED_BY(lock);
    std::atomic<bool> on{false};
};

TraceSink& Sink() {
    static TraceSink* sink = new TraceSink;  // used by lines that may outlive static destruction
    return *sink;
}

// An open under way: a second open of the same path waits for it and takes its result.
struct PendingOpen {
    bool done = false;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<SerialLine> line;  // the line it opened
};

struct LineEntry {
    std::weak_ptr<SerialLine> line;        // the open line, shared by every handle on it
    std::shared_ptr<PendingOpen> opening;  // while the path is being opened
    unsigned handles = 0;                  // opens of the line (a duplicated handle is none)
    bool exclusive = false;                // the one open there is took it without sharing
};

// The lines by path. The lock is held only to look a path up or enter it: never across an
// open or a connect, so that a slow path (a TCP host that does not answer) holds up no other.
struct LineTable {
    ll::Mutex lock;
    std::condition_variable opened;  // an open has ended
    std::map<std::wstring, LineEntry> lines LL_GUARDED_BY(lock);
};

LineTable& Lines() {
    // Never deleted, so handles still in use while the program exits find a valid table.
    static LineTable* table = new LineTable;
    return *table;
}

class SerialLineFile final : public win32::IDeviceFile {
public:
    SerialLineFile(std::wstring path, std::shared_ptr<SerialLine> line)
        : m_path(std::move(path)), m_line(std::move(line)) {}
    ~SerialLineFile() override {
        LineTable& table = Lines();
        ll::LockGuard guard(table.lock);
        auto it = table.lines.find(m_path);
        if (it == table.lines.end() || it->second.line.lock() != m_line || it->second.handles == 0) return;
        if (--it->second.handles == 0) it->second.exclusive = false;
    }
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* returned) override {
        return m_line->IoControl(code, in, inSize, out, outSize, returned);
    }
    bool CancelCall(DWORD thread) override {
        m_line->CancelCall(thread);
        return true;
    }

private:
    const std::wstring m_path;
    std::shared_ptr<SerialLine> m_line;
};

class SerialLineBackend final : public win32::IDeviceBackend {
public:
    SerialLineBackend(std::wstring path, LineSettings settings)
        : m_path(std::move(path)), m_settings(std::move(settings)) {}

    std::unique_ptr<win32::IDeviceFile> Open(DWORD desiredAccess, DWORD* error) override {
        return OpenShared(desiredAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, error);
    }
    std::unique_ptr<win32::IDeviceFile> OpenShared(DWORD /*desiredAccess*/, DWORD shareMode, DWORD* error) override {
        std::shared_ptr<SerialLine> line = OpenLine(!win32::OpenIsShared(shareMode), error);
        if (!line) return nullptr;
        return std::make_unique<SerialLineFile>(m_path, std::move(line));
    }

private:
    // The line open on the path, or the one this open brings up; null with *error. exclusive:
    // the open shares the line with no other (Win32's share mode 0); while such an open holds
    // it, or when an exclusive one asks while any open does, the open fails "in use".
    std::shared_ptr<SerialLine> OpenLine(bool exclusive, DWORD* error) {
        LineTable& table = Lines();
        std::shared_ptr<PendingOpen> pending;
        std::shared_ptr<SerialLine> refusedBy;  // traced once the table lock is left
        {
            ll::UniqueLock guard(table.lock);
            for (;;) {
                LineEntry& entry = table.lines[m_path];
                if (std::shared_ptr<SerialLine> line = entry.line.lock()) {
                    if (entry.handles != 0 && (exclusive || entry.exclusive)) {
                        *error = ERROR_SHARING_VIOLATION;
                        refusedBy = std::move(line);
                        break;
                    }
                    ++entry.handles;
                    entry.exclusive = exclusive;
                    return line;
                }
                if (!entry.opening) break;
                // Opened by another thread right now: its failure is shared; its line is
                // looked at again, as any open line is.
                const std::shared_ptr<PendingOpen> other = entry.opening;
                while (!other->done) guard.Wait(table.opened);
                if (!other->line) {
                    *error = other->error;
                    return nullptr;
                }
            }
            if (!refusedBy) {
                pending = std::make_shared<PendingOpen>();
                LineEntry& entry = table.lines[m_path];
                entry.opening = pending;
                entry.handles = 0;
                entry.exclusive = false;
            }
        }
        if (refusedBy) {
            refusedBy->TraceRefusedShare(exclusive);
            return nullptr;
        }
        // The path is entered as being opened; the connect runs without the table lock.
        std::shared_ptr<SerialLine> line = std::make_shared<SerialLine>(m_path, m_settings);
        const DWORD result = line->Connect();
        {
            ll::LockGuard guard(table.lock);
            LineEntry& entry = table.lines[m_path];
            entry.opening.reset();
            pending->done = true;
            pending->error = result;
            if (result == ERROR_SUCCESS) {
                entry.line = line;
                entry.handles = 1;
                entry.exclusive = exclusive;
                pending->line = line;
            } else {
                table.lines.erase(m_path);
            }
        }
        // The waiters look at pending, which goes with the last of them.
        table.opened.notify_all();
        if (result != ERROR_SUCCESS) {
            *error = result;
            return nullptr;
        }
        return line;
    }

    std::wstring m_path;
    LineSettings m_settings;
};

// Plain decimal digits, with no sign or spaces. The limit of nine digits keeps the largest value,
// 999999999, within a 32-bit unsigned long, so the sum cannot overflow. *value is left alone on
// failure.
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
    ll::LockGuard guard(sink.lock);
    if (sink.sink) sink.sink(line);
}

}  // namespace detail

namespace detail {
namespace {

const char kFrameForm[] = "data bits 5-8, parity N/E/O, stop bits 1-2: 8N1, or 115200n81 with the rate";

bool IsParity(char c) { return std::strchr("NEOneo", c) != nullptr && c != 0; }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// The frame as data bits, parity, stop bits ("8N1") into settings; false with error in words.
bool ParseFrame(const std::string& frame, size_t dataAt, size_t parityAt, size_t stopAt, LineSettings* settings,
                std::string* error) {
    if (frame.size() != 3 || frame[dataAt] < '5' || frame[dataAt] > '8' || !IsParity(frame[parityAt]) ||
        (frame[stopAt] != '1' && frame[stopAt] != '2')) {
        *error = "the frame '" + frame + "' is not " + kFrameForm;
        return false;
    }
    settings->dataBits = frame[dataAt] - '0';
    settings->parity = static_cast<char>(std::toupper(static_cast<unsigned char>(frame[parityAt])));
    settings->stopBits = frame[stopAt] - '0';
    return true;
}

// What follows the '@' of a path: "RATE", "RATE,FRAME" (8N1) or RATE and the frame run together
// (115200n81: parity, data bits, stop bits); into settings, false with error in words.
bool ParseLineRate(const std::string& line, LineSettings* settings, std::string* error) {
    size_t rateEnd = line.find(',');
    const size_t firstLetter = line.find_first_not_of("0123456789");
    const bool runTogether = rateEnd == std::string::npos && firstLetter != std::string::npos &&
                             firstLetter > 0 && IsParity(line[firstLetter]);
    if (runTogether) rateEnd = firstLetter;
    const std::string rate = line.substr(0, rateEnd);
    unsigned long baud = 0;
    if (!ParseNumber(rate, &baud) || baud == 0) {
        *error = "the rate '" + rate + "' is no line speed (a number of bits per second, e.g. 9600)";
        return false;
    }
    if (baud > kHighestLineSpeed) {
        *error = "the rate '" + rate + "' is above " + std::to_string(kHighestLineSpeed) +
                 ", the most a serial line takes";
        return false;
    }
    settings->baud = static_cast<unsigned>(baud);
    settings->baudGiven = true;
    if (rateEnd == std::string::npos) return true;
    if (runTogether) return ParseFrame(line.substr(rateEnd), 1, 0, 2, settings, error);
    return ParseFrame(line.substr(rateEnd + 1), 0, 1, 2, settings, error);
}

// ";OPTION" after the line and its settings; false with error in words.
bool ParseLineOption(const std::string& option, LineSettings* settings, std::string* error) {
    std::string word;
    for (char c : option) word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (word == "nosynanswer") {
        settings->synAnswer = false;
        return true;
    }
    *error = "the option '" + option + "' is not known (the one there is: nosynanswer)";
    return false;
}

// HOST:PORT of a TCP line (the path's own text, for the error, in whole).
bool ParseHostPort(const std::string& rest, const std::string& whole, LineSettings* settings, std::string* error) {
    const size_t colon = rest.rfind(':');
    // "[::1]" alone has colons but no port after its bracket.
    if (colon == std::string::npos || (rest.find(']') != std::string::npos && colon < rest.find(']'))) {
        *error = "the port is missing in '" + whole + "' (HOST:PORT)";
        return false;
    }
    std::string host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) {
        *error = "the host is missing in '" + whole + "' (HOST:PORT)";
        return false;
    }
    const std::string port = rest.substr(colon + 1);
    unsigned long number = 0;
    if (port.empty()) {
        *error = "the port is missing in '" + whole + "' (HOST:PORT)";
        return false;
    }
    if (!ParseNumber(port, &number) || number == 0 || number > 65535) {
        *error = "the port '" + port + "' is not a TCP port (1-65535)";
        return false;
    }
    settings->host = host;
    settings->port = port;
    return true;
}

// The path as the system takes it: UTF-8. False for a NUL or a code that is no character.
bool ToUtf8(const std::wstring& wide, std::string* out) {
    for (wchar_t w : wide) {
        const unsigned long c = static_cast<unsigned long>(w) & 0xFFFFFFFFul;
        if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

}  // namespace
}  // namespace detail

bool ParseLinePath(const std::wstring& widePath, LineSettings* settings, std::string* error) {
    *settings = LineSettings{};
    error->clear();
    std::string path;
    // Not a path of ours (a device name with a NUL in it is nobody's).
    if (!detail::ToUtf8(widePath, &path)) return false;
    if (path.empty()) return false;

    const bool tcp = detail::StartsWithNoCase(path, "tcp:");
    const bool socketUrl = detail::StartsWithNoCase(path, "socket://");
    // A host name never holds ';' or '@', nor does a tty's path as anyone names one: the first
    // ';' begins the options, the first '@' the line's settings.
    const size_t semicolon = path.find(';');
    const std::string line = path.substr(0, semicolon);
    std::vector<std::string> options;
    for (size_t from = semicolon; from != std::string::npos;) {
        const size_t next = path.find(';', from + 1);
        options.push_back(path.substr(from + 1, next == std::string::npos ? std::string::npos : next - from - 1));
        from = next;
    }
    const size_t at = line.find('@');
    const std::string name = line.substr(0, at);

    if (!tcp && !socketUrl && !detail::NamesPort(name)) return false;
    if (path.size() > detail::kLongestPath) {
        *error = "the path is " + std::to_string(path.size()) + " characters long, more than the " +
                 std::to_string(detail::kLongestPath) + " a path may have";
        return false;
    }
    if (at != std::string::npos && !detail::ParseLineRate(line.substr(at + 1), settings, error)) return false;
    for (const std::string& option : options) {
        if (!detail::ParseLineOption(option, settings, error)) return false;
    }
    if (tcp || socketUrl) {
        settings->kind = LineKind::Tcp;
        return detail::ParseHostPort(name.substr(tcp ? 4 : 9), name, settings, error);
    }
    return detail::PortPath(name, &settings->path, error);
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
            detail::SettingsOfPath(path)->TraceWrite("open " + name + " refused: " + error);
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
        ll::LockGuard guard(table.lock);
        auto it = table.lines.find(path);
        if (it != table.lines.end()) line = it->second.line.lock();
    }
    if (!line) return false;
    *state = line->State();
    return true;
}

void SetSerialLineReceiveTimeout(DWORD milliseconds) {
    // An endless receive would keep the read turn for good on a silent line, and State waits for
    // that turn without limit.
    if (milliseconds == INFINITE) return;
    detail::SetReceiveTimeoutMs(milliseconds);
}

void SetSerialLineReceiveTimeout(const std::wstring& path, DWORD milliseconds) {
    detail::SettingsOfPath(path)->SetReceiveTimeoutMs(milliseconds);
}

void SetSerialLineTrace(const std::wstring& path, std::function<void(const std::string& line)> sink) {
    detail::SettingsOfPath(path)->SetTrace(std::move(sink));
}

bool SetSerialLineCapture(const std::wstring& path, const std::string& file, linkcapture::Format format) {
    return detail::SettingsOfPath(path)->SetCapture(file, format);
}

void SetSerialLineTrace(std::function<void(const std::string& line)> sink) {
    detail::TraceSink& trace = detail::Sink();
    ll::LockGuard guard(trace.lock);
    trace.on = static_cast<bool>(sink);
    trace.sink = std::move(sink);
}

}  // namespace linkdriver
