// Round trips through the C++ interface, for scripts/roundtrip_cost.py: a link on a simulated
// printer of its own; each line "N" on stdin sends N messages one after the other, each after the
// echo of the one before, and answers with the nanoseconds they took.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "printer/SimulatedPrinter.h"

namespace {
const DWORD kHelloType = 0x3101;

// The next message from the printer; false when none came within 5 s.
bool TakeEcho(CPriorityQueue& inbox) {
    while (QueueItem* item = inbox.Take(5000)) {
        CMessageSL* record = item->m_pMessage;
        delete item;
        const bool echo = record->m_type == kHelloType && record->m_dataLength > 0;
        CMessageSL::Destroy(record);
        if (echo) return true;
    }
    return false;
}
}  // namespace

int main() {
    simprinter::SimulatedPrinter printer;
    CPriorityQueue inbox(QUEUE_PRIORITIES);
    LLThread_AL* link = CreateLinkLayerThread();
    if (link == nullptr) return 1;
    link->m_pControllerQueue = &inbox;
    CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
    FillInitRecord(*init, 0, printer.Path().c_str(), nullptr);
    link->m_Queue.Post(WM_LL_MESSAGE, init, 1);
    const BYTE data[] = {BYTE(kHelloType & 0xFF), 'h', 'e', 'l', 'l', 'o'};
    int status = 0;
    std::string line;
    while (status == 0 && std::getline(std::cin, line)) {
        const long rounds = std::stol(line);
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < rounds; ++i) {
            CMessageSL* hello = CMessageSL::Create(0, 0, kHelloType);
            std::memcpy(hello->m_data, data, sizeof(data));
            hello->m_dataLength = sizeof(data);
            link->m_Queue.Post(WM_LL_MESSAGE, hello, 1);
            if (!TakeEcho(inbox)) {
                status = 1;
                break;
            }
        }
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        std::printf("%lld\n", static_cast<long long>(took.count()));
        std::fflush(stdout);
    }
    link->Finalize(nullptr);
    while (QueueItem* item = inbox.Take(0)) {
        if (item->m_pMessage != nullptr) CMessageSL::Destroy(item->m_pMessage);
        delete item;
    }
    printer.Stop();
    return status;
}
