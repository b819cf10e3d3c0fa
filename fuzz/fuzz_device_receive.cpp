// The receive path whole, from the device's answers on: a device registered in process answers
// each receive call as the input says (a packet with any ulLength and byte count, a time-out, a
// device error, an answer that breaks the device contract), the receive thread's own loop reads
// it through its Driver_AL and dispatches it, and the input may also act as the send thread does
// meanwhile (its multi-packet flag, a reset of the receive side). The loop runs on the fuzzer's
// thread and ends when the input does. Whatever the device says, nothing is read or written out
// of bounds, every record the controller gets holds at most 1020 data bytes, and the pool
// balances: records taken less records returned is what the controller's and the send thread's
// queues hold at the end.
//
// Input: byte 0 sets the run up: bits 0, 4, 5 and 6 all set: tracing on, with packet dumps
// (a run many times slower); bit 7: an abandon time of 0, so a message of several packets is
// given up after every pass; bits 1-3: the reply-hint handler (0 none, 1 answered in the
// driver, 3 no reply, 4 a throw, else a reply). Then one answer after another, each picked by
// the high three bits of its first byte:
//   0-3  a packet: n = next byte + (first byte & 3) bytes follow; ulLength n, 268 bytes returned
//   4    no packet: ERROR_SEM_TIMEOUT
//   5    a device error: the low five bits pick the code (31: a 32-bit code follows)
//   6    an answer off the contract: ulLength and the byte count as two 16-bit values, then a
//        byte count and that many bytes of ucData
//   7    the send thread acts first, then the next answer; by the low five bits: 0-3 sets
//        m_ackAwaited (none, any bit, 0x00, 0x80), 4 flips m_bMultiPacketSend, 5 resets the
//        receive side from a thread of its own (a hand-over that costs: one byte value only)
// When the input runs out the device stops the loop, as the send thread's stop would.

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "driver/Driver_AL.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PacketFormat.h"
#include "receive/Receive.h"
#include "win32/DeviceBackend.h"
#include "win32/Registry.h"

namespace {

const wchar_t kDevicePath[] = L"\\\\.\\FuzzReceive0";

// Names the failed check's line, so that a crash report says which property broke.
void Check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s:%d\n", __FILE__, line);
    std::abort();
}

// The answers still to give, and the send thread object whose loop reads them.
struct Script {
    const uint8_t* data = nullptr;
    size_t left = 0;
    LLThread_AL* owner = nullptr;

    bool More() const { return left > 0; }
    uint8_t Byte() {
        if (left == 0) return 0;
        --left;
        return *data++;
    }
    // Little-endian; one read after the other, as operands of one expression have no order.
    uint32_t Word16() {
        const uint32_t low = Byte();
        return low | uint32_t(Byte()) << 8;
    }
    uint32_t Word32() {
        const uint32_t low = Word16();
        return low | Word16() << 16;
    }
};

Script g_script;

// Stands in for the send thread: runs one call at a time on a thread of its own and waits for
// its end, so that the run stays the same from one execution to the next.
class SendThread {
public:
    SendThread() : m_thread([this] { Loop(); }) {}
    void Run(std::function<void()> call) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_call = std::move(call);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_call; });
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [this] { return bool(m_call); });
            m_call();
            m_call = nullptr;
            m_changed.notify_all();
        }
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::function<void()> m_call;
    std::thread m_thread;  // last: starts once the members it uses exist
};

SendThread* g_sendThread = nullptr;  // lives for the whole run

const DWORD kDeviceErrors[] = {
    ERROR_GEN_FAILURE,      ERROR_INVALID_PARAMETER, ERROR_DEVICE_NOT_CONNECTED, ERROR_IO_DEVICE,
    ERROR_ACCESS_DENIED,    LINK_ERROR_COLLISION,    ERROR_INVALID_DATA,         ERROR_INSUFFICIENT_BUFFER,
    ERROR_INVALID_FUNCTION, ERROR_INVALID_HANDLE,
};

DWORD Timeout(DWORD* returned) {
    *returned = 0;
    return ERROR_SEM_TIMEOUT;
}

DWORD ReceiveAnswer(void* out, DWORD outSize, DWORD* returned) {
    Script& s = g_script;
    for (;;) {
        if (!s.More()) {
            // The send thread's stop: the loop sees the flag after this call.
            s.owner->m_bReceiveRun = 0;
            return Timeout(returned);
        }
        const uint8_t first = s.Byte();
        const unsigned kind = first >> 5;
        if (kind == 7) {
            const unsigned act = first & 31;
            if (act < 4) {
                const int awaited[] = {ACK_NOT_AWAITED, ACK_AWAITED_ANY_BIT, 0x00, SEQUENCE_BIT};
                s.owner->m_ackAwaited = awaited[act];
            } else if (act == 4) {
                s.owner->m_bMultiPacketSend = s.owner->m_bMultiPacketSend ? 0 : 1;
            } else if (act == 5 && s.owner->m_pReceive != nullptr) {
                // As the send thread does it: the receive thread applies it before its next packet.
                Receive* receive = s.owner->m_pReceive;
                g_sendThread->Run([receive] { receive->ResetReceiveState(); });
            }
            continue;
        }
        if (kind == 4) return Timeout(returned);
        if (kind == 5) {
            const unsigned pick = first & 31;
            const DWORD error = pick == 31 ? s.Word32()
                                : pick < sizeof(kDeviceErrors) / sizeof(kDeviceErrors[0]) ? kDeviceErrors[pick]
                                                                                          : ERROR_GEN_FAILURE;
            *returned = 0;
            return error;
        }
        Check(outSize == sizeof(DRIVER_PACKET));
        DRIVER_PACKET answer;
        std::memset(&answer, 0, sizeof(answer));
        DWORD count = sizeof(DRIVER_PACKET);
        size_t n = 0;
        if (kind == 6) {
            answer.ulLength = s.Word16();
            count = s.Word16() % (sizeof(DRIVER_PACKET) + 8);  // a count past the buffer, too
            n = s.Byte() + (first & 7);
        } else {
            n = s.Byte() + (first & 3);
            answer.ulLength = DWORD(n);
        }
        if (n > DRIVER_PACKET_DATA_SIZE) n = DRIVER_PACKET_DATA_SIZE;
        for (size_t i = 0; i < n; ++i) answer.ucData[i] = s.Byte();
        std::memcpy(out, &answer, sizeof(answer));
        *returned = count;
        return ERROR_SUCCESS;
    }
}

class FuzzDeviceFile final : public win32::IDeviceFile {
public:
    DWORD IoControl(DWORD code, const void* /*in*/, DWORD /*inSize*/, void* out, DWORD outSize, DWORD* returned) override {
        *returned = 0;
        if (code == IOCTL_LINK_RECEIVE_PACKET) return ReceiveAnswer(out, outSize, returned);
        return ERROR_SUCCESS;  // the acknowledgement reset of the send thread's instance
    }
};

class FuzzDevice final : public win32::IDeviceBackend {
public:
    std::unique_ptr<win32::IDeviceFile> Open(DWORD, DWORD*) override { return std::make_unique<FuzzDeviceFile>(); }
};

// Handler modes: none, answered in the driver, a reply, no reply, a throw.
class FuzzHandler final : public IEnableVHHandler {
public:
    unsigned mode = 0;
    CMessageSL* CreatePrintMsg(CMessageSL* received) override {
        if (mode == 3) return nullptr;
        if (mode == 4) throw std::bad_alloc();
        CMessageSL* reply = CMessageSL::Create(2, 0, 0x7129);
        reply->m_data[0] = received->m_data[0];
        reply->m_dataLength = 1;
        return reply;
    }
    bool AnsweredVHInDriver() override { return mode == 1; }
};

struct Link {
    LLThread_AL* owner = nullptr;  // never started: the fuzzer's thread runs its receive loop
    CPriorityQueue controller{QUEUE_PRIORITIES};
    FuzzHandler handler;
    DWORD abandonMs = 0;  // as the settings give it
};

// One with tracing off, one with every trace line (packet dumps too) formatted and written.
Link* g_links[2];

void WriteFile(const std::string& path, const char* text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr);
    std::fputs(text, file);
    Check(std::fclose(file) == 0);
}

Link* MakeLink() {
    Link* link = new Link;
    link->owner = new LLThread_AL;
    link->owner->m_pControllerQueue = &link->controller;
    link->owner->m_DevicePath = kDevicePath;
    link->abandonMs = link->owner->m_dwReceiveAbandonMs;
    // The back-off after a device error waits on this: cut short at once.
    SetEvent(link->owner->m_hReceiveStop);
    // The send thread's own instance, which the receive side's reset calls.
    link->owner->m_Driver = CreateDriverInstance(kDevicePath, link->owner->m_pTrace, link->owner->m_pDriverPair);
    Check(link->owner->m_Driver != nullptr);
    return link;
}

// Takes every item off a queue; returns the records they carried, given back.
uint32_t DrainRecords(CPriorityQueue& queue, DWORD id) {
    uint32_t records = 0;
    while (QueueItem* item = queue.Take(0)) {
        Check(item->m_id == id && item->m_pMessage != nullptr);
        Check(item->m_pMessage->m_dataLength <= MESSAGE_DATA_SIZE);
        CMessageSL::Destroy(item->m_pMessage);
        delete item;
        ++records;
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    win32::RegisterDeviceBackend(kDevicePath, std::make_shared<FuzzDevice>());
    g_sendThread = new SendThread;
    char directory[] = "/tmp/fuzz_device_receive.XXXXXX";
    Check(mkdtemp(directory) != nullptr);
    const std::string settings = std::string(directory) + "/settings.reg";
    WriteFile(settings,
              "REGEDIT4\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES]\n\"UseTraceFile\"=\"1\"\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE]\n\"UseTraceFile\"=\"1\"\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler]\n\"DebugLevel\"=dword:00000003\n");
    // Every line is formatted as in a traced run, and goes nowhere.
    Check(symlink("/dev/null", (std::string(directory) + "/LLBIN_TRACE.trace").c_str()) == 0);
    setenv("LL_TRACE_DIR", directory, 1);
    setenv(win32::kSettingsFileVariable, (std::string(directory) + "/none.reg").c_str(), 1);
    g_links[0] = MakeLink();
    setenv(win32::kSettingsFileVariable, settings.c_str(), 1);
    g_links[1] = MakeLink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Link& link = *g_links[(data[0] & 0x71) == 0x71 ? 1 : 0];
    LLThread_AL* owner = link.owner;
    link.handler.mode = (data[0] >> 1) & 7;
    owner->m_EnableVH_Hndlr = link.handler.mode == 0 ? nullptr : &link.handler;
    owner->m_bMultiPacketSend = 0;
    owner->m_ackAwaited = ACK_NOT_AWAITED;
    owner->m_dwReceiveAbandonMs = (data[0] & 0x80) ? 0 : link.abandonMs;
    owner->m_bReceiveRun = 1;
    ResetEvent(owner->m_hSendAllowed);
    g_script = Script{data + 1, size - 1, owner};

    const CAutoConstruct_t<CMessageSL>& pool = CMessageSL::GetPool();
    const uint32_t taken = uint32_t(pool.TakenCount());
    const uint32_t returned = uint32_t(pool.ReturnedCount());

    Check(ReceivingThreadProc(owner) == 1);
    Check(owner->m_pReceive == nullptr);

    // The loop gave back the record it had in hand; what is left out is in the two queues.
    const uint32_t outstanding = (uint32_t(pool.TakenCount()) - taken) - (uint32_t(pool.ReturnedCount()) - returned);
    uint32_t held = 0;
    held += DrainRecords(link.controller, WM_CONTROLLER_MESSAGE);
    held += DrainRecords(owner->m_Queue, WM_LL_MESSAGE);
    Check(held == outstanding);
    return 0;
}
