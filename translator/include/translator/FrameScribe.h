#pragma once
// The exports of the FrameScribe plug-in, by their undecorated names.

#include "translator/DataTranslator.h"

extern "C" {
// A new translator, or null (after "Error in CreateDataTranslatorObj" on standard output).
FRAMESCRIBE_API CDataTranslator* CreateDataTranslatorObj();
// Frees what CreateDataTranslatorObj returned; null is ignored.
FRAMESCRIBE_API void DeleteDataTranslatorObj(CDataTranslator* object);
FRAMESCRIBE_API int fnFrameScribe(void);
FRAMESCRIBE_API extern int nFrameScribe;
}

// What a host that loads the plug-in at run time looks up.
typedef CDataTranslator* (*PFN_CreateDataTranslatorObj)();
typedef void (*PFN_DeleteDataTranslatorObj)(CDataTranslator* object);
#define FRAMESCRIBE_CREATE_EXPORT "CreateDataTranslatorObj"
#define FRAMESCRIBE_DELETE_EXPORT "DeleteDataTranslatorObj"

// The library's own class; it has no data and no part in the translation.
class FRAMESCRIBE_API CFrameScribe {
public:
    CFrameScribe();
    CFrameScribe& operator=(const CFrameScribe& other);
};
