// CRC-32 of file contents for the listing: the reflected CRC-32 of zlib, PKZIP and
// Ethernet, chained over pieces so that a file's CRC starts from 0.
#pragma once
#include "engine/core/ZkTypes.h"

class CHECKSUM {
 public:
  virtual ~CHECKSUM() = default;
  virtual u32 Checksum(const void* data, u32 length, u32 previous) = 0;
};

class CRC32 : public CHECKSUM {
 public:
  // polynomial in its usual (most significant bit first) form, 0x04C11DB7.
  explicit CRC32(u32 polynomial);
  ~CRC32() override = default;
  u32 Checksum(const void* data, u32 length, u32 previous) override;
  virtual u32 Update(const void* data, u32 length, u32 previous);

  // table is the byte-at-a-time table; slice[k] advances a byte followed by k
  // zero bytes, so eight bytes are folded in with eight look-ups (slice[0] == table).
  u32 table[256];
  u32 slice[8][256];
  u32 polynomial;
};
