#pragma once
// The exports of the FrameScribe plug-in, by their undecorated names.

#include "translator/DataTranslator.h"

extern "C" {
// A new translator, or null (after "Error in CreateDataTranslatorObj" on standard output).
FRAMESCRIBE_API CDataTranslator* CreateDataTranslatorObj();
// Frees what CreateDataTranslatorObj returned; null is ignored.
FRAMESCRIBE_API void DeleteDataTranslatorObj(CDataTranslator* object);
// Optional for a host: how many bytes the last GetText of object wrote to its buffer before
// the terminator (0 when it wrote nothing), so that the host need not scan for it.
FRAMESCRIBE_API int GetTextLength(const CDataTranslator* object);
FRAMESCRIBE_API int fnFrameScribe(void);
FRAMESCRIBE_API extern int nFrameScribe;
}

// What a host that loads the plug-in at run time looks up.
typedef CDataTranslator* (*PFN_CreateDataTranslatorObj)();
typedef void (*PFN_DeleteDataTranslatorObj)(CDataTranslator* object);
#define FRAMESCRIBE_CREATE_EXPORT "CreateDataTranslatorObj"
#define FRAMESCRIBE_DELETE_EXPORT "DeleteDataTranslatorObj"
typedef int (*PFN_GetTextLength)(const CDataTranslator* object);
#define FRAMESCRIBE_TEXT_LENGTH_EXPORT "GetTextLength"

// The library's own class; it has no data and no part in the translation.
class FRAMESCRIBE_API CFrameScribe {
public:
    CFrameScribe();
    CFrameScribe& operator=(const CFrameScribe& other);
};
