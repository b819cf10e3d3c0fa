#pragma once
// The pcapng block and option codes this project writes and reads.

#include <cstdint>

namespace linkcapture::pcapng {

const std::uint32_t kSectionHeader = 0x0A0D0D0A;
const std::uint32_t kInterfaceDescription = 0x00000001;
const std::uint32_t kSimplePacket = 0x00000003;
const std::uint32_t kEnhancedPacket = 0x00000006;
const std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

const std::uint16_t kOptEnd = 0;
const std::uint16_t kOptComment = 1;
const std::uint16_t kOptShbUserAppl = 4;
const std::uint16_t kOptIfName = 2;
const std::uint16_t kOptIfTsResol = 9;
const std::uint16_t kOptIfTsOffset = 14;
const std::uint16_t kOptEpbFlags = 2;

// epb_flags bits 0-1.
const std::uint32_t kFlagInbound = 1;
const std::uint32_t kFlagOutbound = 2;

}  // namespace linkcapture::pcapng
