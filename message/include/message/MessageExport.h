/*
 * Exports the library's symbols and, on Windows, imports them in its users.
 */
#pragma once
#if defined(_WIN32)
#if defined(MESSAGE_DRAVIKU_BUILD)
#define MESSAGE_API __declspec(dllexport)
#else
#define MESSAGE_API __declspec(dllimport)
#endif
#else
#define MESSAGE_API __attribute__((visibility("default")))
#endif
