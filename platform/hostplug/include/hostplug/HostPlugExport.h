#pragma once
// Export macros of the plug-in base-class library.
//
// HOSTPLUG_API names what the library itself exports. HOSTPLUG_PLUGIN_INLINE marks the inline
// members of CAbstractControl that every plug-in built against this header exports as well:
// the host's loader looks them up in the plug-in, so each plug-in emits and exports its own
// copy even when it never calls them. On Windows the copies are emitted here and each plug-in
// names them in its export table itself (see the plug-in's HostPlugExports.cpp).
#if defined(_WIN32)
#if defined(HOSTPLUG_BUILD)
#define HOSTPLUG_API __declspec(dllexport)
#else
#define HOSTPLUG_API __declspec(dllimport)
#endif
#define HOSTPLUG_PLUGIN_INLINE __attribute__((used))
#else
#define HOSTPLUG_API __attribute__((visibility("default")))
#define HOSTPLUG_PLUGIN_INLINE __attribute__((used, visibility("default")))
#endif
