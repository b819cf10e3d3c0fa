#pragma once
// The raw baseline of the real-line figures: two threads at the two ends of a pty in raw mode,
// one writing a packet's bytes and reading a one-byte answer, the other reading the packet
// (it knows its length) and writing the answer. Nothing but read and write on the two ends.

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

class PtyPingPong {
public:
    // packetSize bytes out, one byte back, per round trip.
    explicit PtyPingPong(size_t packetSize) : m_packet(packetSize, 0x55) {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
        m_slave = open(ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (m_slave < 0 || tcgetattr(m_slave, &mode) != 0) return;
        cfmakeraw(&mode);
        tcsetattr(m_slave, TCSANOW, &mode);
    }
    ~PtyPingPong() {
        Stop();
        if (m_master >= 0) close(m_master);
    }
    PtyPingPong(const PtyPingPong&) = delete;
    PtyPingPong& operator=(const PtyPingPong&) = delete;

    bool Ready() const { return m_master >= 0 && m_slave >= 0; }

    void Start() {
        m_farEnd = std::thread([this] {
            std::vector<unsigned char> buffer(m_packet.size());
            for (;;) {
                if (!ReadExactly(m_master, buffer.data(), buffer.size())) return;
                const unsigned char answer = 0x06;
                if (write(m_master, &answer, 1) != 1) return;
            }
        });
    }

    bool RoundTrip() {
        unsigned char answer = 0;
        return write(m_slave, m_packet.data(), m_packet.size()) == static_cast<ssize_t>(m_packet.size()) &&
               ReadExactly(m_slave, &answer, 1);
    }
    bool RoundTrips(long n) {
        for (long i = 0; i < n; ++i) {
            if (!RoundTrip()) return false;
        }
        return true;
    }

    // Closing our end ends the far end's read.
    void Stop() {
        if (m_slave >= 0) close(m_slave);
        m_slave = -1;
        if (m_farEnd.joinable()) m_farEnd.join();
    }

private:
    static bool ReadExactly(int fd, unsigned char* bytes, size_t count) {
        size_t done = 0;
        while (done < count) {
            const ssize_t got = read(fd, bytes + done, count - done);
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    std::vector<unsigned char> m_packet;
    int m_master = -1;
    int m_slave = -1;
    std::thread m_farEnd;
};
