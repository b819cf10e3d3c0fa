#pragma once
// The link exceptions: thrown and caught by value on the packet path. Each send or receive
// thread catches them at one place; none ends a thread.

#include <string>

#include "linklayer/LinkLayerExport.h"
#include "win32/Win32.h"

class LINKLAYER_API SL_Exception {
public:
    explicit SL_Exception(const std::wstring& message) : m_strMessage(message) {}
    virtual ~SL_Exception() {}
    std::wstring m_strMessage;
};

class LINKLAYER_API DriverException : public SL_Exception {
public:
    using SL_Exception::SL_Exception;
};

class LINKLAYER_API DeviceIoException : public DriverException {
public:
    DeviceIoException(const std::wstring& message, DWORD error)
        : DriverException(message), m_dwError(error) {}
    DWORD m_dwError;
};

class LINKLAYER_API DriverNotOpenException : public DriverException {
public:
    using DriverException::DriverException;
};

class LINKLAYER_API TimeOutException : public SL_Exception {
public:
    using SL_Exception::SL_Exception;
};

class LINKLAYER_API WaitFailedException : public SL_Exception {
public:
    using SL_Exception::SL_Exception;
};

class LINKLAYER_API Nack_Exception : public SL_Exception {
public:
    using SL_Exception::SL_Exception;
};

class LINKLAYER_API CommFailException : public SL_Exception {
public:
    using SL_Exception::SL_Exception;
};
