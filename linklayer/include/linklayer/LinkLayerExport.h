/*
 * Chooses how LINKLAYER_API marks a declaration: dllexport while the DLL is built, dllimport for
 * its users, empty for static linking, default visibility elsewhere.
 */
#pragma once
// Export macro of LinkLayer_DravikU.
#if defined(_WIN32)
#if defined(LINKLAYER_STATIC)
#define LINKLAYER_API
#elif defined(LINKLAYER_DRAVIKU_BUILD)
#define LINKLAYER_API __declspec(dllexport)
#else
#define LINKLAYER_API __declspec(dllimport)
#endif
#else
#define LINKLAYER_API __attribute__((visibility("default")))
#endif
