#pragma once
// A small controller for end-to-end tests: it starts the link layer through its exported entry
// point, posts records into the send thread's queue and takes what comes back on its own.

#include <cstdint>
#include <string>
#include <vector>

#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/LinkOptions.h"
#include "linklayer/PriorityQueue.h"

// A record the controller has taken from its queue (copied; the record itself went back).
struct Received {
    DWORD type = 0;
    LONG priority = 0;
    std::vector<BYTE> data;
    DWORD word0 = 0;  // data word 0, whatever the length says
    DWORD spare1 = 0;
};

class TestController {
public:
    TestController();
    ~TestController();

    // CreateLinkLayerThread, then the controller's queue into m_pControllerQueue.
    LLThread_AL* Start();
    // The same with CreateLinkLayerThreadEx(options).
    LLThread_AL* Start(const LinkOptions* options);
    // Finalize (record null); returns its result. The thread object is gone afterwards.
    BOOL Stop();

    // id goes into the record's m_spare1, which a send failure's record gives back.
    void Post(DWORD type, const std::vector<BYTE>& data, LONG priority = 1, DWORD id = 0);
    void PostWord(DWORD type, DWORD word0, LONG priority = 1);
    void PostInit(const std::wstring& path, IEnableVHHandler* handler = nullptr, LONG value = 0,
                  LONG priority = 1);

    // The next record for the controller, or false after `milliseconds`.
    bool Take(Received& out, DWORD milliseconds = 20000);
    // Takes records until one of `type` arrives; the others are kept in `skipped`.
    bool TakeType(DWORD type, Received& out, DWORD milliseconds = 20000);
    // Nothing arrives within milliseconds.
    bool QuietFor(DWORD milliseconds);

    // Records taken from the pool and not given back since the controller was built.
    LONG RecordsOutstanding() const;

    LLThread_AL* thread = nullptr;
    CPriorityQueue queue{QUEUE_PRIORITIES};
    std::vector<Received> skipped;

private:
    DWORD m_takenAtStart;
    DWORD m_returnedAtStart;
};
