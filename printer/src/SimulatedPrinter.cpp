// The simulated printer object and the device backend that opens handles to it.

#include "printer/SimulatedPrinter.h"

#include "PrinterCore.h"
#include "win32/DeviceBackend.h"

namespace simprinter {

// Puts one printer core behind a device path, so that code opening the path reaches the simulated
// printer. The constructor creates the core, registers a backend for it under the path and then
// starts it; each open that succeeds yields a file object whose calls go straight to that core.
// The printer, its backend and the open files share ownership of the core, which holds the state
// they have in common. Stop takes the path away before it winds the core down, and the remaining
// methods forward to the core.
const wchar_t kDefaultSimulatedPrinterPath[] = L"\\\\.\\SimPrinter0";
// A number is appended to it: 0 gives the default path above, 3 gives \\.\SimPrinter3.
const wchar_t kSimulatedPrinterPathPrefix[] = L"\\\\.\\SimPrinter";

namespace {

// One open handle. It shares ownership of the core, so a handle still open when the
// SimulatedPrinter is destroyed has a core to call.
class PrinterFile final : public win32::IDeviceFile {
public:
    explicit PrinterFile(std::shared_ptr<detail::PrinterCore> core) : m_core(std::move(core)) {}
    // Pairs with the OpenHandle that succeeded before this object was made.
    ~PrinterFile() override { m_core->CloseHandle(); }
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* returned) override {
        return m_core->IoControl(code, in, inSize, out, outSize, returned);
    }
    // Answers true whatever the core found to cancel.
    bool CancelCall(DWORD thread) override {
        m_core->CancelCall(thread);
        return true;
    }

private:
    std::shared_ptr<detail::PrinterCore> m_core;
};

class PrinterBackend final : public win32::IDeviceBackend {
public:
    explicit PrinterBackend(std::shared_ptr<detail::PrinterCore> core) : m_core(std::move(core)) {}
    // Every handle sees the one printer. Opens that share it (FILE_SHARE_READ |
    // FILE_SHARE_WRITE) may be any number at once; an open with share mode 0, as the link
    // layer's, holds it alone: its link's second handle is a duplicate of the first.
    std::unique_ptr<win32::IDeviceFile> Open(DWORD desiredAccess, DWORD* error) override {
        return OpenShared(desiredAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, error);
    }
    std::unique_ptr<win32::IDeviceFile> OpenShared(DWORD /*desiredAccess*/, DWORD shareMode, DWORD* error) override {
        // The core decides before any file object exists: a PrinterFile made for a refused open
        // would call CloseHandle on destruction for a handle that was never opened.
        if (!m_core->OpenHandle(!win32::OpenIsShared(shareMode), error)) return nullptr;
        return std::make_unique<PrinterFile>(m_core);
    }

private:
    std::shared_ptr<detail::PrinterCore> m_core;
};

}  // namespace

SimulatedPrinter::SimulatedPrinter() : SimulatedPrinter(SimulatedPrinterOptions{}) {}

SimulatedPrinter::SimulatedPrinter(SimulatedPrinterOptions options)
    : m_path(options.path), m_core(std::make_shared<detail::PrinterCore>(options)) {
    auto backend = std::make_shared<PrinterBackend>(m_core);
    // A plain pointer that owns nothing; Stop passes it to say whose registration to remove.
    m_backend = backend.get();
    bool registered = false;
    if (m_path.empty()) {
        // The first of \\.\SimPrinter0, 1, 2 ... that nothing holds.
        for (unsigned number = 0; number < kMaxSimulatedPrinters && !registered; ++number) {
            // m_path is overwritten on each try, so it ends as the path that was registered, which
            // Stop needs later. With 0 and 1 taken, the third pass registers \\.\SimPrinter2 and
            // ends the loop.
            m_path = std::wstring(kSimulatedPrinterPathPrefix) + std::to_wstring(number);
            registered = win32::RegisterDeviceBackendIfFree(m_path, backend);
        }
        if (!registered) {
            throw PrinterPathInUse("every simulated printer path from \\\\.\\SimPrinter0 to \\\\.\\SimPrinter" +
                                   std::to_string(kMaxSimulatedPrinters - 1) + " is in use");
        }
    } else if (!win32::RegisterDeviceBackendIfFree(m_path, backend)) {
        std::string name;
        // The exception text is narrow: characters 1 to 127 are kept, and others become '?'.
        for (wchar_t c : m_path) name.push_back(c > 0 && c < 0x80 ? static_cast<char>(c) : '?');
        throw PrinterPathInUse("the device path " + name + " is in use by another device of this process");
    }
    // Comes last, so a constructor that throws over a taken path has started nothing.
    m_core->Start();
}

// Runs Stop again after an explicit Stop, so both of its steps must tolerate a second call.
SimulatedPrinter::~SimulatedPrinter() { Stop(); }

void SimulatedPrinter::Stop() {
    // Unregistered first, so that no new handle opens while the printer winds down; a device
    // registered there by someone else since stays.
    win32::UnregisterDeviceBackend(m_path, m_backend);
    m_core->Stop();
}

void SimulatedPrinter::SetReceiveTimeout(DWORD milliseconds) {
    m_core->SetReceiveTimeout(milliseconds);
}
void SimulatedPrinter::SetModel(std::shared_ptr<IPrinterModel> model) {
    m_core->SetModel(std::move(model));
}
void SimulatedPrinter::SendMessage(WORD type, const std::vector<BYTE>& data) {
    m_core->SendMessage(type, data);
}
// Hands back the core's answer, where SendMessage reports nothing.
bool SimulatedPrinter::SendRawPacket(const std::vector<BYTE>& bytes) {
    return m_core->SendRawPacket(bytes);
}
void SimulatedPrinter::ForcePowerState(BYTE state) { m_core->ForcePowerState(state); }
void SimulatedPrinter::ScriptFault(Fault fault, unsigned count) { m_core->ScriptFault(fault, count); }
void SimulatedPrinter::SetFaultRate(Fault fault, double probability) {
    m_core->SetFaultRate(fault, probability);
}
void SimulatedPrinter::SetLateAckDelay(std::chrono::milliseconds delay) {
    m_core->SetLateAckDelay(delay);
}

void SimulatedPrinter::SetStopQuietTime(std::chrono::milliseconds quiet) { m_core->SetStopQuietTime(quiet); }

void SimulatedPrinter::SetRestartSettleTime(std::chrono::milliseconds settle) {
    m_core->SetRestartSettleTime(settle);
}
void SimulatedPrinter::ScriptDeviceError(DWORD code, unsigned nthCall, DWORD error) {
    m_core->ScriptDeviceError(code, nthCall, error);
}
void SimulatedPrinter::SetDeviceErrorRate(DWORD code, double probability, DWORD error) {
    m_core->SetDeviceErrorRate(code, probability, error);
}
void SimulatedPrinter::ClearFaults() { m_core->ClearFaults(); }
// Takes the format from the path; the overload below uses the caller's format whatever the file is
// called.
bool SimulatedPrinter::StartCapture(const std::string& path) {
    return m_core->StartCapture(path, linkcapture::FormatForPath(path));
}
bool SimulatedPrinter::StartCapture(const std::string& path, linkcapture::Format format) {
    return m_core->StartCapture(path, format);
}
void SimulatedPrinter::StopCapture() { m_core->StopCapture(); }
PrinterState SimulatedPrinter::State() const { return m_core->State(); }
bool SimulatedPrinter::WaitUntilIdle(std::chrono::milliseconds timeout) const {
    return m_core->WaitUntilIdle(timeout);
}
bool SimulatedPrinter::WaitForReceivesInProgress(unsigned count,
                                                 std::chrono::milliseconds timeout) const {
    return m_core->WaitForReceivesInProgress(count, timeout);
}

}  // namespace simprinter
