// The send thread's loop and its posts to the controller.

#include "linklayer/LLThread_AL.h"
#include "trace/TraceChannel.h"

int LLThread_AL::Run() {
    for (;;) {
        QueueItem* item = m_Queue.Take(INFINITE);
        bool quit = false;
        switch (item->m_id) {
            case WM_QUIT:
                m_pTrace->Trace(L"LLThread_AL::Run On WM_QUIT");
                ExitInstance();
                quit = true;
                break;
            case WM_LL_MESSAGE:
                MessageHandler(item->m_pMessage, item->m_param);
                break;
            default:
                // Unknown ids are dropped; whose record it is, is not ours to know.
                break;
        }
        delete item;
        if (quit) return 0;
    }
}

BOOL LLThread_AL::SendToController(CMessageSL* record) {
    CPriorityQueue* queue = m_pControllerQueue;
    if (queue == nullptr) {
        // The host has not given its queue yet: the record goes back rather than nowhere.
        m_pTrace->Trace(L"ST: SendToController: no controller queue, record 0x%X dropped", record->m_type);
        CMessageSL::Destroy(record);
        return FALSE;
    }
    queue->Post(WM_CONTROLLER_MESSAGE, record, 1);
    m_pTrace->Trace(L"ST: SendToController");
    return TRUE;
}
