#pragma once
// A pseudo-terminal pair for tests of the serial driver: the driver opens the slave's path, the
// test (or a printer on a byte stream) holds the master. The test keeps a slave descriptor of
// its own open, so that the master never reads the end of the stream between the driver's
// opens.

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace device_tests {

class PtyPair {
public:
    PtyPair() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
        const char* name = ptsname(m_master);
        if (name == nullptr) return;
        m_slavePath = name;
        m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (m_slave >= 0 && tcgetattr(m_slave, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(m_slave, TCSANOW, &mode);
        }
    }
    ~PtyPair() {
        CloseMaster();
        if (m_slave >= 0) close(m_slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool valid() const { return m_master >= 0 && m_slave >= 0; }
    int Master() const { return m_master; }
    int Slave() const { return m_slave; }
    // Hands the master to a new owner (who closes it).
    int ReleaseMaster() {
        const int fd = m_master;
        m_master = -1;
        return fd;
    }
    void CloseMaster() {
        if (m_master >= 0) close(m_master);
        m_master = -1;
    }
    void CloseSlave() {
        if (m_slave >= 0) close(m_slave);
        m_slave = -1;
    }
    const std::string& SlavePath() const { return m_slavePath; }
    std::wstring SlaveDevicePath() const { return std::wstring(m_slavePath.begin(), m_slavePath.end()); }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

}  // namespace device_tests
