#pragma once
// Feeds a capture to the translator in chunks, as a monitoring host does, and prints every
// piece of text exactly as the translator hands it out.

#include <cstdio>

#include "CaptureReader.h"
#include "translator/DataTranslator.h"

struct MonitorOptions {
    int chunk;  // bytes per PutData
    int size;   // bytes of the buffer GetText fills
};

// Returns false when the output could not be written.
bool RenderCapture(CaptureReader& reader, CDataTranslator& translator, const MonitorOptions& options,
                   std::FILE* out);
