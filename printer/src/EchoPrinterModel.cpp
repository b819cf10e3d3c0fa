// The default printer model.

#include "printer/PrinterModel.h"

namespace simprinter {

// Echoes each message back with its type and data unchanged, apart from the two reply hint types.
void EchoPrinterModel::OnMessage(const PcMessage& message, IPrinterPort& printer) {
    if (message.type == kReplyHintRequestType) {
        printer.SendMessage(kReplyHintType, {0x28, 0x01});
        return;
    }
    // This type is itself an answer; falling through would echo it back to the PC.
    if (message.type == kReplyHintType) return;
    printer.SendMessage(message.type, message.data);
}

}  // namespace simprinter
