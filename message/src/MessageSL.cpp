#include "message/MessageSL.h"

#include <cstring>

namespace {
// Built by the library's static initialisation, before any export can be called; 100 records
// in advance, 10 more each time the pool runs dry.
CAutoConstruct_t<CMessageSL> g_messagePool(nullptr, 0, true, 100, 10);
}  // namespace

CAutoConstruct_t<CMessageSL>* CMessageSL::m_autoConstr = &g_messagePool;

CMessageSL::CMessageSL()
    : m_spare1(0), m_param1(0), m_type(0), m_param2(0), m_priority(1), m_spare2(0) {}

CMessageSL::~CMessageSL() {}

CMessageSL::CMessageSL(const CMessageSL& other)
    : m_spare1(other.m_spare1),
      m_param1(other.m_param1),
      m_type(other.m_type),
      m_param2(other.m_param2),
      m_priority(other.m_priority),
      m_spare2(other.m_spare2),
      m_dataLength(other.m_dataLength) {
    std::memcpy(m_data, other.m_data, sizeof(m_data));
}

CMessageSL& CMessageSL::operator=(const CMessageSL& other) {
    if (this != &other) {
        m_spare1 = other.m_spare1;
        m_param1 = other.m_param1;
        m_type = other.m_type;
        m_param2 = other.m_param2;
        m_priority = other.m_priority;
        m_spare2 = other.m_spare2;
        std::memcpy(m_data, other.m_data, sizeof(m_data));
        m_dataLength = other.m_dataLength;
    }
    return *this;
}

CMessageSL* CMessageSL::Create(DWORD param1, DWORD param2, DWORD type) {
    CMessageSL* record = m_autoConstr->Take();
    // The record is out of the pool: preparing it needs no lock.
    record->m_param1 = param1;
    record->m_param2 = param2;
    record->m_type = type;
    record->m_priority = 1;
    record->m_dataLength = 0;
    std::memset(record->m_data, 0, CREATE_CLEAR_SIZE);
    return record;
}

void CMessageSL::Destroy(CMessageSL* record) {
    if (record != nullptr) m_autoConstr->Give(record);
}

const CAutoConstruct_t<CMessageSL>& CMessageSL::GetPool() { return *m_autoConstr; }
