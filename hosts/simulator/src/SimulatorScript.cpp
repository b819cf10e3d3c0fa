#include "SimulatorScript.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace linksim {
namespace {

struct NamedFault {
    const char* name;
    simprinter::Fault fault;
};

const NamedFault kFaults[] = {
    {"lost-ack", simprinter::Fault::LostAck},
    {"late-ack", simprinter::Fault::LateAck},
    {"doubled-ack", simprinter::Fault::DoubledAck},
    {"repeat", simprinter::Fault::RepeatedPacket},
    {"garbage", simprinter::Fault::Garbage},
    {"lost-packet", simprinter::Fault::LostPacketFromPc},
    {"corrupt-packet", simprinter::Fault::CorruptPacketFromPc},
    {"stop-mid-message", simprinter::Fault::StopsMidMessage},
    {"restart", simprinter::Fault::Restarts},
    {"late-answer", simprinter::Fault::LateAnswer},
    {"talks", simprinter::Fault::Talks},
    {"byte-changed", simprinter::Fault::ByteChanged},
    {"byte-burst", simprinter::Fault::ByteBurst},
    {"byte-dropped", simprinter::Fault::ByteDropped},
    {"byte-inserted", simprinter::Fault::ByteInserted},
    {"noise", simprinter::Fault::LineNoise},
    {"pc-byte-changed", simprinter::Fault::PcByteChanged},
    {"pc-byte-burst", simprinter::Fault::PcByteBurst},
    {"pc-byte-dropped", simprinter::Fault::PcByteDropped},
    {"pc-byte-inserted", simprinter::Fault::PcByteInserted},
    {"pc-noise", simprinter::Fault::PcLineNoise},
};

bool Number(const std::string& text, unsigned long long limit, unsigned long long* value) {
    if (text.empty()) return false;
    try {
        size_t used = 0;
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        if (text[0] == '-' || text[0] == '+') return false;
        *value = std::stoull(text, &used, hex ? 16 : 10);
        return used == text.size() && *value <= limit;
    } catch (...) {
        return false;
    }
}

bool Probability(const std::string& text, double* value) {
    try {
        size_t used = 0;
        *value = std::stod(text, &used);
        return used == text.size() && *value >= 0 && *value <= 1;
    } catch (...) {
        return false;
    }
}

bool Hex(const std::vector<std::string>& words, size_t from, std::vector<std::uint8_t>* bytes) {
    for (size_t i = from; i < words.size(); ++i) {
        std::string digits = words[i];
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
        if (digits.empty() || digits.size() % 2 != 0) return false;
        for (size_t at = 0; at < digits.size(); at += 2) {
            if (!std::isxdigit(static_cast<unsigned char>(digits[at])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[at + 1]))) {
                return false;
            }
            bytes->push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(at, 2), nullptr, 16)));
        }
    }
    return true;
}

}  // namespace

bool FaultByName(const std::string& name, simprinter::Fault* fault) {
    for (const NamedFault& named : kFaults) {
        if (name == named.name) {
            *fault = named.fault;
            return true;
        }
    }
    return false;
}

std::string FaultNames() {
    std::string names;
    for (const NamedFault& named : kFaults) names += (names.empty() ? "" : ", ") + std::string(named.name);
    return names;
}

bool ParseFaultOption(const std::string& text, Step* step, std::string* error) {
    const size_t equals = text.find('=');
    step->kind = StepKind::Fault;
    step->count = 1;
    if (!FaultByName(text.substr(0, equals), &step->fault)) {
        *error = "unknown fault '" + text.substr(0, equals) + "' (" + FaultNames() + ")";
        return false;
    }
    unsigned long long count = 1;
    if (equals != std::string::npos && (!Number(text.substr(equals + 1), 1000000, &count) || count == 0)) {
        *error = "bad fault count '" + text.substr(equals + 1) + "'";
        return false;
    }
    step->count = static_cast<unsigned>(count);
    return true;
}

bool ParseRateOption(const std::string& text, Step* step, std::string* error) {
    const size_t equals = text.find('=');
    step->kind = StepKind::Rate;
    if (equals == std::string::npos) {
        *error = "a rate is KIND=P, e.g. lost-ack=0.1";
        return false;
    }
    if (!FaultByName(text.substr(0, equals), &step->fault)) {
        *error = "unknown fault '" + text.substr(0, equals) + "' (" + FaultNames() + ")";
        return false;
    }
    if (!Probability(text.substr(equals + 1), &step->rate)) {
        *error = "bad probability '" + text.substr(equals + 1) + "' (0 to 1)";
        return false;
    }
    return true;
}

bool ParseBaud(const std::string& text, unsigned* baud, unsigned* bitsPerByte, std::string* error) {
    const size_t comma = text.find(',');
    unsigned long long rate = 0;
    if (!Number(text.substr(0, comma), 100000000, &rate) || rate == 0) {
        *error = "the rate must be a whole number of bits per second from 1 to 100000000, not '" +
                 text.substr(0, comma) + "'";
        return false;
    }
    unsigned bits = 10;
    if (comma != std::string::npos) {
        const std::string frame = text.substr(comma + 1);
        const char parity = frame.size() == 3 ? static_cast<char>(std::toupper(static_cast<unsigned char>(frame[1]))) : 0;
        const bool ok = frame.size() == 3 && frame[0] >= '5' && frame[0] <= '8' &&
                        std::string("NEOMS").find(parity) != std::string::npos && parity != 0 &&
                        (frame[2] == '1' || frame[2] == '2');
        if (!ok) {
            *error = "the frame is data bits, parity and stop bits, as 8N1 or 7E2, not '" + frame + "'";
            return false;
        }
        bits = 1 + unsigned(frame[0] - '0') + (parity == 'N' ? 0u : 1u) + unsigned(frame[2] - '0');
    }
    *baud = static_cast<unsigned>(rate);
    *bitsPerByte = bits;
    return true;
}

std::optional<Step> ParseStep(const std::string& line, std::string* error) {
    error->clear();
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        if (word[0] == '#') break;
        words.push_back(word);
    }
    if (words.empty()) return std::nullopt;
    Step step;
    const std::string& verb = words[0];
    unsigned long long value = 0;
    if (verb == "fault" && (words.size() == 2 || words.size() == 3)) {
        if (!ParseFaultOption(words[1] + (words.size() == 3 ? "=" + words[2] : ""), &step, error)) return std::nullopt;
    } else if (verb == "rate" && words.size() == 3) {
        if (!ParseRateOption(words[1] + "=" + words[2], &step, error)) return std::nullopt;
    } else if (verb == "clear" && words.size() == 1) {
        step.kind = StepKind::Clear;
    } else if (verb == "hint" && words.size() == 1) {
        step.kind = StepKind::Hint;
    } else if (verb == "wait" && words.size() == 2 && Number(words[1], 86400000, &value)) {
        step.kind = StepKind::Wait;
        step.milliseconds = static_cast<unsigned>(value);
    } else if (verb == "idle" && words.size() <= 2) {
        step.kind = StepKind::Idle;
        step.milliseconds = 10000;
        if (words.size() == 2) {
            if (!Number(words[1], 86400000, &value)) {
                *error = "idle takes milliseconds";
                return std::nullopt;
            }
            step.milliseconds = static_cast<unsigned>(value);
        }
    } else if ((verb == "send" || verb == "sendn") && words.size() >= 2) {
        step.kind = StepKind::Send;
        if (!Number(words[1], 0xFFFF, &value)) {
            *error = "bad message type '" + words[1] + "'";
            return std::nullopt;
        }
        step.type = static_cast<std::uint16_t>(value);
        if (verb == "sendn") {
            unsigned long long n = 0;
            if (words.size() != 3 || !Number(words[2], 1020, &n) || n == 0) {
                *error = "sendn takes a type and 1 to 1020 bytes";
                return std::nullopt;
            }
            for (unsigned long long i = 0; i < n; ++i) step.data.push_back(static_cast<std::uint8_t>(i));
            step.data[0] = static_cast<std::uint8_t>(step.type & 0xFF);
        } else {
            if (!Hex(words, 2, &step.data)) {
                *error = "bad hex data";
                return std::nullopt;
            }
            if (step.data.empty()) step.data.push_back(static_cast<std::uint8_t>(step.type & 0xFF));
            if (step.data.size() > 1020) {
                *error = "more data than a message holds (1020 bytes)";
                return std::nullopt;
            }
        }
    } else {
        *error = "cannot read '" + line + "' (fault, rate, clear, send, sendn, hint, wait, idle)";
        return std::nullopt;
    }
    return step;
}

}  // namespace linksim
