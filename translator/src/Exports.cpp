// The plug-in's exports, by their undecorated names.

#include <cstdio>

#include "PacketTranslator.h"
#include "translator/FrameScribe.h"

int nFrameScribe = 0;

int fnFrameScribe(void) { return 42; }

CFrameScribe::CFrameScribe() {}

CFrameScribe& CFrameScribe::operator=(const CFrameScribe&) { return *this; }

CDataTranslator* CreateDataTranslatorObj() {
    // Exceptions stop here, so a host calling through the C interface gets null instead of having
    // to catch C++ exceptions.
    try {
        return new CPacketTranslator();
    } catch (...) {
        std::fputs("Error in CreateDataTranslatorObj\n", stdout);
        return nullptr;
    }
}

int GetTextLength(const CDataTranslator* object) {
    // Every translator a host holds was made by CreateDataTranslatorObj.
    return object == nullptr ? 0 : static_cast<const CPacketTranslator*>(object)->LastTextLength();
}

void DeleteDataTranslatorObj(CDataTranslator* object) {
    if (object == nullptr) return;
    try {
        // Runs the derived destructor through the virtual one, inside the plug-in, so the memory
        // is freed by the same module that allocated it.
        delete object;
    } catch (...) {
        std::fputs("Error in DeleteDataTranslatorObj\n", stdout);
    }
}
