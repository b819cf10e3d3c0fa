#pragma once
// Export macro of this platform library. Consumers see the same default visibility, so that
// classes declared with it resolve across shared objects built with hidden visibility.
#if defined(_WIN32)
#if defined(PLATFORM_WIN32_BUILD)
#define WIN32_API __declspec(dllexport)
#else
#define WIN32_API __declspec(dllimport)
#endif
#else
#define WIN32_API __attribute__((visibility("default")))
#endif
