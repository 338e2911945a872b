// The numbers of the mapping pairs: a header byte (offset count << 4 | length
// count) and two little-endian two's-complement numbers of 1 to 8 bytes each.
#pragma once
#include "engine/core/ZkTypes.h"

// A header, 8 length bytes and 8 offset bytes.
constexpr u32 NTFS_PAIR_MAX_BYTES = 17;

// Counts 1-8 give the number sign-extended from its top byte; any other count 0.
s64 DecodeSigned(u32 count, const u8* bytes);
// The pair at pair, of which bytesLeft bytes are readable: its length and offset
// and the position after it. 1533 when the header is missing or the bytes it
// announces do not fit, before any of them is read. Counts of 9 to 15 take their
// bytes but decode as 0.
ZKSTATUS DecodePair(const u8* pair, u32 bytesLeft, const u8** next, s64* length, s64* offset);
// The fewest bytes that keep the value and its sign (at least one); the count.
u32 EncodeSigned(s64 value, u8* dest);
// The pair in a static buffer (valid until the next call); with the hole flag and
// an offset of 0 no offset bytes. size: 1 + both counts.
const u8* EncodePair(s64 length, s64 offset, u32 hole, u32* size);
