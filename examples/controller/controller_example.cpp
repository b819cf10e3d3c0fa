// A minimal controller: starts the link layer on a device, sends one message, prints every
// record that comes back until the printer's answer (or a failure) arrives, and stops.
//
//   controller_example [DEVICE]
//
// Without DEVICE the link runs on the simulated printer, embedded in this process, which
// echoes every message. Exit status: 0 the answer came, 1 a failure record or nothing came.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "printer/SimulatedPrinter.h"

namespace {

const DWORD kHelloType = 0x3101;

// Called on the link's receive thread when the printer sends the reply hint (type 0x7128):
// the record returned is sent to the printer at once.
class ReplyHintHandler : public IEnableVHHandler {
public:
    CMessageSL* CreatePrintMsg(CMessageSL* /*received*/) override {
        CMessageSL* reply = CMessageSL::Create(0, 0, 0x7129);
        reply->m_data[0] = 0x29;  // a message's data starts with its type's low byte
        reply->m_dataLength = 1;
        return reply;
    }
    bool AnsweredVHInDriver() override { return false; }
};

void Print(const CMessageSL& record) {
    std::printf("record type 0x%X length %u:", unsigned(record.m_type), unsigned(record.m_dataLength));
    for (DWORD i = 0; i < record.m_dataLength; ++i) std::printf(" %02X", record.m_data[i]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<simprinter::SimulatedPrinter> printer;
    std::wstring device;
    if (argc > 1) {
        for (const char* c = argv[1]; *c != 0; ++c) device += wchar_t(static_cast<unsigned char>(*c));
    } else {
        printer = std::make_unique<simprinter::SimulatedPrinter>();
        device = printer->Path();
    }

    // 1. Create the link and hand it the queue it reports to.
    CPriorityQueue inbox(QUEUE_PRIORITIES);
    LLThread_AL* link = CreateLinkLayerThread();
    if (link == nullptr) {
        std::fprintf(stderr, "controller_example: the link layer did not start\n");
        return 1;
    }
    link->m_pControllerQueue = &inbox;

    // 2. The init message: the device path and the reply-hint handler.
    ReplyHintHandler handler;
    CMessageSL* init = CMessageSL::Create(0, 0, LL_MSG_INIT);
    FillInitRecord(*init, 0, device.c_str(), &handler);
    link->m_Queue.Post(WM_LL_MESSAGE, init, 1);

    // 3. One message for the printer; the record belongs to the link once posted.
    CMessageSL* hello = CMessageSL::Create(0, 0, kHelloType);
    const BYTE data[] = {BYTE(kHelloType & 0xFF), 'h', 'e', 'l', 'l', 'o'};
    std::memcpy(hello->m_data, data, sizeof(data));
    hello->m_dataLength = sizeof(data);
    link->m_Queue.Post(WM_LL_MESSAGE, hello, 1);

    // 4. Take what comes back: records posted to us are ours to give back.
    int status = 1;
    bool failed = false;
    while (QueueItem* item = inbox.Take(5000)) {
        CMessageSL* record = item->m_pMessage;
        delete item;
        Print(*record);
        const DWORD type = record->m_type;
        CMessageSL::Destroy(record);
        if (type == kHelloType) {
            status = 0;
            break;
        }
        if (type == LL_MSG_COMM_FAIL || type == LL_MSG_DEVICE_ERROR) {
            std::fprintf(stderr, "controller_example: the link failed (record type %u)\n", unsigned(type));
            failed = true;
            break;
        }
    }
    if (status != 0 && !failed) std::fprintf(stderr, "controller_example: no answer within 5 s\n");

    // 5. Stop: Finalize waits for the link's threads; the object is gone afterwards.
    link->Finalize(nullptr);
    while (QueueItem* item = inbox.Take(0)) {
        if (item->m_pMessage != nullptr) CMessageSL::Destroy(item->m_pMessage);
        delete item;
    }
    if (printer) printer->Stop();
    return status;
}
