#include "trace/TraceChannel.h"

#include <cstdarg>
#include <cstring>

#include "tracelibs/OrvTrace.h"
#include "tracelibs/QTrace.h"
#include "win32/Crt.h"

// The library's one trace-file object, shared by every channel; built when the library loads.
COrvTrace g_traceFile;

namespace {

const WCHAR kInstancesKey[] = L"Software\\Quorvel\\TRACE_INSTANCES";
const WCHAR kLinkLayerKey[] = L"Software\\Quorvel\\Controler\\LinkLayer_AL";
const WCHAR kControllerKey[] = L"Software\\Quorvel\\Controler";

// A "UseTraceFile" switch: on unless the key or value is missing, unreadable (longer than the
// buffer's ten characters) or exactly "0".
bool ReadUseTraceFile(const std::wstring& key) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) {
        return false;
    }
    // Ten UTF-16 units, as the registry keeps text on every platform (WCHAR is wider here).
    char16_t value[10];
    std::memset(value, 0, sizeof(value));
    DWORD size = sizeof(value);
    const LSTATUS status =
        RegQueryValueExW(hkey, L"UseTraceFile", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(hkey);
    if (status != ERROR_SUCCESS) return false;
    value[9] = 0;  // a value of exactly ten characters carries no terminator of its own
    return !(value[0] == u'0' && value[1] == 0);
}

// Reads 4 raw bytes; false when the key or value is missing or is not 4 bytes or less.
bool ReadRawDword(const WCHAR* key, const WCHAR* name, DWORD& result) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LSTATUS status =
        RegQueryValueExW(hkey, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(hkey);
    if (status != ERROR_SUCCESS) return false;
    result = value;
    return true;
}

// The link's own key first, when there is one.
bool ReadRawDword(const std::wstring& linkKey, const WCHAR* key, const WCHAR* name, DWORD& result) {
    if (!linkKey.empty() && ReadRawDword(linkKey.c_str(), name, result)) return true;
    return ReadRawDword(key, name, result);
}

}  // namespace

CTraceChannel::CTraceChannel(const WCHAR* instanceName) : CTraceChannel(instanceName, TraceSetup()) {}

CTraceChannel::CTraceChannel(const WCHAR* instanceName, const TraceSetup& setup)
    : m_instanceName(instanceName),
      m_level(0),
      m_ticksPerSecond(1.0),
      m_pQuickTrace(nullptr),
      m_pOwnFile(nullptr) {
    if (setup.trace == LINK_OPTION_FROM_SETTINGS) {
        const bool instanceOn = ReadUseTraceFile(std::wstring(kInstancesKey) + L"\\" + m_instanceName);
        const bool globalOn = ReadUseTraceFile(kInstancesKey);
        m_level = (instanceOn && globalOn) ? 1 : 0;
    } else {
        m_level = setup.trace != 0 ? 1 : 0;
    }

    DWORD quickTrace = 0;
    const bool useQuickTrace =
        ReadRawDword(setup.linkKey, kLinkLayerKey, L"QuickTrace", quickTrace) && quickTrace != 0;

    if (m_level == 1) {
        DWORD debugLevel = setup.level;
        if (debugLevel == LINK_OPTION_FROM_SETTINGS && !ReadRawDword(setup.linkKey, kControllerKey, L"DebugLevel", debugLevel)) {
            debugLevel = 0;
        }
        if (debugLevel > 1) m_level = debugLevel;
        if (!setup.file.empty()) {
            m_pOwnFile = new COrvTrace;
            m_pOwnFile->CreateTraceInstanceFile(m_instanceName.c_str(), setup.file.c_str());
        } else if (useQuickTrace) {
            m_pQuickTrace = new CQTrace;
            if (m_pQuickTrace->Init(m_instanceName.c_str(), 0) == 0) m_level = 0;
        } else if (setup.ownSink) {
            m_pOwnFile = new COrvTrace;
            m_pOwnFile->CreateTraceInstance(m_instanceName.c_str());
        } else {
            g_traceFile.CreateTraceInstance(m_instanceName.c_str());
        }
    }

    LARGE_INTEGER frequency;
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
        m_ticksPerSecond = static_cast<double>(frequency.QuadPart);
    }
}

CTraceChannel::~CTraceChannel() {
    if (m_pQuickTrace != nullptr) {
        delete m_pQuickTrace;
    } else if (m_pOwnFile != nullptr) {
        m_pOwnFile->ReleaseInstance(m_instanceName.c_str());
        delete m_pOwnFile;
    } else if (m_level != 0) {
        g_traceFile.ReleaseInstance(m_instanceName.c_str());
    }
}

void CTraceChannel::Trace(const WCHAR* format, ...) {
    if (m_level == 0) return;
    WCHAR line[TRACE_LINE_CHARS];
    va_list args;
    va_start(args, format);
    FormatWideV(line, TRACE_LINE_CHARS, format, args);
    va_end(args);
    if (m_pQuickTrace != nullptr) {
        m_pQuickTrace->TraceMessage(1, line);
        return;
    }
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    COrvTrace& sink = m_pOwnFile != nullptr ? *m_pOwnFile : g_traceFile;
    sink.Output(L"%10.4f; %s", static_cast<double>(count.QuadPart) / m_ticksPerSecond, line);
}
