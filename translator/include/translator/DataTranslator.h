#pragma once
// The data translator as a monitoring host sees it. The host gets one from
// CreateDataTranslatorObj, feeds it raw link bytes in chunks of any size with PutData, takes
// back one text per packet with GetText, and frees it with DeleteDataTranslatorObj. All calls
// on one object come from one thread at a time.
//
// The virtual operations stand in their fixed slot order: hosts are built against it.

#include "translator/FrameScribeExport.h"
#include "win32/Win32.h"

class FRAMESCRIBE_API CDataTranslator {
public:
    CDataTranslator() : m_mode(1), m_bReady(false), m_bError(false) {}
    virtual ~CDataTranslator() {}

    virtual void PrintUsage() {}
    // Above 1, finished messages are decoded by the outside renderer; 1 or less, hex-dumped.
    virtual void SetMode(int mode) { m_mode = mode; }
    // A whole packet is waiting to be taken by GetText.
    virtual bool IsReady() const { return m_bReady; }
    // The last GetText call met a failure (every call clears it first).
    virtual bool HasError() const { return m_bError; }
    virtual bool PutData(const BYTE* /*data*/, int /*length*/) { return true; }
    // Writes the next piece of text, followed by two line feeds and a terminator, into out
    // (size bytes). Returns false once all text has been handed out and no packet is ready;
    // out is left untouched when there is no text to hand out.
    virtual bool GetText(char* /*out*/, int /*size*/) { return false; }

protected:
    int m_mode;
    bool m_bReady;
    bool m_bError;
};
