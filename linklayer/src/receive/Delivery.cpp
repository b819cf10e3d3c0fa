// Complete messages to the controller, and the reply hint's print message to the send thread.

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "receive/Receive.h"
#include "thread/LinkCounters.h"
#include "trace/TraceChannel.h"

void Receive::SendToController(CMessageSL* record, BOOL raisePriority) {
    if (raisePriority) record->m_priority = 2;
    if (m_pControllerQueue == nullptr) {
        // The host gave no queue before the link started: the record goes back, not nowhere.
        m_pTrace->Trace(L"RT: SendToController: no controller queue, message 0x%x dropped", record->m_type & 0xFFFF);
        CMessageSL::Destroy(record);
        return;
    }
    // Queue priority 1 whatever m_priority says: the raised value is for the controller to read.
    m_pControllerQueue->Post(WM_CONTROLLER_MESSAGE, record, 1);
    m_pLLThread->m_pCounters->Add(LinkCounter::MessagesDelivered);
    if (m_pTrace->GetLevel() > 0) m_pTrace->Trace(L"RT: SendToController");
}

void Receive::ReplyHintMessage() {
    if (m_EnableVH_Hndlr == nullptr) {
        // No handler came with the init message: nothing to build, the message is still delivered.
        m_pTrace->Trace(L"Receive::ReplyHintMessage: no reply-hint handler, nothing queued");
        return;
    }
    if (m_EnableVH_Hndlr->AnsweredVHInDriver()) {
        if (m_pTrace->GetLevel() > 0) m_pTrace->Trace(L"RT:\t[ReplyHintMessage] - working with AnsweredVHInDriver");
        return;
    }
    CMessageSL* reply = nullptr;
    try {
        reply = m_EnableVH_Hndlr->CreatePrintMsg(m_pCurMsg);
    } catch (...) {
        m_pTrace->Trace(
            L"Receive::ReplyHintMessage: Caught unknown exception from m_EnableVH_Hndlr->CreatePrintMsg, Error! "
            L"Temporally not throwing!");
        return;
    }
    if (reply == nullptr) {
        m_pTrace->Trace(L"Receive::ReplyHintMessage: CreatePrintMsg gave no record, nothing queued");
        return;
    }
    reply->m_priority = 2;
    m_pLLThread->m_Queue.Post(WM_LL_MESSAGE, reply, reply->m_priority);
}
