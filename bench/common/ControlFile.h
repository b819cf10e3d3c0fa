#pragma once
// The open file of a benchmark's in-process device: every device call goes to the device's
// Control(code, in, out, returned), which the device keeps alive for as long as the file is open.

#include <memory>

#include "win32/DeviceBackend.h"

namespace bench {

template <class Device>
class ControlFile final : public win32::IDeviceFile {
public:
    explicit ControlFile(std::shared_ptr<Device> device) : m_device(std::move(device)) {}
    DWORD IoControl(DWORD code, const void* in, DWORD, void* out, DWORD, DWORD* returned) override {
        return m_device->Control(code, in, out, returned);
    }

private:
    std::shared_ptr<Device> m_device;
};

}  // namespace bench
