// linkmon as a live view: text for each packet comes out while the capture is still being
// written, from a pipe and from a growing file.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "RunProgram.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "capture/CaptureFile.h"

namespace {

#if defined(_WIN32)
// linkmon in a process of its own, its standard output a pipe read by a thread of the test.
class LiveLinkmon {
public:
    // stdinPipe: standard input is a pipe this object writes; otherwise NUL.
    LiveLinkmon(const std::vector<std::string>& args, bool stdinPipe) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        if (stdinPipe) {
            EXPECT_TRUE(CreatePipe(&childIn, &m_in, &inherit, 0));
            SetHandleInformation(m_in, HANDLE_FLAG_INHERIT, 0);
        } else {
            childIn = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
        }
        EXPECT_TRUE(CreatePipe(&m_out, &childOut, &inherit, 0));
        SetHandleInformation(m_out, HANDLE_FLAG_INHERIT, 0);
        std::string commandLine = QuoteArgument(LINKMON_PATH);
        for (const std::string& a : args) commandLine += " " + QuoteArgument(a);
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process{};
        EXPECT_TRUE(CreateProcessA(LINKMON_PATH, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                   &process));
        m_process = process.hProcess;
        CloseHandle(process.hThread);
        // The child's ends are the child's: the pipe ends when linkmon's copy closes.
        CloseHandle(childIn);
        CloseHandle(childOut);
        m_reader = std::thread([this] {
            char buffer[4096];
            DWORD n = 0;
            while (ReadFile(m_out, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_seen.append(buffer, n);
                m_changed.notify_all();
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_bOutputEnded = true;
            m_changed.notify_all();
        });
    }
    ~LiveLinkmon() {
        CloseInput();
        if (m_process != nullptr) {
            TerminateProcess(m_process, 1);
            WaitForSingleObject(m_process, INFINITE);
            CloseHandle(m_process);
        }
        m_reader.join();
        CloseHandle(m_out);
    }
    void Write(const std::string& bytes) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(m_in, bytes.data(), DWORD(bytes.size()), &written, nullptr));
        ASSERT_EQ(written, DWORD(bytes.size()));
    }
    void CloseInput() {
        if (m_in != nullptr) CloseHandle(m_in);
        m_in = nullptr;
    }
    // Waits until the output holds text; false when it has not after a long wait (a hang).
    bool WaitFor(const std::string& text) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(20), [&] {
            return m_seen.find(text) != std::string::npos || m_bOutputEnded;
        }) && m_seen.find(text) != std::string::npos;
    }
    int Exit() {
        WaitForSingleObject(m_process, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(m_process, &code);
        CloseHandle(m_process);
        m_process = nullptr;
        return static_cast<int>(code);
    }
    std::string Seen() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }

private:
    HANDLE m_process = nullptr;
    HANDLE m_in = nullptr;
    HANDLE m_out = nullptr;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_seen;
    bool m_bOutputEnded = false;
};

unsigned long ProcessId() { return GetCurrentProcessId(); }
#else
class LiveLinkmon {
public:
    // stdinPipe: standard input is a pipe this object writes; otherwise /dev/null.
    LiveLinkmon(const std::vector<std::string>& args, bool stdinPipe) {
        int in[2] = {-1, -1}, out[2];
        if (stdinPipe) {
            EXPECT_EQ(pipe(in), 0);
        }
        EXPECT_EQ(pipe(out), 0);
        m_child = fork();
        if (m_child == 0) {
            dup2(stdinPipe ? in[0] : open("/dev/null", O_RDONLY), 0);
            dup2(out[1], 1);
            std::vector<std::string> argv = {LINKMON_PATH};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> cargs;
            for (std::string& a : argv) cargs.push_back(&a[0]);
            cargs.push_back(nullptr);
            for (int fd = 3; fd < 64; ++fd) close(fd);
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        if (stdinPipe) {
            close(in[0]);
            m_in = in[1];
        }
        close(out[1]);
        m_out = out[0];
    }
    ~LiveLinkmon() {
        CloseInput();
        if (m_child > 0) {
            kill(m_child, SIGTERM);
            waitpid(m_child, nullptr, 0);
        }
        close(m_out);
    }
    void Write(const std::string& bytes) { ASSERT_EQ(write(m_in, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void CloseInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    // Reads the output until it holds text; false when it has not after a long wait (a hang).
    bool WaitFor(const std::string& text) {
        while (m_seen.find(text) == std::string::npos) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return false;
            char buffer[4096];
            const ssize_t n = read(m_out, buffer, sizeof(buffer));
            if (n <= 0) return false;
            m_seen.append(buffer, size_t(n));
        }
        return true;
    }
    int Exit() {
        int status = 0;
        waitpid(m_child, &status, 0);
        m_child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Seen() const { return m_seen; }

private:
    pid_t m_child = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_seen;
};

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }
#endif

TEST(LinkmonLive, RendersAPipePacketByPacket) {
    LiveLinkmon linkmon({"--raw", "-"}, true);
    linkmon.Write("\x86");
    EXPECT_TRUE(linkmon.WaitFor("ACK (0x86)\n\n")) << linkmon.Seen();
    linkmon.Write(std::string("\xF0\x03\x71", 3));  // half a packet: nothing yet
    linkmon.Write(std::string("\x28\x01\x0D", 3));
    // Byte 0x28 shows twice: as the low half of the type 0x7128 and as the first data byte.
    EXPECT_TRUE(linkmon.WaitFor("cmdType 0x7128\n28  1 \n\n")) << linkmon.Seen();
    linkmon.CloseInput();
    EXPECT_EQ(linkmon.Exit(), 0);
}

TEST(LinkmonLive, FollowsAPcapngCaptureBeingWritten) {
    const std::string path = ::testing::TempDir() + "linkmon_live_" + std::to_string(ProcessId()) + ".pcapng";
    std::unique_ptr<linkcapture::CaptureWriter> writer = linkcapture::CaptureWriter::Open(path, linkcapture::Format::Pcapng);
    ASSERT_TRUE(writer);
    LiveLinkmon linkmon({"--follow", path}, false);
    const std::uint8_t ack[] = {0x06};
    writer->Packet(linkcapture::Direction::ToPc, 1000000000, ack, 1);
    EXPECT_TRUE(linkmon.WaitFor("  0.000000 printer\xE2\x86\x92PC  ACK (0x6)\n")) << linkmon.Seen();
    const std::uint8_t syn[] = {0x16, 0, 0};
    writer->Packet(linkcapture::Direction::ToPrinter, 1250000000, syn, 3, "after a pause");
    EXPECT_TRUE(linkmon.WaitFor("  0.250000 PC\xE2\x86\x92printer  # after a pause\n")) << linkmon.Seen();
    writer.reset();
    std::remove(path.c_str());
}

}  // namespace
