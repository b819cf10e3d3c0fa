#pragma once
// The acknowledged send's retry budgets: each link has its own pair (LLThread_AL::m_nTimeoutsLeft,
// m_nNaksLeft), touched by its send thread only.

#include "win32/Win32.h"

const LONG MAX_TIMEOUT_TRIES = 3;
const LONG MAX_NAK_TRIES = 2;
const DWORD ACK_WAIT_MS = 50;

// Results of one try.
const DWORD ACK_a = 0;
const DWORD NAK_a = 1;
const DWORD TIMEOUT_a = 2;
const DWORD WAIT_FAILED_a = 3;
const DWORD COLLISION_a = 4;
