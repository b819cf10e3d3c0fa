/*
 * Plays the controller's part: it posts records to the send thread's queue and takes what the link
 * layer delivers from a queue of its own. Start must succeed before anything is posted, as the
 * Post methods go straight through the thread pointer, which Stop clears. A posted record belongs
 * to the link layer; a received one is copied out and returned to the pool by Take. The pool
 * counters saved at construction let a test see whether records are still out.
 */
#include "TestController.h"

#include <algorithm>
#include <cstring>

TestController::TestController()
    : m_takenAtStart(CMessageSL::GetPool().TakenCount()),
      m_returnedAtStart(CMessageSL::GetPool().ReturnedCount()) {}

TestController::~TestController() {
    // The thread is stopped before the queue is emptied, so that it does not add items behind the
    // loop.
    if (thread != nullptr) Stop();
    while (QueueItem* item = queue.Take(0)) {
        if (item->m_id == WM_CONTROLLER_MESSAGE) CMessageSL::Destroy(item->m_pMessage);
        delete item;
    }
}

LLThread_AL* TestController::Start() {
    thread = CreateLinkLayerThread();
    if (thread != nullptr) thread->m_pControllerQueue = &queue;
    return thread;
}

LLThread_AL* TestController::Start(const LinkOptions* options) {
    thread = CreateLinkLayerThreadEx(options);
    if (thread != nullptr) thread->m_pControllerQueue = &queue;
    return thread;
}

BOOL TestController::Stop() {
    LLThread_AL* stopping = thread;
    thread = nullptr;
    return stopping->Finalize(nullptr);
}

void TestController::Post(DWORD type, const std::vector<BYTE>& data, LONG priority, DWORD id) {
    CMessageSL* record = CMessageSL::Create(0, 0, type);
    record->m_spare1 = id;
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!data.empty()) std::memcpy(record->m_data, data.data(), std::min<size_t>(data.size(), MESSAGE_DATA_SIZE));
    record->m_dataLength = DWORD(data.size());
    record->m_priority = priority;
    thread->m_Queue.Post(WM_LL_MESSAGE, record, priority);
}

void TestController::PostWord(DWORD type, DWORD word0, LONG priority) {
    CMessageSL* record = CMessageSL::Create(0, 0, type);
    SetDataWord0(*record, word0);
    record->m_dataLength = 4;
    record->m_priority = priority;
    thread->m_Queue.Post(WM_LL_MESSAGE, record, priority);
}

void TestController::PostInit(const std::wstring& path, IEnableVHHandler* handler, LONG value, LONG priority) {
    CMessageSL* record = CMessageSL::Create(0, 0, LL_MSG_INIT);
    FillInitRecord(*record, value, path.c_str(), handler);
    thread->m_Queue.Post(WM_LL_MESSAGE, record, priority);
}

bool TestController::Take(Received& out, DWORD milliseconds) {
    QueueItem* item = queue.Take(milliseconds);
    if (item == nullptr) return false;
    CMessageSL* record = item->m_pMessage;
    out.type = record->m_type;
    out.priority = record->m_priority;
    // Limits the copy to the record's buffer, whatever length the record claims.
    const DWORD length = record->m_dataLength < MESSAGE_DATA_SIZE ? record->m_dataLength : MESSAGE_DATA_SIZE;
    out.data.assign(record->m_data, record->m_data + length);
    out.word0 = GetDataWord0(*record);
    out.spare1 = record->m_spare1;
    CMessageSL::Destroy(record);
    delete item;
    return true;
}

bool TestController::TakeType(DWORD type, Received& out, DWORD milliseconds) {
    for (;;) {
        // The timeout starts afresh for each message, so skipped ones can stretch the total wait.
        if (!Take(out, milliseconds)) return false;
        if (out.type == type) return true;
        skipped.push_back(out);
    }
}

bool TestController::QuietFor(DWORD milliseconds) {
    Received ignored;
    if (!Take(ignored, milliseconds)) return true;
    // The message that broke the silence is kept for the test to inspect.
    skipped.push_back(ignored);
    return false;
}

LONG TestController::RecordsOutstanding() const {
    const auto& pool = CMessageSL::GetPool();
    // Unsigned differences, right across the counters' wrap; negative when more came back
    // than went out since the start.
    const DWORD outstanding = (pool.TakenCount() - m_takenAtStart) - (pool.ReturnedCount() - m_returnedAtStart);
    // With 5 taken and 3 returned since the start this gives 2; with 2 and 3 the difference wraps
    // to 0xFFFFFFFF, which reads as -1.
    return static_cast<LONG>(outstanding);
}
