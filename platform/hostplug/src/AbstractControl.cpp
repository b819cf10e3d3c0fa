/*
 * Defines message construction, with id 0 by default, and empty destructors.
 */
#include "hostplug/AbstractControl.h"

CControllerMsg_t::CControllerMsg_t() : m_id(0) {}

CControllerMsg_t::CControllerMsg_t(uint32_t id) : m_id(id) {}

CControllerMsg_t::~CControllerMsg_t() {}

CAbstractControl::~CAbstractControl() {}
