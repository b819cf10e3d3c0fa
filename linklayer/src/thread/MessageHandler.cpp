// Every controller message the send thread takes: link start, power and register commands,
// the power-on restart, and data for the printer. Every failure of the send path ends here.

#include <cstring>

#include "driver/Driver_AL.h"
#include "linklayer/LLThread_AL.h"
#include "linklayer/LinkExceptions.h"
#include "linklayer/LinkMessages.h"
#include "receive/Receive.h"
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
            case LL_MSG_POWER_ON:
                m_In_LL_PowerOn = 1;
                m_cSequenceNo = 0;
                if (Receive* receive = m_pReceive) receive->ResetReceiveState();
                [[fallthrough]];
            default:
                // Above the record's 1020 bytes would read past m_data: refused like 0.
                if (record->m_dataLength == 0 || record->m_dataLength > MESSAGE_DATA_SIZE) {
                    m_pTrace->Trace(L"LLThread_AL::MessageHandler: Trying to send message with invalid length %d",
                                    record->m_dataLength);
                    break;
                }
                m_pTrace->Trace(L"LLThread_AL::MessageHandler: --C2D-- temporal trace - before sending to driver");
                SendToDriver(record->m_data, record->m_dataLength, record->m_type);
                m_pTrace->Trace(L"LLThread_AL::MessageHandler: temporal trace - before sending to driver");
                break;
        }
    } catch (const Nack_Exception& e) {
        ReportCommFail(true);
        m_pTrace->Trace(L"ST: [MessageHandler] - COMMUNICATION FAIL from SendToDriver, Nack_Exception");
        m_pTrace->Trace(L"%ls", e.m_strMessage.c_str());
    } catch (const SL_Exception& e) {
        ReportCommFail(false);
        m_pTrace->Trace(L"ST: [MessageHandler] - COMMUNICATION FAIL from SendToDriver");
        m_pTrace->Trace(L"%ls", e.m_strMessage.c_str());
    } catch (...) {
        ReportCommFail(false);
        m_pTrace->Trace(L"ST: [MessageHandler] - Unknown Exception From SendToDriver");
        m_pTrace->Trace(L"ST: [MessageHandler] - COMMUNICATION FAIL from SendToDriver");
    }
    CMessageSL::Destroy(record);
}

void LLThread_AL::ReportCommFail(bool nack) {
    if (Receive* receive = m_pReceive) receive->ResetReceiveState();
    CMessageSL* failure = CMessageSL::Create(2, 0, LL_MSG_COMM_FAIL);
    if (nack) {
        SetDataWord0(*failure, 1);
        failure->m_dataLength = 4;
    }
    SendToController(failure);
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
    m_Driver = CreateDriverInstance(m_DevicePath, m_pTrace);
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
        m_pReceiveThread = AfxBeginThread(ReceivingThreadProc, this, THREAD_PRIORITY_TIME_CRITICAL, 0, 0, nullptr);
        if (m_pReceiveThread == nullptr) {
            m_pTrace->Trace(L"ST: AfxBeginThread(Receiving Thread) Failed");
            m_bReceiveRun = 0;
        } else {
            DuplicateHandle(GetCurrentProcess(), m_pReceiveThread->m_hThread, GetCurrentProcess(),
                            &m_hReceiveThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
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
            CMessageSL* report = CMessageSL::Create(2, 0, LL_MSG_POWER);
            DWORD word = state;
            if (state <= 2) {
                word = state + 3u;
            } else {
                m_pTrace->Trace(L"CheckPower: state %d is unknown!", state);
            }
            SetDataWord0(*report, word);
            SendToController(report);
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
