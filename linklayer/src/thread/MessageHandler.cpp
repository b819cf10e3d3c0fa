// Every controller message the send thread takes: link start, power and register commands,
// the power-on restart, and data for the printer. Every failure of the send path ends here.

#include <cstring>
#include <new>

#include "driver/Driver_AL.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkExceptions.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PacketFormat.h"
#include "receive/Receive.h"
#include "thread/LinkCounters.h"
#include "trace/TraceChannel.h"

void LLThread_AL::MessageHandler(CMessageSL* record, LONG /*param*/) {
    m_pTrace->Trace(L"ST: [MessageHandler] - TYPE - 0x%X Priority-%d", record->m_type, record->m_priority);
    try {
        switch (record->m_type) {
            case LL_MSG_INIT: {
                BYTE initRecord[LL_INIT_RECORD_SIZE];
                std::memcpy(initRecord, record->m_data, sizeof(initRecord));
                LLInit(initRecord);
                break;
            }
            case LL_MSG_POWER:
                PowerChange(GetDataWord0(*record));
                break;
            case LL_MSG_RX_PATTERN:
                SendRxPattern(GetDataWord0(*record));
                break;
            case LL_MSG_RX_END:
                SendRxEnd();
                break;
            case LL_MSG_DESKEW:
                SendDeskew(GetDataWord0(*record));
                break;
            default:
                // Above the record's 1020 bytes would read past m_data; 0 has nothing to send.
                // Either way the controller hears of it, and a refused power-on message
                // restarts nothing.
                if (record->m_dataLength == 0 || record->m_dataLength > MESSAGE_DATA_SIZE) {
                    m_pTrace->Trace(L"LLThread_AL::MessageHandler: Trying to send message with invalid length %d",
                                    record->m_dataLength);
                    ReportSendFailure(record, false, false);
                    break;
                }
                if (record->m_type == LL_MSG_POWER_ON) {
                    m_In_LL_PowerOn = 1;
                    m_cSequenceNo = 0;
                    if (Receive* receive = m_pReceive) receive->ResetReceiveState();
                }
                m_pTrace->Trace(L"LLThread_AL::MessageHandler: --C2D-- temporal trace - before sending to driver");
                SendToDriver(record->m_data, record->m_dataLength, record->m_type);
                m_pCounters->Add(LinkCounter::MessagesSent);
                m_pTrace->Trace(L"LLThread_AL::MessageHandler: temporal trace - before sending to driver");
                break;
        }
    } catch (const Nack_Exception& e) {
        ReportSendFailure(record, true);
        m_pTrace->Trace(L"ST: [MessageHandler] - COMMUNICATION FAIL from SendToDriver, Nack_Exception");
        m_pTrace->Trace(L"%ls", e.m_strMessage.c_str());
    } catch (const SL_Exception& e) {
        ReportSendFailure(record, false);
        m_pTrace->Trace(L"ST: [MessageHandler] - COMMUNICATION FAIL from SendToDriver");
        m_pTrace->Trace(L"%ls", e.m_strMessage.c_str());
    } catch (...) {
        ReportSendFailure(record, false);
        m_pTrace->Trace(L"ST: [MessageHandler] - Unknown Exception From SendToDriver");
        m_pTrace->Trace(L"ST: [MessageHandler] - COMMUNICATION FAIL from SendToDriver");
    }
    CMessageSL::Destroy(record);
}

void LLThread_AL::ReportSendFailure(const CMessageSL* record, bool nack, bool resync) {
    // The far end is brought back to our sequence, so that the next message is not taken for a
    // repeat of the one that failed. The receive side keeps what it knows of the printer's
    // sequence: forgetting it would let a repeat of the printer's last packet in twice.
    if (resync && m_Driver != nullptr) {
        m_Driver->ResetAck();
        // The far end now takes our next packet whatever its bit; going on with the other bit
        // than the failed packet's makes a late ACK of that packet one for "the packet before",
        // which the receive side drops instead of letting it acknowledge the next packet.
        m_cSequenceNo = static_cast<BYTE>(~m_cSequenceNo & SEQUENCE_BIT);
    }
    m_pCounters->Add(LinkCounter::SendFailures);
    if (nack) {
        NotifyController(LL_MSG_COMM_FAIL, LL_FAIL_NACK, 4, record->m_spare1);
    } else {
        NotifyController(LL_MSG_COMM_FAIL, 0, 0, record->m_spare1);
    }
}

void LLThread_AL::NotifyController(DWORD type, DWORD word0, DWORD length, DWORD spare1) {
    // Called from catch blocks too: nothing may leave it, or a failure path would end a thread.
    CMessageSL* record = nullptr;
    try {
        record = CMessageSL::Create(2, 0, type);
        SetDataWord0(*record, word0);
        record->m_dataLength = length;
        record->m_spare1 = spare1;
        SendToController(record);  // the queue item's allocation may fail too
        m_pCounters->Add(LinkCounter::Notifications);
    } catch (const std::bad_alloc&) {
        m_pTrace->Trace(L"LLThread_AL::NotifyController: out of memory, record 0x%X not posted", type);
        if (record != nullptr) CMessageSL::Destroy(record);
    }
}

namespace {
// The init record's device path: UTF-16LE, at most LL_INIT_PATH_UNITS units with the
// terminator. False when no terminator lies within them.
bool ReadInitPath(const BYTE* initRecord, std::wstring& path) {
    path.clear();
    const BYTE* units = initRecord + LL_INIT_PATH_OFFSET;
    for (unsigned i = 0; i < LL_INIT_PATH_UNITS; ++i) {
        const DWORD unit = DWORD(units[2 * i]) | DWORD(units[2 * i + 1]) << 8;
        if (unit == 0) return true;
        DWORD codePoint = unit;
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < LL_INIT_PATH_UNITS) {
            const DWORD low = DWORD(units[2 * i + 2]) | DWORD(units[2 * i + 3]) << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        path.push_back(static_cast<WCHAR>(codePoint));
    }
    return false;
}
}  // namespace

void LLThread_AL::LLInit(const BYTE* initRecord) {
    if (m_Driver != nullptr) {
        // A second start would open another driver instance and another receive thread.
        m_pTrace->Trace(L"LL init: link already started on %ls, repeated init refused", m_DevicePath.c_str());
        return;
    }
    std::wstring path;
    const bool terminated = ReadInitPath(initRecord, path);
    LONG value = 0;
    std::memcpy(&value, initRecord + LL_INIT_VALUE_OFFSET, sizeof(value));
    std::memcpy(&m_EnableVH_Hndlr, initRecord + LL_INIT_HANDLER_OFFSET, sizeof(m_EnableVH_Hndlr));
    if (!terminated) {
        m_pTrace->Trace(L"LL init: device path has no terminator within %d characters", LL_INIT_PATH_UNITS);
        m_pTrace->Trace(L"%ls", L"ST: Driver Initialization is Failed");
        m_bReceiveRun = 0;
        m_pTrace->Trace(L"ST: Inizialisation Failed");
        return;
    }
    m_DevicePath = path;
    m_pTrace->Trace(L"LL init: C2D: %s::%d", m_DevicePath.c_str(), value);
    InitDriver();
}

UINT ReceivingThreadProc(LPVOID owner);

void LLThread_AL::InitDriver() {
    m_Driver = CreateDriverInstance(m_DevicePath, m_pTrace, m_pDriverPair);
    if (m_Driver == nullptr) {
        m_pTrace->Trace(L"%ls", L"ST: Driver Initialization is Failed");
        m_bReceiveRun = 0;
    } else {
        m_pTrace->Trace(L"Driver Init Succeed");
        m_Driver->PowerOff();
        m_Driver->PowerOn();
        SetThreadPriorityBoost(m_hThread, TRUE);
        m_bReceiveRun = 1;
        SetEvent(m_hSendAllowed);
        // Started suspended: a running thread may end and delete its object (and handle)
        // before we have taken our duplicate of the handle.
        m_pReceiveThread =
            AfxBeginThread(ReceivingThreadProc, this, m_nPriority, 0, CREATE_SUSPENDED, nullptr);
        if (m_pReceiveThread == nullptr) {
            m_pTrace->Trace(L"ST: AfxBeginThread(Receiving Thread) Failed");
            m_bReceiveRun = 0;
        } else {
            if (!DuplicateHandle(GetCurrentProcess(), m_pReceiveThread->m_hThread, GetCurrentProcess(),
                                 &m_hReceiveThread, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
                m_hReceiveThread = INVALID_HANDLE_VALUE;
            }
            m_pReceiveThread->ResumeThread();
        }
    }
    if (m_bReceiveRun == 0) m_pTrace->Trace(L"ST: Inizialisation Failed");
}

void LLThread_AL::PowerChange(DWORD action) {
    if (m_Driver == nullptr) return;
    m_pTrace->Trace(L"Power %d", action);
    switch (action) {
        case LL_POWER_OFF:
            m_Driver->PowerOff();
            return;
        case LL_POWER_ON:
            m_Driver->PowerOn();
            [[fallthrough]];
        case LL_POWER_QUERY: {
            const BYTE state = m_Driver->CheckPower();
            DWORD word = state;
            if (state <= 2) {
                word = state + 3u;
            } else {
                m_pTrace->Trace(L"CheckPower: state %d is unknown!", state);
            }
            NotifyController(LL_MSG_POWER, word);
            return;
        }
        default:
            m_pTrace->Trace(L"PowerChange UNKNOWN powerState !!!");
            return;
    }
}

void LLThread_AL::SendRxPattern(DWORD pattern) {
    if (m_Driver == nullptr) return;
    m_pTrace->Trace(L"SendRxPattern pattern 0x%x", pattern);
    m_Driver->SendRxPattern(pattern);
}

void LLThread_AL::SendRxEnd() {
    if (m_Driver == nullptr) return;
    m_pTrace->Trace(L"SendRxEnd");
    m_Driver->SendRxEnd();
}

void LLThread_AL::SendDeskew(DWORD param) {
    if (m_Driver == nullptr) return;
    m_pTrace->Trace(L"SendDeskew param 0x%x", param);
    m_Driver->SendDeskew(param);
}
