#pragma once
// The base class of a host plug-in and the message it is handed. Only the members a plug-in
// exports are defined here; the host's own plug-in machinery is not part of this library.

#include <cstdint>

#include "hostplug/HostPlugExport.h"

class CPrinterLutDescription;

// A message between the host and a plug-in. Whoever ends up owning one deletes it through the
// virtual destructor, so a host may hand over messages of its own derived classes.
class HOSTPLUG_API CControllerMsg_t {
public:
    CControllerMsg_t();
    explicit CControllerMsg_t(uint32_t id);
    virtual ~CControllerMsg_t();

    uint32_t m_id;
};

class HOSTPLUG_API CAbstractControl {
public:
    CAbstractControl() : m_status(0), m_flags(0) {}
    HOSTPLUG_PLUGIN_INLINE CAbstractControl(const CAbstractControl& other)
        : m_status(other.m_status), m_flags(other.m_flags) {}
    HOSTPLUG_PLUGIN_INLINE CAbstractControl& operator=(const CAbstractControl& other) {
        m_status = other.m_status;
        m_flags = other.m_flags;
        return *this;
    }
    virtual ~CAbstractControl();

    // What a concrete plug-in must provide.
    virtual bool Initialize() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual const char* GetName() const = 0;

    HOSTPLUG_PLUGIN_INLINE virtual void fromController(CControllerMsg_t* /*message*/) {}
    // The plug-in owns a message it is handed from the event bus or the resources: a plug-in
    // with nothing to do with it still has to free it.
    HOSTPLUG_PLUGIN_INLINE virtual void fromEventBus(CControllerMsg_t* message) {
        if (message != nullptr) delete message;
    }
    HOSTPLUG_PLUGIN_INLINE virtual void fromResources(CControllerMsg_t* message) {
        if (message != nullptr) delete message;
    }
    HOSTPLUG_PLUGIN_INLINE virtual void Release() {}
    HOSTPLUG_PLUGIN_INLINE virtual void dllDispatchMessage(CControllerMsg_t* /*message*/) {}
    HOSTPLUG_PLUGIN_INLINE virtual bool isReadyForNBR() { return false; }
    HOSTPLUG_PLUGIN_INLINE virtual void resetDF() {}
    HOSTPLUG_PLUGIN_INLINE virtual void loadLut(const CPrinterLutDescription* /*description*/) {}

    HOSTPLUG_PLUGIN_INLINE int32_t GetStatus() const { return m_status; }

protected:
    int32_t m_status;
    uint32_t m_flags;
};
