#pragma once
// What the simulated printer's tests share: a printer on a path of the tests' own, and a model
// that records and stays silent.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "printer/SimulatedPrinter.h"

namespace simprinter_tests {

// Records every message; answers through `reply` when one is set.
class RecordingModel final : public simprinter::IPrinterModel {
public:
    std::function<void(const simprinter::PcMessage&, simprinter::IPrinterPort&)> reply;

    void OnMessage(const simprinter::PcMessage& message, simprinter::IPrinterPort& printer) override {
        if (reply) reply(message, printer);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_messages.push_back(message);
        }
        m_changed.notify_all();
    }

    // The messages so far, once there are at least count (fewer when timeout passes first).
    std::vector<simprinter::PcMessage> Wait(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, timeout, [&] { return m_messages.size() >= count; });
        return m_messages;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<simprinter::PcMessage> m_messages;
};

inline simprinter::SimulatedPrinterOptions TestPrinterOptions(
    std::shared_ptr<simprinter::IPrinterModel> model = nullptr, DWORD receiveTimeoutMs = 2000) {
    simprinter::SimulatedPrinterOptions options;
    options.path = L"\\\\.\\SimPrinterTest";
    options.receiveTimeoutMs = receiveTimeoutMs;
    options.model = std::move(model);
    return options;
}

}  // namespace simprinter_tests
