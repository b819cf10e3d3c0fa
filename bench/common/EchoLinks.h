#pragma once
// Links in this process, each against a printer of its own that echoes what it gets: an
// embedded simulated printer made here, or a device path whose far end is elsewhere (a pty
// that a linksim serves). The traffic of a controller that drives many printers: each link
// has one controller thread of its own, which posts messages of 200 bytes and takes their
// echoes, at most 8 in flight.

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "printer/SimulatedPrinter.h"

namespace bench {

const WORD kEchoType = 0x3A01;
const DWORD kEchoSize = 200;
const unsigned kEchoWindow = 8;
// A wait for an echo that sees nothing for this long: the link is taken for stuck.
const DWORD kEchoBoundMs = 30000;

// Where a link's printer is.
enum class FarEnd {
    kEmbeddedPrinter,  // made here, at the path \\.\NAME
    kDevice,           // already there: the path is a device the link opens (a pty, a tty)
};

class EchoLink {
public:
    EchoLink(const std::wstring& path, FarEnd farEnd) : m_path(path) {
        if (farEnd != FarEnd::kEmbeddedPrinter) return;
        simprinter::SimulatedPrinterOptions options;
        options.path = path;
        m_printer = std::make_unique<simprinter::SimulatedPrinter>(options);
    }
    ~EchoLink() {
        Stop();
        while (QueueItem* item = m_controller.Take(0)) {
            CMessageSL::Destroy(item->m_pMessage);
            delete item;
        }
        if (m_printer != nullptr) m_printer->Stop();
    }
    EchoLink(const EchoLink&) = delete;
    EchoLink& operator=(const EchoLink&) = delete;

    // Starts the link on its printer; true once a first message has come back.
    bool Start() {
        m_thread = CreateLinkLayerThread();
        if (m_thread == nullptr) return false;
        m_thread->m_pControllerQueue = &m_controller;
        CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
        FillInitRecord(*init, 0, m_path.c_str(), nullptr);
        m_thread->m_Queue.Post(WM_LL_MESSAGE, init, 1);
        return Echo(1);
    }

    // A stop waits out the receive wait the link is in (50 ms).
    bool Stop() {
        if (m_thread != nullptr) m_thread->Finalize(nullptr);
        m_thread = nullptr;
        return true;
    }

    // Sends messages and takes their echoes, at most kEchoWindow in flight; false when an
    // echo does not come.
    bool Echo(unsigned messages) {
        unsigned posted = 0;
        unsigned echoed = 0;
        while (echoed < messages) {
            while (posted < messages && posted - echoed < kEchoWindow) {
                Post();
                ++posted;
            }
            if (!TakeEcho()) return false;
            ++echoed;
        }
        return true;
    }

private:
    void Post() {
        CMessageSL* record = CMessageSL::Create(0, 0, kEchoType);
        std::memset(record->m_data, 0x5A, kEchoSize);
        record->m_data[0] = BYTE(kEchoType & 0xFF);
        record->m_dataLength = kEchoSize;
        m_thread->m_Queue.Post(WM_LL_MESSAGE, record, 1);
    }
    bool TakeEcho() {
        for (;;) {
            QueueItem* item = m_controller.Take(kEchoBoundMs);
            if (item == nullptr) return false;
            const bool echo = item->m_pMessage != nullptr && item->m_pMessage->m_type == kEchoType;
            CMessageSL::Destroy(item->m_pMessage);
            delete item;
            if (echo) return true;
        }
    }

    std::wstring m_path;
    std::unique_ptr<simprinter::SimulatedPrinter> m_printer;  // null: the far end is elsewhere
    CPriorityQueue m_controller{QUEUE_PRIORITIES};
    LLThread_AL* m_thread = nullptr;
};

class EchoLinks {
public:
    // count links, each on an embedded printer of its own, \\.\<prefix>K.
    EchoLinks(size_t count, const std::wstring& prefix) {
        for (size_t i = 0; i < count; ++i) {
            links.push_back(std::make_unique<EchoLink>(prefix + std::to_wstring(i), FarEnd::kEmbeddedPrinter));
        }
    }
    // A link on each device path, its printer at the far end of it.
    explicit EchoLinks(const std::vector<std::wstring>& devices) {
        for (const std::wstring& path : devices) links.push_back(std::make_unique<EchoLink>(path, FarEnd::kDevice));
    }
    // Every link stopped at once: one after another, each would wait out its receive wait.
    ~EchoLinks() {
        AllAtOnce([](EchoLink& link) { return link.Stop(); });
    }
    EchoLinks(const EchoLinks&) = delete;
    EchoLinks& operator=(const EchoLinks&) = delete;
    // Every link started at once; true when all answered.
    bool Start() {
        return AllAtOnce([](EchoLink& link) { return link.Start(); });
    }
    // messages through every link at once, a controller thread each.
    bool Echo(unsigned messages) {
        return AllAtOnce([messages](EchoLink& link) { return link.Echo(messages); });
    }

    std::vector<std::unique_ptr<EchoLink>> links;

private:
    template <class Work>
    bool AllAtOnce(Work work) {
        std::vector<std::thread> threads;
        std::vector<char> ok(links.size(), 0);
        for (size_t i = 0; i < links.size(); ++i) {
            threads.emplace_back([&, i] { ok[i] = work(*links[i]) ? 1 : 0; });
        }
        for (std::thread& thread : threads) thread.join();
        for (char each : ok) {
            if (!each) return false;
        }
        return true;
    }
};

}  // namespace bench
