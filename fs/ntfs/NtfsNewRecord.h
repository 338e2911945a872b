// New records: the system records laid out from their built-in templates, and the
// content every new file or directory record starts with: $STANDARD_INFORMATION,
// $FILE_NAME values (a long name with its DOS name when it needs one), the default
// security descriptor of the old versions and an empty directory index.
#pragma once
#include "engine/core/ZkTypes.h"

class NTFS_FRS;
class NTFS_FILESYSTEM;

// Open mode of a record laid out afresh from its template, nothing read.
constexpr u32 FRS_MODE_SYSTEM = 2;

// Security flags of the default descriptors (0x10: a directory's).
constexpr u32 SECURITY_FLAGS_FILE = 3;
constexpr u32 SECURITY_FLAGS_DIRECTORY = 0x13;

// A row of the system-record templates.
struct FRS_TEMPLATE {
  u32 size;            // bytes; records 0 and 1 count records, 6 and 2 are computed
  u32 attributes;
  u8 securityFlags;
  u8 nameLength;
  char16_t name[10];
  char label[12];
};
// The row of record n for the volume's version: records 0-15, and 24-26 on 3.x.
// Any other record gets no name, size 0, attributes 0 and security flags 3.
FRS_TEMPLATE GetFrsTemplate(u32 majorVersion, u32 n);
// The size of record n's template row as laid out on this volume, and that size
// rounded up to whole clusters.
void TemplateSizes(NTFS_FILESYSTEM* volume, u32 n, const FRS_TEMPLATE& row, u64* size,
                   u64* allocated);
// Lays an open record (mode FRS_MODE_SYSTEM) out from its template.
ZKSTATUS LayOutFromTemplate(NTFS_FRS* frs);

// The record laid out afresh, in use, with sequence number 1: $STANDARD_INFORMATION,
// with a name one $FILE_NAME of name space 3 under the root (or $Extend), and on
// the versions and records that keep their own, a $SECURITY_DESCRIPTOR.
ZKSTATUS BuildNewRecord(NTFS_FRS* frs, u32 nameLength, const char16_t* name, u64 size,
                        u64 allocated, u32 attributes, u32 securityFlags, u32 n);
// All four times now; 48 bytes on 1.x and for the records with their own
// descriptor, else 72 with the security id.
ZKSTATUS InsertStandardInformation(NTFS_FRS* frs, u32 attributes, u32 securityId, u32 n);
// times: creation, modification, record change, access; a zero creation time is
// now and a zero later one the creation time. The parent reference's sequence is
// the parent number's low 16 bits. offset (optional) gets the attribute's place.
ZKSTATUS InsertFileName(NTFS_FRS* frs, u32 nameLength, const char16_t* name, u64 allocated,
                        u64 dataSize, u32 attributes, u8 nameSpace, u32 parent,
                        const u64 times[4], u32* offset);
ZKSTATUS InsertDefaultSecurityDescriptor(NTFS_FRS* frs, u32 securityFlags);
// A resident "$I30" root over $FILE_NAME with collation 1 and only the end entry.
ZKSTATUS InsertEmptyI30Root(NTFS_FRS* frs);
// The names of a new or renamed record under parent: the long name, and before it
// a DOS name when the long name is not a free 8.3 name there (flags 2 marks a
// directory's names). Both are indexed and name the parent with its own sequence.
// dos, when given, is the DOS name already made for it (fits: the long name is one).
ZKSTATUS CreateFileNameAttributes(NTFS_FRS* frs, const char16_t* name, u32 parent,
                                  u32 attributes, u32 flags, const char16_t* dos = nullptr,
                                  u32 fits = 0);
