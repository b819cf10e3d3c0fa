// Thread object and CWinThread controlling function.

#include "mfc/Afx.h"
#include "win32/Win32Testing.h"

CWinThread::CWinThread() : CWinThread(nullptr, nullptr) {}

CWinThread::CWinThread(AFX_THREADPROC threadProc, LPVOID parameter)
    : m_hThread(nullptr),
      m_nThreadID(0),
      m_bAutoDelete(TRUE),
      m_pfnThreadProc(threadProc),
      m_pThreadParams(parameter) {}

CWinThread::~CWinThread() {
    if (m_hThread != nullptr) ::CloseHandle(m_hThread);
}

BOOL CWinThread::CreateThread(DWORD flags, UINT stackSize, LPSECURITY_ATTRIBUTES security) {
    if (m_hThread != nullptr) {
        // One object, one thread: a second thread would share (and auto-delete) this object.
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Always created suspended: a thread let go at once could end, and auto-delete this object,
    // before m_hThread and m_nThreadID had been written into it.
    DWORD threadId = 0;
#if defined(_WIN32)
    // kernel32's CreateThread cannot be made to fail; the platform's fault injection is asked here.
    if (win32_testing::TakeThreadCreationFailure()) return FALSE;
#endif
    HANDLE thread = ::CreateThread(security, stackSize, &CWinThread::ControllingFunction, this,
                                   flags | CREATE_SUSPENDED, &threadId);
    if (thread == nullptr) return FALSE;
    m_hThread = thread;
    m_nThreadID = threadId;
    if ((flags & CREATE_SUSPENDED) == 0) ::ResumeThread(thread);
    return TRUE;
}

DWORD CWinThread::ResumeThread() { return ::ResumeThread(m_hThread); }

BOOL CWinThread::SetThreadPriority(int priority) { return ::SetThreadPriority(m_hThread, priority); }

int CWinThread::GetThreadPriority() { return ::GetThreadPriority(m_hThread); }

BOOL CWinThread::InitInstance() { return FALSE; }

int CWinThread::Run() { return ExitInstance(); }

int CWinThread::ExitInstance() { return 0; }

void CWinThread::Delete() {
    if (m_bAutoDelete) delete this;
}

DWORD WINAPI CWinThread::ControllingFunction(LPVOID self) {
    CWinThread* thread = static_cast<CWinThread*>(self);
    DWORD exitCode;
    if (thread->m_pfnThreadProc != nullptr) {
        exitCode = thread->m_pfnThreadProc(thread->m_pThreadParams);
    } else if (thread->InitInstance()) {
        exitCode = static_cast<DWORD>(thread->Run());
    } else {
        exitCode = static_cast<DWORD>(thread->ExitInstance());
    }
    // May delete the object: nothing of it is touched afterwards.
    thread->Delete();
    return exitCode;
}

CWinThread* AfxBeginThread(AFX_THREADPROC threadProc, LPVOID parameter, int priority,
                           UINT stackSize, DWORD flags, LPSECURITY_ATTRIBUTES security) {
    CWinThread* thread = new CWinThread(threadProc, parameter);
    if (!thread->CreateThread(flags | CREATE_SUSPENDED, stackSize, security)) {
        const DWORD error = ::GetLastError();
        delete thread;
        ::SetLastError(error);
        return nullptr;
    }
    thread->SetThreadPriority(priority);
    if ((flags & CREATE_SUSPENDED) == 0) thread->ResumeThread();
    return thread;
}
