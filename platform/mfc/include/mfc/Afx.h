#pragma once
// The MFC subset the system stands on: the worker thread class and AfxBeginThread, on top of
// the platform's Win32 layer.

#include "win32/Win32.h"

#if defined(_WIN32)
#if defined(PLATFORM_MFC_BUILD)
#define MFC_API __declspec(dllexport)
#else
#define MFC_API __declspec(dllimport)
#endif
#else
#define MFC_API __attribute__((visibility("default")))
#endif

typedef UINT (*AFX_THREADPROC)(LPVOID parameter);

// A thread and the object that runs it. The controlling function calls the thread procedure
// when one was given; otherwise InitInstance and, when that returns TRUE, Run (else
// ExitInstance). The thread's exit code is their result; then, when m_bAutoDelete is set, the
// object deletes itself on the ending thread (which closes m_hThread: keep a duplicate to wait
// on the thread's end).
class MFC_API CWinThread {
public:
    CWinThread();
    CWinThread(AFX_THREADPROC threadProc, LPVOID parameter);
    virtual ~CWinThread();

    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    // Creates the thread (suspended when flags has CREATE_SUSPENDED); FALSE when it cannot be
    // created, with the reason in GetLastError.
    BOOL CreateThread(DWORD flags = 0, UINT stackSize = 0,
                      LPSECURITY_ATTRIBUTES security = nullptr);
    DWORD ResumeThread();
    BOOL SetThreadPriority(int priority);
    int GetThreadPriority();
    operator HANDLE() const { return m_hThread; }

    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();
    // Called at the thread's end: deletes the object when m_bAutoDelete is set.
    virtual void Delete();

    HANDLE m_hThread;
    DWORD m_nThreadID;
    BOOL m_bAutoDelete;

protected:
    AFX_THREADPROC m_pfnThreadProc;
    LPVOID m_pThreadParams;

private:
    static DWORD WINAPI ControllingFunction(LPVOID self);
};

// Creates a CWinThread running threadProc(parameter), sets its priority and resumes it unless
// flags has CREATE_SUSPENDED. Null when the thread cannot be created.
MFC_API CWinThread* AfxBeginThread(AFX_THREADPROC threadProc, LPVOID parameter,
                                   int priority = THREAD_PRIORITY_NORMAL, UINT stackSize = 0,
                                   DWORD flags = 0, LPSECURITY_ATTRIBUTES security = nullptr);
