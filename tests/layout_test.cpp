// The layouts the controller and the device are built against. On a 32-bit build (Linux -m32 or
// Windows) they are the defined ones; a 64-bit build keeps the natural layout, with pointers of
// 8 bytes, and is checked against that so that neither drifts.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "linkdriver/LinkDevice.h"
#include "linklayer/LinkMessages.h"
#include "linklayer/PriorityQueue.h"
#include "message/MessageSL.h"

namespace {

struct Layout {
    std::string name;
    size_t actual;
    size_t defined32;
    size_t natural64;
};

size_t OffsetIn(const void* whole, const void* part) {
    return static_cast<size_t>(static_cast<const BYTE*>(part) - static_cast<const BYTE*>(whole));
}

TEST(Layout, RecordsAndDeviceBufferAreAsDefined) {
    CMessageSL* record = CMessageSL::Create(0, 0, 0);
    QueueItem item{};
    DRIVER_PACKET packet{};
    const Layout layouts[] = {
        {"sizeof(CMessageSL)", sizeof(CMessageSL), 1052, 1056},
        {"CMessageSL::m_spare1", OffsetIn(record, &record->m_spare1), 4, 8},
        {"CMessageSL::m_param1", OffsetIn(record, &record->m_param1), 8, 12},
        {"CMessageSL::m_type", OffsetIn(record, &record->m_type), 12, 16},
        {"CMessageSL::m_param2", OffsetIn(record, &record->m_param2), 16, 20},
        {"CMessageSL::m_priority", OffsetIn(record, &record->m_priority), 20, 24},
        {"CMessageSL::m_spare2", OffsetIn(record, &record->m_spare2), 24, 28},
        {"CMessageSL::m_data", OffsetIn(record, &record->m_data), 28, 32},
        {"CMessageSL::m_dataLength", OffsetIn(record, &record->m_dataLength), 1048, 1052},
        {"init record size", LL_INIT_RECORD_SIZE, 136, 140},
        {"init record handler offset", LL_INIT_HANDLER_OFFSET, 132, 132},
        {"sizeof(QueueItem)", sizeof(QueueItem), 12, 24},
        {"QueueItem::m_pMessage", OffsetIn(&item, &item.m_pMessage), 4, 8},
        {"QueueItem::m_param", OffsetIn(&item, &item.m_param), 8, 16},
        {"sizeof(DRIVER_PACKET)", sizeof(DRIVER_PACKET), 268, 268},
        {"DRIVER_PACKET::ucData", OffsetIn(&packet, &packet.ucData), 0, 0},
        {"DRIVER_PACKET::ulReserved", OffsetIn(&packet, &packet.ulReserved), 260, 260},
        {"DRIVER_PACKET::ulLength", OffsetIn(&packet, &packet.ulLength), 264, 264},
    };
    CMessageSL::Destroy(record);
    for (const Layout& layout : layouts) {
        EXPECT_EQ(layout.actual, sizeof(void*) == 4 ? layout.defined32 : layout.natural64) << layout.name;
    }
}

#if defined(_WIN32)
// The host includes the real <windows.h> as the library does: both see its 24-byte critical
// section, so the queue the host posts into inline is the one the library built.
TEST(Layout, PriorityQueueStandsOnTheSystemsCriticalSection) {
    EXPECT_EQ(sizeof(CRITICAL_SECTION), sizeof(void*) == 4 ? 24u : 40u);
}
#endif

}  // namespace
