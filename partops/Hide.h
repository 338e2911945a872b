// Hiding and unhiding a partition: its type byte switched between the visible and
// the hidden form, the boot flag dropped on the way to hidden.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// enHide flags.
constexpr u32 HIDE_FLAG_CALLER_LOCKED = 0x1;   // the caller locked and dismounted it

constexpr u32 HIDE_QUESTION_FLAGS = 0x400C;
constexpr u32 HIDE_ANSWER_DECLINE = 5;

// Hides the partition when its record may be hidden (permitted-operations bit),
// else unhides it. A type without another form changes nothing and gives 0;
// 7 when a question is declined, 4 for a missing record.
ZKSTATUS enHide(PART_INFO* pi, u32 flags);
// The other form of a type, or the type itself when it has none.
u8 HiddenTypeOf(u8 visible);
u8 VisibleTypeOf(u8 hidden);
