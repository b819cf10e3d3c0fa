// The exported calls: each checks its handle, runs inside one catch-all, and returns a status.

#include <new>
#include <stdexcept>

#include "Handles.h"
#include "Text.h"
#include "printerlink.h"

using namespace printerlink;

namespace {

// Runs body, turning any exception into a status: none leaves the library.
template <typename Body>
pl_status Guarded(Body body) {
    // The text belongs to the calling thread, so clearing it here stops a later pl_last_error from
    // showing what an earlier call left behind.
    ClearLastError();
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler has to stand first or memory
        // failures would be reported as PL_E_INTERNAL. It passes no detail, so no text has to be
        // built while memory is short.
        return Fail(PL_E_NO_MEMORY);
    } catch (const std::exception& e) {
        return Fail(PL_E_INTERNAL, e.what());
    } catch (...) {
        return Fail(PL_E_INTERNAL);
    }
}

// body(link) for an open handle.
template <typename Body>
pl_status OnLink(pl_link* handle, Body body) {
    return Guarded([&] {
        // This shared_ptr keeps the Link alive until body returns, even when pl_close on another
        // thread removes the handle meanwhile. A receive that is waiting therefore still has its
        // object when the close wakes it.
        std::shared_ptr<Link> link = FindLink(handle);
        if (!link) return Fail(PL_E_HANDLE);
        return body(*link);
    });
}

// The common end of both opens. printer is null for a real device; otherwise its ownership passes
// on to Link::Open. *handle is written only after every step has succeeded, so an early return
// leaves the null that the caller stored there.
pl_status OpenOn(const std::wstring& device, const pl_options* options,
                 std::unique_ptr<simprinter::SimulatedPrinter> printer, pl_link** handle) {
    // Link::Open gets the address of this local, so the pointer must not be used once OpenOn has
    // returned.
    WideOptions wide;
    const pl_status converted = ConvertOptions(options, &wide);
    if (converted != PL_OK) return converted;
    std::shared_ptr<Link> link;
    const pl_status opened = Link::Open(device, &wide, std::move(printer), &link);
    if (opened != PL_OK) return opened;
    *handle = AddLink(std::move(link));
    return PL_OK;
}

}  // namespace

extern "C" {

PL_API pl_status PL_CALL pl_options_init(pl_options* options) {
    return Guarded([&] {
        if (options == nullptr) return Fail(PL_E_ARGUMENT, "options is null");
        // Overwrites whatever the caller had in these fields, so it has to run before the caller
        // sets its own values.
        options->struct_size = sizeof(pl_options);
        options->name = nullptr;
        options->receive_abandon_ms = PL_FROM_SETTINGS;
        options->trace = PL_FROM_SETTINGS;
        options->trace_level = PL_FROM_SETTINGS;
        options->trace_file = nullptr;
        options->capture_file = nullptr;
        options->priority = PL_PRIORITY_FROM_SETTINGS;
        return PL_OK;
    });
}

PL_API pl_status PL_CALL pl_open(const char* device, const pl_options* options, pl_link** link) {
    return Guarded([&] {
        // Has to come before the write through link. From that write on, a failed open leaves the
        // caller with a null handle, not an old one.
        if (link == nullptr) return Fail(PL_E_ARGUMENT, "link is null");
        *link = nullptr;
        if (device == nullptr) return Fail(PL_E_ARGUMENT, "device is null");
        std::wstring path;
        if (!Utf8ToWide(device, &path)) return Fail(PL_E_ARGUMENT, "the device path is not UTF-8");
        // Empty text is valid UTF-8 and converts without error, so it needs a check of its own.
        if (path.empty()) return Fail(PL_E_ARGUMENT, "the device path is empty");
        return OpenOn(path, options, nullptr, link);
    });
}

PL_API pl_status PL_CALL pl_open_simulated(const pl_options* options, pl_link** link) {
    return Guarded([&] {
        if (link == nullptr) return Fail(PL_E_ARGUMENT, "link is null");
        *link = nullptr;
        // Declared outside the try block because it is needed after it. A path already in use is
        // caught here to give PL_E_DEVICE with a reason; left to Guarded it would come out as an
        // internal error.
        std::unique_ptr<simprinter::SimulatedPrinter> printer;
        try {
            printer = std::make_unique<simprinter::SimulatedPrinter>();
        } catch (const simprinter::PrinterPathInUse& e) {
            return Fail(PL_E_DEVICE, std::string("the simulated printer cannot start: ") + e.what());
        }
        // Copied before printer is moved from: arguments have no fixed order of evaluation, so
        // calling Path() inside the call below could go through a null pointer.
        const std::wstring path = printer->Path();
        return OpenOn(path, options, std::move(printer), link);
    });
}

PL_API pl_status PL_CALL pl_close(pl_link* link) {
    return Guarded([&] {
        // Taking the handle out first means a second close finds nothing and gets PL_E_HANDLE,
        // while removed keeps the object alive through Close().
        std::shared_ptr<Link> removed = RemoveLink(link);
        if (!removed) return Fail(PL_E_HANDLE);
        removed->Close();
        return PL_OK;
    });
}

PL_API pl_status PL_CALL pl_send(pl_link* link, uint32_t type, const void* data, size_t size, int priority,
                                 uint32_t* id) {
    return OnLink(link, [&](Link& open) { return open.Send(type, data, size, priority, id); });
}

PL_API pl_status PL_CALL pl_receive(pl_link* link, uint32_t timeout_ms, pl_record* record) {
    return OnLink(link, [&](Link& open) {
        if (record == nullptr) return Fail(PL_E_ARGUMENT, "record is null");
        return open.Receive(timeout_ms, record);
    });
}

PL_API pl_status PL_CALL pl_power(pl_link* link, int command) {
    return OnLink(link, [&](Link& open) { return open.Power(command); });
}

PL_API pl_status PL_CALL pl_statistics_get(pl_link* link, pl_statistics* statistics, size_t size) {
    return OnLink(link, [&](Link& open) {
        if (statistics == nullptr) return Fail(PL_E_ARGUMENT, "statistics is null");
        // Only a smaller size is refused; a caller with more room than pl_statistics needs is
        // accepted.
        if (size < sizeof(pl_statistics)) return Fail(PL_E_ARGUMENT, "size is below sizeof(pl_statistics)");
        return open.Statistics(statistics);
    });
}

PL_API pl_status PL_CALL pl_printer_send(pl_link* link, uint32_t type, const void* data, size_t size) {
    return OnLink(link, [&](Link& open) { return open.PrinterSend(type, data, size); });
}

PL_API pl_status PL_CALL pl_printer_hint(pl_link* link) {
    // The first byte is the low byte of type 0x7128. The lambda may capture this local array by
    // reference because OnLink runs it before returning.
    const unsigned char hint[] = {0x28, 0x01};
    return OnLink(link, [&](Link& open) { return open.PrinterSend(0x7128, hint, sizeof(hint)); });
}

PL_API pl_status PL_CALL pl_printer_fault(pl_link* link, const char* kind, unsigned count) {
    return OnLink(link, [&](Link& open) { return open.PrinterFault(kind, count); });
}

PL_API pl_status PL_CALL pl_printer_clear(pl_link* link) {
    return OnLink(link, [&](Link& open) { return open.PrinterClear(); });
}

PL_API pl_status PL_CALL pl_printer_capture(pl_link* link, const char* path) {
    return OnLink(link, [&](Link& open) { return open.PrinterCapture(path); });
}

}  // extern "C"
