#pragma once
// Export macro of the outside renderer library.
#if defined(_WIN32)
#if defined(PRINTERTRANSLATOR_BUILD)
#define PRINTERTRANSLATOR_API __declspec(dllexport)
#else
#define PRINTERTRANSLATOR_API __declspec(dllimport)
#endif
#else
#define PRINTERTRANSLATOR_API __attribute__((visibility("default")))
#endif
