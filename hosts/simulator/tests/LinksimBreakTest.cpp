// linksim's line breaks at a chosen byte, through its control socket: the printer got exactly
// the bytes before the break, the old pty is gone, the --link name points at a new one, and
// the printer behind it starts a fresh session.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

typedef std::vector<std::uint8_t> Bytes;

// A data packet as the PC frames it: long form, the message type's high byte, then the data
// (which starts with the type's low byte); the checksum is the 7-bit sum of the bytes before
// it, with the sequence bit on top.
Bytes Packet(bool more, std::uint8_t typeHigh, const Bytes& data, bool sequenceBit) {
    Bytes packet;
    packet.reserve(data.size() + 4);
    packet.push_back(more ? 0xE0 : 0xF0);
    packet.push_back(0);
    packet.push_back(typeHigh);
    for (std::uint8_t b : data) packet.push_back(b);
    packet[1] = static_cast<std::uint8_t>(packet.size() - 2);
    unsigned sum = 0;
    for (std::uint8_t b : packet) sum += b;
    packet.push_back(static_cast<std::uint8_t>((sum & 0x7F) | (sequenceBit ? 0x80 : 0)));
    return packet;
}

// A line read within the time, or "" at the time-out.
std::string ReadLine(int fd, std::string& buffer, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return std::string();
        char chunk[512];
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) return std::string();
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

// The next line that starts with prefix (events of other kinds pass by).
std::string LineStarting(int fd, std::string& buffer, const std::string& prefix) {
    for (;;) {
        const std::string line = ReadLine(fd, buffer);
        if (line.empty() || line.rfind(prefix, 0) == 0) return line;
    }
}

int OpenPc(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios mode{};
    tcgetattr(fd, &mode);
    cfmakeraw(&mode);
    tcsetattr(fd, TCSANOW, &mode);
    return fd;
}

void Write(int fd, const Bytes& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

// The next byte from the printer (an ACK), or -1 at the time-out.
int ReadByte(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    std::uint8_t byte = 0;
    if (poll(&waiting, 1, 10000) <= 0 || read(fd, &byte, 1) != 1) return -1;
    return byte;
}

class LinksimBreak : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/linksim-break-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_link = m_dir + "/printer";
        const std::string control = m_dir + "/control";
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {LINKSIM_PATH, "--pty", "--link", m_link, "--control", control};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&m_pid, LINKSIM_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        m_out = out[0];
        // The first line comes once the control socket listens and the pty is up.
        m_slave = ReadLine(m_out, m_outBuffer);
        ASSERT_FALSE(m_slave.empty());
        m_control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, control.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(connect(m_control, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // A round trip: the server has taken the connection.
        ASSERT_EQ(Command("pending"), "pending 0");
    }
    void TearDown() override {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            struct stat gone {};
            EXPECT_NE(lstat(m_link.c_str(), &gone), 0) << "the --link name outlives linksim";
        }
        for (int fd : {m_out, m_control}) {
            if (fd >= 0) close(fd);
        }
        std::string remove = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(remove.c_str()), 0);
    }
    std::string Command(const std::string& line, const std::string& answer = std::string()) {
        const std::string text = line + "\n";
        if (write(m_control, text.data(), text.size()) != ssize_t(text.size())) return "write failed";
        std::string prefix = answer;
        if (prefix.empty()) prefix = line.substr(0, line.find(' '));
        return LineStarting(m_control, m_controlBuffer, prefix);
    }

    std::string m_dir;
    std::string m_link;
    std::string m_slave;
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_outBuffer;
    int m_control = -1;
    std::string m_controlBuffer;
};

TEST_F(LinksimBreak, TheLineBreaksAtTheByteAndThePrinterStartsAFreshSessionOnANewPty) {
    int pc = OpenPc(m_link);
    ASSERT_GE(pc, 0);
    // One whole message, acknowledged.
    const Bytes first = Packet(false, 0x31, {0x01}, false);
    Write(pc, first);
    EXPECT_EQ(ReadByte(pc), 0x06);
    EXPECT_EQ(LineStarting(m_control, m_controlBuffer, "taken"), "taken 3101 01");

    // A message of two packets that breaks 10 bytes into its second.
    const Bytes head = Packet(true, 0x41, Bytes(200, 0x00), true);
    const Bytes tail = Packet(false, 0x41, Bytes(200, 0xBB), false);
    const size_t cut = head.size() + 10;
    EXPECT_EQ(Command("break after " + std::to_string(cut)), "break after " + std::to_string(cut));
    Write(pc, head);
    EXPECT_EQ(ReadByte(pc), 0x86);
    Write(pc, tail);
    const std::string broken = LineStarting(m_control, m_controlBuffer, "broken");
    std::string newSlave = ReadLine(m_out, m_outBuffer);
    // The printer got the first message and the second up to the byte asked for.
    EXPECT_EQ(broken, "broken " + std::to_string(first.size() + cut) + " " + newSlave);
    EXPECT_NE(newSlave, m_slave);

    // The old pty is gone for the PC, as when its printer was pulled.
    pollfd old{pc, POLLIN, 0};
    ASSERT_EQ(poll(&old, 1, 10000), 1);
    EXPECT_NE(old.revents & POLLHUP, 0);
    close(pc);
    char target[256] = {};
    ASSERT_GT(readlink(m_link.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), newSlave);

    // The new session: numbering anew (the sequence bit of the old session's last packet is
    // no repeat), nothing of the cut message kept.
    pc = OpenPc(m_link);
    ASSERT_GE(pc, 0);
    const Bytes second = Packet(false, 0x31, {0x02, 0x03}, true);
    Write(pc, second);
    EXPECT_EQ(ReadByte(pc), 0x86);
    EXPECT_EQ(LineStarting(m_control, m_controlBuffer, "taken"), "taken 3102 0203");
    EXPECT_EQ(Command("pending"), "pending 0");

    // A break now, and one asked for and dropped.
    EXPECT_EQ(Command("break after 3"), "break after 3");
    EXPECT_EQ(Command("break off"), "break off");
    const Bytes third = Packet(false, 0x31, {0x03, 0x04}, false);
    Write(pc, third);
    EXPECT_EQ(ReadByte(pc), 0x06);
    EXPECT_EQ(LineStarting(m_control, m_controlBuffer, "taken"), "taken 3103 0304");
    const std::string now = Command("break now", "broken");
    EXPECT_EQ(now, "broken " + std::to_string(second.size() + third.size()) + " " + ReadLine(m_out, m_outBuffer));
    close(pc);
}

// The link across a break in the middle of a 1020-byte message: the message ends in a failure
// record, the new printer never takes its rest as a message, and the next message goes through
// on the line that came back.
TEST_F(LinksimBreak, TheLinkFailsTheMessageTheBreakCutAndTheNewPrinterGetsNoTailOfIt) {
    // The open's SYN, the first packet (258 bytes), and 100 bytes into the second.
    EXPECT_EQ(Command("break after 361"), "break after 361");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> args = {LINKCTL_PATH, "-q", "--device", m_link, "sendn 0x3101 1020",
                                     "expect COMM_FAIL 10000", "sendn 0x3102 10", "wait 1000"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t linkctl = -1;
    ASSERT_EQ(posix_spawn(&linkctl, LINKCTL_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string said;
    for (;;) {
        char chunk[512];
        const ssize_t got = read(out[0], chunk, sizeof(chunk));
        if (got <= 0) break;
        said.append(chunk, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(linkctl, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;

    EXPECT_EQ(LineStarting(m_control, m_controlBuffer, "broken").rfind("broken 361 ", 0), 0u);
    // What the printers took: the message after the break, and nothing of the one it cut.
    EXPECT_EQ(LineStarting(m_control, m_controlBuffer, "taken"), "taken 3102 02010203040506070809") << said;
}

TEST_F(LinksimBreak, BadBreaksAndEndlessLinesAreAnsweredWithAnError) {
    EXPECT_EQ(Command("break soon", "error"), "error break now | break after N | break off");
    EXPECT_EQ(Command("break after many", "error"), "error break after N: N is a count of bytes, not 'many'");
    // A line without an end is cut off, not held without bound.
    const std::string endless(16 * 1024 + 4096, 'x');
    ASSERT_EQ(write(m_control, endless.data(), endless.size()), ssize_t(endless.size()));
    EXPECT_EQ(LineStarting(m_control, m_controlBuffer, "error"), "error a line longer than 16384 bytes: the connection ends");
    char byte = 0;
    pollfd end{m_control, POLLIN, 0};
    ASSERT_EQ(poll(&end, 1, 10000), 1);
    EXPECT_EQ(read(m_control, &byte, 1), 0);
}

// The --link name goes with linksim on every way out but SIGKILL: an error after it was made
// (a capture that cannot be created), SIGINT, and with --exit-with-output the end of the program
// that reads its line (however that one ended: its pipe's reading end closes).
TEST(LinksimLink, TheLinkNameGoesOnAnErrorOnSigintAndWithItsReader) {
    char pattern[] = "/tmp/linksim-link-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string link = dir + "/printer";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        int signal;  // sent once the first line is out; 0: none
        int status;
        bool closeOutput = false;  // once the first line is out
    };
    for (const Case& c : {Case{"capture cannot be created", {"--capture", dir + "/no/such/folder/c.bin"}, 0, 1},
                          Case{"SIGINT", {}, SIGINT, 0},
                          Case{"its output's reader gone", {"--exit-with-output"}, 0, 0, true}}) {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {LINKSIM_PATH, "--pty", "--link", link};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, LINKSIM_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string buffer;
        if (c.signal != 0 || c.closeOutput) {
            EXPECT_FALSE(ReadLine(out[0], buffer).empty()) << c.name;
        }
        if (c.signal != 0) kill(pid, c.signal);
        if (c.closeOutput) close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!c.closeOutput) close(out[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.name;
        struct stat gone {};
        EXPECT_NE(lstat(link.c_str(), &gone), 0) << c.name << ": the --link name outlives linksim";
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
