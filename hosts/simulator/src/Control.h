#pragma once
// linksim's control socket (--control PATH): a Unix stream socket, one client at a time, for a
// tool that keeps a ledger of what crosses the line (linksoak over a pty).
//
// From the client, one command a line: the script's lines (fault, rate, clear, send, sendn,
// hint; wait is taken but does nothing), and
//     idle MS      answered "idle 1" once everything queued to the PC is acknowledged or given
//                  up and the printer has nothing in hand, "idle 0" when MS passed first
//     pending      answered "pending N": the messages waiting to go to the PC or going now
//     damage       answered "damage D U D U": the packets the wire faults damaged towards the PC
//                  and of those the ones that still pass the checks, then the same from the PC
// A line that cannot be read is answered "error TEXT". A line longer than kMaxControlLine
// (the longest command, a send of 1020 bytes, takes about 3 KiB) is answered with an error and
// the client is cut off: the server holds no more than that of a line.
// To the client, as it happens, one event a line (TYPE in hex, DATA as one run of hex digits):
//     taken TYPE DATA     a complete message from the PC (the printer answers nothing itself)
//     queued TYPE DATA    one of the printer's messages starts to go out, in the order they go
//     cut TYPE DATA       that message did not go out whole
// Events and answers share the socket, each line whole.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linksim {

const std::size_t kMaxControlLine = 16 * 1024;

// One event line: "taken 5C01 0102..." (WORD type, data bytes).
std::string EventLine(const char* what, std::uint16_t type, const std::vector<std::uint8_t>& data);

class ControlServer {
public:
    // Answers one command line ("" for none); called on the server's thread.
    using Handler = std::function<std::string(const std::string& line)>;

    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds PATH (an old socket there is replaced); false with error in words.
    bool Listen(const std::string& path, std::string* error);
    void Start(Handler handler);
    void Stop();
    // Writes one line to the client connected now, if any.
    void Send(const std::string& line);

private:
    void Serve();

    std::string m_path;
    int m_listener = -1;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    Handler m_handler;
    std::thread m_thread;
    std::mutex m_writeLock;
    int m_client = -1;  // under m_writeLock
};

}  // namespace linksim
