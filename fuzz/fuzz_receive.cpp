// The receive side over arbitrary packets: each packet is one length byte (its length, 0 to
// 255, at most the bytes left) and that many bytes, handed to the dispatch as the driver would.
// Whatever arrives, nothing is read or written out of bounds, and every delivered record is
// whole and within its 1020 bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "linklayer/LLThread_AL.h"
#include "linklayer/PacketFormat.h"
#include "receive/Receive.h"

namespace {

struct Harness {
    Harness() : owner(new LLThread_AL) {
        owner->m_pControllerQueue = &controller;
        SetEvent(owner->m_hSendAllowed);
    }
    LLThread_AL* owner;  // never started: only its members are used
    CPriorityQueue controller{QUEUE_PRIORITIES};
};

void Drain(CPriorityQueue& queue) {
    while (QueueItem* item = queue.Take(0)) {
        if (item->m_pMessage != nullptr) {
            if (item->m_pMessage->m_dataLength > MESSAGE_DATA_SIZE) std::abort();
            CMessageSL::Destroy(item->m_pMessage);
        }
        delete item;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness;  // lives for the whole run, like the send thread
    Receive receive(harness->owner, nullptr);
    receive.m_pCurMsg = CMessageSL::Create(2, 0, 0);
    receive.m_bNewMsgNeeded = 0;
    size_t at = 0;
    while (at < size) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        if (length > MAX_PACKET_SIZE) length = MAX_PACKET_SIZE;
        if (receive.m_bNewMsgNeeded) {
            receive.m_pCurMsg = CMessageSL::Create(2, 0, 0);
            receive.m_bNewMsgNeeded = 0;
        }
        // The receive buffer is the thread's own, MAX_PACKET_SIZE bytes.
        BYTE buffer[MAX_PACKET_SIZE];
        for (size_t i = 0; i < length; ++i) buffer[i] = data[at + i];
        receive.AnalyzeReceivedPacket(buffer, static_cast<DWORD>(length));
        at += length;
        Drain(harness->controller);
    }
    if (!receive.m_bNewMsgNeeded) CMessageSL::Destroy(receive.m_pCurMsg);
    Drain(harness->owner->m_Queue);
    return 0;
}
