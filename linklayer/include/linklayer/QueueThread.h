#pragma once
// A thread with an inbound priority queue, and the controller queue it reports to.

#include "linklayer/LinkLayerExport.h"
#include "linklayer/PriorityQueue.h"
#include "mfc/Afx.h"

class LINKLAYER_API CQueueThread : public CWinThread {
public:
    CQueueThread() : m_pControllerQueue(nullptr), m_Queue(QUEUE_PRIORITIES) {}
    ~CQueueThread() override {}

    // Stops the thread; this base does nothing.
    virtual BOOL Finalize(CMessageSL* /*record*/) { return TRUE; }

    // The controller's inbound queue: written by the host once, right after the thread object
    // is handed out, before its first post. Not owned.
    CPriorityQueue* m_pControllerQueue;
    // The thread's own inbound queue. Owned.
    CPriorityQueue m_Queue;
};
