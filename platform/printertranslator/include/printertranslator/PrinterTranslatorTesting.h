#pragma once
// Lets a test stand in for the renderer (to make it throw or write a text of its choice),
// make construction fail, and count the live instances. Not part of the renderer's interface.

#include "printertranslator/PrinterTranslator.h"

namespace printertranslator_testing {

class IRenderer {
public:
    virtual ~IRenderer() = default;
    virtual void ReadMsgFromBuf(AL_MessageUnion* message, const CMessageSL* record) = 0;
    virtual void MsgUnionToString(const AL_MessageUnion* message, int type, char* text) = 0;
};

// Every PrinterTranslator call goes to renderer instead of the library's own; null restores
// the library's own. Not thread-safe to change while renderers are in use.
PRINTERTRANSLATOR_API void SetRenderer(IRenderer* renderer);

// While set, the PrinterTranslator constructor throws std::bad_alloc.
PRINTERTRANSLATOR_API void SetFailConstruction(bool fail);

// PrinterTranslator objects built and not yet destroyed.
PRINTERTRANSLATOR_API int LiveInstances();

}  // namespace printertranslator_testing
