/*
 * Defines FRAMESCRIBE_API: empty for static Windows builds, otherwise DLL export or import, and
 * default symbol visibility elsewhere.
 */
#pragma once
// Export macro of the FrameScribe plug-in.
#if defined(_WIN32)
#if defined(FRAMESCRIBE_STATIC)
#define FRAMESCRIBE_API
#elif defined(FRAMESCRIBE_BUILD)
#define FRAMESCRIBE_API __declspec(dllexport)
#else
#define FRAMESCRIBE_API __declspec(dllimport)
#endif
#else
#define FRAMESCRIBE_API __attribute__((visibility("default")))
#endif
