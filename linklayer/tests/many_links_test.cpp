// Several links in one process, each on a line of its own: a link's retry budgets, driver
// instances and driver lock are its own, whatever the other links do.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestController.h"
#include "driver/Driver_AL.h"
#include "linkdriver/LinkDevice.h"
#include "linkdriver/TestDevice.h"
#include "linklayer/LinkStatistics.h"
#include "linklayer/PacketFormat.h"
#include "win32/DeviceBackend.h"

namespace {

using namespace std::chrono_literals;

// The far end of one line: it acknowledges every packet the link sends, or, dead, none. It
// counts the tries of each data packet by the packet's first data byte.
class FarEnd {
public:
    // The flag is set before the backend is registered, so no file can be open yet and the write
    // needs no lock.
    FarEnd(std::wstring path, bool dead) : m_path(std::move(path)), m_state(std::make_shared<State>()) {
        m_state->dead = dead;
        win32::RegisterDeviceBackend(m_path, std::make_shared<Backend>(m_state));
    }
    // Unregistering comes first, so no new file is opened on this path through the registry. Files
    // still open hold the State by shared pointer and outlive this object; the wake-up ends a
    // receive that is waiting.
    ~FarEnd() {
        win32::UnregisterDeviceBackend(m_path);
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->shutDown = true;
        m_state->changed.notify_all();
    }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    const std::wstring& Path() const { return m_path; }
    std::map<BYTE, unsigned> Tries() const {
        std::lock_guard<std::mutex> guard(m_state->lock);
        return m_state->tries;
    }
    unsigned DataPackets() const {
        std::lock_guard<std::mutex> guard(m_state->lock);
        return m_state->dataPackets;
    }
    unsigned MostTries() const {
        std::lock_guard<std::mutex> guard(m_state->lock);
        unsigned most = 0;
        for (const auto& entry : m_state->tries) most = std::max(most, entry.second);
        return most;
    }

private:
    // Shared by the far end, its backend and each file opened on the line. An ACK queued by a send
    // on one file can therefore be received on another. The lock guards every member once the
    // backend is registered.
    struct State {
        mutable std::mutex lock;
        std::condition_variable changed;
        bool dead = false;
        bool shutDown = false;
        std::deque<BYTE> acks;
        std::map<BYTE, unsigned> tries;
        unsigned dataPackets = 0;
    };

    class File final : public win32::IDeviceFile {
    public:
        explicit File(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                        DWORD* returned) override {
            *returned = 0;
            if (code == IOCTL_LINK_SEND_PACKET) return Send(in, inSize);
            if (code == IOCTL_LINK_RECEIVE_PACKET) return Receive(out, outSize, returned);
            return ERROR_SUCCESS;
        }

    private:
        DWORD Send(const void* in, DWORD inSize) {
            if (inSize < sizeof(DRIVER_PACKET)) return ERROR_INVALID_PARAMETER;
            DRIVER_PACKET packet;
            std::memcpy(&packet, in, sizeof(packet));
            const BYTE* bytes = packet.ucData;
            const DWORD length = packet.ulLength;
            std::lock_guard<std::mutex> guard(m_state->lock);
            // Five bytes are the least that keep the counted byte at index 3 apart from the last
            // byte, which carries the sequence bit. Anything else is acknowledged without the bit
            // and not counted.
            const bool data = (bytes[0] == STX || bytes[0] == STX_M) && length >= 5;
            if (data) {
                // Counted before the dead check, so a line that never answers still records each
                // try.
                ++m_state->tries[bytes[3]];
                ++m_state->dataPackets;
            }
            if (!m_state->dead) {
                // The ACK repeats the sequence bit of the packet it answers: a last byte of 0xC7
                // gives 0x86, one of 0x0D gives 0x06.
                m_state->acks.push_back(BYTE(ACK | (data ? bytes[length - 1] & SEQUENCE_BIT : 0)));
                m_state->changed.notify_all();
            }
            return ERROR_SUCCESS;
        }

        DWORD Receive(void* out, DWORD outSize, DWORD* returned) {
            if (outSize < sizeof(DRIVER_PACKET)) return ERROR_INVALID_PARAMETER;
            std::unique_lock<std::mutex> guard(m_state->lock);
            // The wait releases the lock, so a send can queue its ACK meanwhile. It is bounded,
            // and the predicate covers an ACK queued before the call as well as spurious wake-ups.
            m_state->changed.wait_for(guard, linkdriver::kTestDeviceReceiveWait,
                                      [&] { return m_state->shutDown || !m_state->acks.empty(); });
            // Shutdown is looked at first: ACKs still queued are then not delivered. With no
            // shutdown and no ACK, the call ends as an ordinary time-out.
            if (m_state->shutDown) return ERROR_DEVICE_NOT_CONNECTED;
            if (m_state->acks.empty()) return ERROR_SEM_TIMEOUT;
            DRIVER_PACKET packet{};
            packet.ucData[0] = m_state->acks.front();
            packet.ulLength = 1;
            m_state->acks.pop_front();
            std::memcpy(out, &packet, sizeof(packet));
            *returned = sizeof(packet);
            return ERROR_SUCCESS;
        }

        std::shared_ptr<State> m_state;
    };

    class Backend final : public win32::IDeviceBackend {
    public:
        explicit Backend(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::unique_ptr<win32::IDeviceFile> Open(DWORD, DWORD*) override { return std::make_unique<File>(m_state); }

    private:
        std::shared_ptr<State> m_state;
    };

    std::wstring m_path;
    std::shared_ptr<State> m_state;
};

LinkStatistics StatisticsOf(const TestController& controller) {
    // Zeroed first, because a failed EXPECT does not leave the function. ASSERT cannot be used
    // here, as it needs a function that returns void.
    LinkStatistics statistics{};
    EXPECT_TRUE(GetLinkStatistics(controller.thread, &statistics, sizeof(statistics)));
    return statistics;
}

const DWORD kMessageType = 0x0C01;
const unsigned kMessagesPerDeadLink = 4;

// Links on lines that are dead or not, as `dead` says; each dead link is given four messages
// while the live ones are kept busy. Every message of a dead link fails after exactly three
// tries, the link's own.
void EachDeadLinkFailsAfterThreeTries(const std::vector<bool>& dead) {
    const size_t links = dead.size();
    // Declared before the controllers and so destroyed after them, also when an ASSERT returns
    // early: a link never outlives its line.
    std::vector<std::unique_ptr<FarEnd>> farEnds;
    std::vector<std::unique_ptr<TestController>> controllers;
    for (size_t i = 0; i < links; ++i) {
        farEnds.push_back(std::make_unique<FarEnd>(L"\\\\.\\ManyLinksLine" + std::to_wstring(i), dead[i]));
        controllers.push_back(std::make_unique<TestController>());
        ASSERT_NE(controllers[i]->Start(), nullptr);
        controllers[i]->PostInit(farEnds[i]->Path());
        if (dead[i]) {
            // The id is both the first data byte, by which the far end counts tries, and the last
            // argument, expected back in the failure's spare1. Ids 1 to 4 thus tie tries and
            // failures to one message.
            for (unsigned id = 1; id <= kMessagesPerDeadLink; ++id) {
                controllers[i]->Post(kMessageType, {BYTE(id), 0x55}, 1, id);
            }
        }
    }

    std::vector<std::vector<Received>> failures(links);
    std::vector<unsigned> posted(links, 0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        bool allFailed = true;
        bool tooManyTries = false;
        for (size_t i = 0; i < links; ++i) {
            // With 20 posted and 10 data packets seen the stock is 10, so six more are posted. The
            // difference is signed because resends can take the packet count past the posted
            // count, where an unsigned one would wrap to a huge stock.
            if (!dead[i]) {
                // Never idle: a stock of messages always waits (resends count as sent too).
                while (long(posted[i]) - long(farEnds[i]->DataPackets()) < 16) {
                    // The first byte repeats after 256 messages, so a live link's tries per byte
                    // add up over several messages. Only dead links are held to three.
                    controllers[i]->Post(kMessageType, {BYTE(posted[i]), 0x33});
                    ++posted[i];
                }
                continue;
            }
            Received record;
            while (controllers[i]->Take(record, 1)) failures[i].push_back(record);
            allFailed = allFailed && failures[i].size() >= kMessagesPerDeadLink;
            // A fourth try already decides the outcome, so the loop ends at once and the
            // comparison of tries below reports it.
            tooManyTries = tooManyTries || farEnds[i]->MostTries() > 3;
        }
        if (allFailed || tooManyTries) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the dead links' messages did not all fail";
    }

    for (size_t i = 0; i < links; ++i) {
        const LinkStatistics statistics = StatisticsOf(*controllers[i]);
        if (!dead[i]) {
            EXPECT_GT(statistics.messagesSent, 0u) << "link " << i;
            continue;
        }
        // The whole map is compared, {1:3, 2:3, 3:3, 4:3}, so a missing message or a data packet
        // with another first byte fails too.
        std::map<BYTE, unsigned> expected;
        for (unsigned id = 1; id <= kMessagesPerDeadLink; ++id) expected[BYTE(id)] = 3;
        EXPECT_EQ(farEnds[i]->Tries(), expected) << "link " << i;
        // This has to be an ASSERT, since the loop below indexes the records. That loop also
        // requires the failures to come in posting order.
        ASSERT_EQ(failures[i].size(), kMessagesPerDeadLink) << "link " << i;
        for (unsigned k = 0; k < kMessagesPerDeadLink; ++k) {
            EXPECT_EQ(failures[i][k].type, LL_MSG_COMM_FAIL);
            EXPECT_EQ(failures[i][k].spare1, k + 1);
        }
        EXPECT_EQ(statistics.sendFailures, kMessagesPerDeadLink) << "link " << i;
        // Four messages of three tries make 12 packets and, with no ACK at all, 12 time-outs. The
        // first try is no resend, which leaves 8.
        EXPECT_EQ(statistics.packetsSent, 3 * kMessagesPerDeadLink) << "link " << i;
        EXPECT_EQ(statistics.ackTimeouts, 3 * kMessagesPerDeadLink) << "link " << i;
        EXPECT_EQ(statistics.resends, 2 * kMessagesPerDeadLink) << "link " << i;
    }
    for (auto& controller : controllers) EXPECT_TRUE(controller->Stop());
}

TEST(ManyLinksTest, ADeadLineBesideBusyOnesFailsEachMessageAfterThreeTries) {
    // Link 0 gets no ACK while the other three get theirs all the time; a retry count shared
    // between links would be disturbed by them.
    EachDeadLinkFailsAfterThreeTries({true, false, false, false});
}

TEST(ManyLinksTest, EveryLineDeadFailsEachMessageAfterThreeTries) {
    // Each link must use up its own 12 tries; a budget shared by the four would run out early.
    EachDeadLinkFailsAfterThreeTries({true, true, true, true});
}

// Links started and stopped all at once: while they run each has its two driver instances, and
// when they have stopped none is left.
TEST(ManyLinksTest, LinksStartedAndStoppedAtOnceLeaveTheDriverCountRight) {
    const unsigned kLinks = 8;
    const unsigned kRounds = 20;
    // Counts are compared with this baseline, so instances that were alive before the test do not
    // matter.
    const LONG before = DriverInstancesAlive();
    for (unsigned round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<linkdriver::TestDevice>> devices;
        for (unsigned i = 0; i < kLinks; ++i) {
            devices.push_back(
                std::make_unique<linkdriver::TestDevice>(L"\\\\.\\ManyLinksStart" + std::to_wstring(i)));
        }
        std::mutex lock;
        std::condition_variable changed;
        unsigned running = 0;
        bool stop = false;
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < kLinks; ++i) {
            // The index is copied because the loop goes on changing it. The rest is captured by
            // reference, which holds because the threads are joined before these locals go out of
            // scope.
            threads.emplace_back([&, i] {
                TestController controller;
                const bool started = controller.Start() != nullptr;
                // An ASSERT would return from the lambda before the thread is counted, and the
                // main thread would wait for it without end.
                EXPECT_TRUE(started);
                if (started) {
                    controller.PostInit(devices[i]->Path());
                    // The receive thread reads: both instances are open.
                    EXPECT_TRUE(devices[i]->WaitForCalls(IOCTL_LINK_RECEIVE_PACKET, 1, 20s));
                }
                std::unique_lock<std::mutex> guard(lock);
                ++running;
                changed.notify_all();
                // One condition variable serves both the count and the stop flag, so each change
                // wakes all waiters and each rechecks its own condition.
                changed.wait(guard, [&] { return stop; });
                // Released before stopping, so that the links stop side by side and not one after
                // another.
                guard.unlock();
                if (started) {
                    EXPECT_TRUE(controller.Stop());
                }
            });
        }
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return running == kLinks; });
            // No thread can begin to stop while the flag is unset, so the count stands still: 8
            // links make 16 instances above the baseline. An ASSERT here would destroy joinable
            // threads, which terminates the process.
            EXPECT_EQ(DriverInstancesAlive(), before + LONG(2 * kLinks)) << "round " << round;
            stop = true;
            changed.notify_all();
        }
        for (std::thread& thread : threads) thread.join();
        // All threads are joined, so returning is possible here, and a leftover instance does not
        // blur the rounds that follow.
        ASSERT_EQ(DriverInstancesAlive(), before) << "round " << round;
        for (const auto& device : devices) EXPECT_EQ(device->OpenHandles(), 0u);
    }
}

}  // namespace
