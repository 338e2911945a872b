// New records: system records from their templates and the first attributes of
// new files and directories.
#include "fs/ntfs/NtfsNewRecord.h"

#include <cstring>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSecurity.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u32 kExtendRecord = 11;

// Indexed by record number; the columns are size, attributes, security flags, name length, name
// and a printable label. In rows 0 and 1 the size counts records, not bytes, and TemplateSizes
// replaces those of rows 2 and 6. A name length of 0 means the record gets no $FILE_NAME.
const FRS_TEMPLATE kTemplates1[16] = {
    {16, 0x6, 1, 4, u"$MFT", "$MFT"},
    {4, 0x6, 1, 8, u"$MFTMirr", "$MFTMirr"},
    {0x100000, 0x6, 1, 8, u"$LogFile", "$LogFile"},
    {0, 0x6, 2, 7, u"$Volume", "$Volume"},
    {0x8CA0, 0x6, 1, 8, u"$AttrDef", "$AttrDef"},
    {0, 0x6, 3, 1, u".", ". (root)"},
    {0, 0x6, 1, 7, u"$Bitmap", "$Bitmap"},
    {0x2000, 0x6, 1, 5, u"$Boot", "$Boot"},
    {0, 0x6, 1, 8, u"$BadClus", "$BadClus"},
    {0, 0x6, 3, 6, u"$Quota", "$Quota"},
    {0x20000, 0x6, 1, 7, u"$UpCase", "$UpCase"},
    {0, 0x6, 2, 0, u"", "FRS 11"},
    {0, 0x6, 2, 0, u"", "FRS 12"},
    {0, 0x6, 2, 0, u"", "FRS 13"},
    {0, 0x6, 2, 0, u"", "FRS 14"},
    {0, 0x6, 2, 0, u"", "FRS 15"},
};

// The same columns for 3.x. BuildNewRecord also reads the security flags straight from this table
// to choose a system record's security id.
const FRS_TEMPLATE kTemplates3[16] = {
    {32, 0x6, 17, 4, u"$MFT", "$MFT"},
    {4, 0x6, 17, 8, u"$MFTMirr", "$MFTMirr"},
    {0x100000, 0x6, 17, 8, u"$LogFile", "$LogFile"},
    {0, 0x6, 18, 7, u"$Volume", "$Volume"},
    {0xA00, 0x6, 17, 8, u"$AttrDef", "$AttrDef"},
    {0, 0x6, 35, 1, u".", ". (root)"},
    {0, 0x6, 17, 7, u"$Bitmap", "$Bitmap"},
    {0x2000, 0x6, 17, 5, u"$Boot", "$Boot"},
    {0, 0x6, 17, 8, u"$BadClus", "$BadClus"},
    {0, 0x20000006, 35, 7, u"$Secure", "$Secure"},
    {0x20000, 0x6, 17, 7, u"$UpCase", "$UpCase"},
    {0, 0x10000006, 34, 7, u"$Extend", "$Extend"},
    {0, 0x6, 2, 0, u"", "FRS 12"},
    {0, 0x6, 2, 0, u"", "FRS 13"},
    {0, 0x6, 2, 0, u"", "FRS 14"},
    {0, 0x6, 2, 0, u"", "FRS 15"},
};

// Entries 0 to 2 stand for records 24 to 26, whose parent is $Extend.
const FRS_TEMPLATE kTemplatesExtend[3] = {
    {0, 0x20000026, 34, 6, u"$Quota", "$Quota"},
    {0, 0x20000026, 34, 6, u"$ObjId", "$ObjId"},
    {0, 0x20000026, 34, 8, u"$Reparse", "$Reparse"},
};

// Records 3, 4, 5, 7 and 12-15 keep their own descriptor and the short
// $STANDARD_INFORMATION on 3.x.
bool KeepsOwnDescriptor(u32 n) { return n == 3 || n == 4 || n == 5 || n == 7 || (n >= 12 && n <= 15); }

}  // namespace

// Any other number gets an unnamed row of size 0 with file security, so callers need no range
// check of their own.
FRS_TEMPLATE GetFrsTemplate(u32 majorVersion, u32 n) {
  if (n < 16) return majorVersion >= 3 ? kTemplates3[n] : kTemplates1[n];
  if (majorVersion >= 3 && n >= 24 && n <= 26) return kTemplatesExtend[n - 24];
  return FRS_TEMPLATE{0, 0, SECURITY_FLAGS_FILE, 0, u"", ""};
}

void TemplateSizes(NTFS_FILESYSTEM* volume, u32 n, const FRS_TEMPLATE& row, u64* size,
                   u64* allocated) {
  // With 1024-byte records, record 0 on 3.x takes 32 x 1024 = 32768 bytes. The volume bitmap is
  // rounded up to whole 8-byte words: 100 clusters become 128 bits, or 16 bytes.
  u64 s = row.size;
  if (n == 0 || n == 1) s = static_cast<u64>(row.size) * volume->RecordBytes();
  else if (n == 6) s = (volume->ClusterCount() + 63) / 64 * 64 / 8;
  else if (n == 2)
    s = DefaultLogFileSize(static_cast<u64>(volume->ClusterBytes()) * volume->ClusterCount(),
                           volume->MajorVersion());
  *size = s;
  *allocated = volume->RoundToClusters(s);
}

ZKSTATUS LayOutFromTemplate(NTFS_FRS* frs) {
  if (!frs || !frs->Volume()) return ZK_BAD_PARAMETER;
  NTFS_FILESYSTEM* v = frs->Volume();
  const u32 n = frs->Number();
  const FRS_TEMPLATE row = GetFrsTemplate(v->MajorVersion(), n);
  u64 size = 0, allocated = 0;
  TemplateSizes(v, n, row, &size, &allocated);
  return BuildNewRecord(frs, row.nameLength, row.name, size, allocated, row.attributes,
                        row.securityFlags, n);
}

// Formats the record's buffer and adds the first attributes. size and allocated end up only in the
// $FILE_NAME value; no data attribute is made here. After a failed insert the buffer stays partly
// built and marked dirty.
ZKSTATUS BuildNewRecord(NTFS_FRS* frs, u32 nameLength, const char16_t* name, u64 size,
                        u64 allocated, u32 attributes, u32 securityFlags, u32 n) {
  if (!frs || !frs->Base()) return ZK_BAD_PARAMETER;
  NTFS_FILESYSTEM* v = frs->Volume();
  const bool v3 = v->MajorVersion() >= 3;
  u32 securityId = 0;
  u32 parent = NTFS_ROOT_RECORD;
  if (v3) {
    if (n < 16) {
      // System records take fixed ids by table, whatever securityFlags the caller passed. The
      // root's flags, 35 or 0x23, contain 0x20 and give the second id; the 17 or 0x11 of $MFT
      // gives the first.
      securityId = (kTemplates3[n].securityFlags & 0x20) ? FIRST_SECURITY_ID + 1 : FIRST_SECURITY_ID;
    } else if (n >= 24 && n <= 26) {
      securityId = FIRST_SECURITY_ID + 1;
      parent = kExtendRecord;
    } else {
      // Both defaults are asked for before the record's bytes are touched, so a failure here
      // leaves the buffer as it was.
      ZKSTATUS rc = GetDefaultSecurityId(v, 0);
      if (rc == ZK_OK) rc = GetDefaultSecurityId(v, 0x10);
      if (rc != ZK_OK) return rc;
      securityId = (securityFlags & 0x10) ? v->directorySecurityId : v->fileSecurityId;
    }
  }
  u16 flags = FRS_IN_USE;
  if (attributes & NTFS_FLAG_DIRECTORY) flags |= FRS_DIRECTORY;
  // Bit 0x20000000, set for $Secure and the three records under $Extend, becomes the view index
  // flag in the record header.
  if (attributes & 0x20000000) flags |= FRS_VIEW_INDEX;
  flags |= static_cast<u16>(attributes & 0x04);
  u8* r = frs->Base();
  v->FormatFrs(r, flags, n);
  Put16(r + FRS_SEQUENCE, 1);
  frs->MarkDirty(n);
  ZKSTATUS rc = InsertStandardInformation(frs, attributes, securityId, n);
  if (rc == ZK_OK && nameLength) {
    // Zero times make InsertFileName fall back to the current time.
    const u64 times[4] = {};
    rc = InsertFileName(frs, nameLength, name, allocated, size, attributes, FN_WIN32_DOS, parent,
                        times, nullptr);
  }
  // Pairs with InsertStandardInformation: a record whose value has no security id gets a
  // descriptor attribute of its own. That means every record below 3.0 and only the listed ones
  // from 3.0 on.
  if (rc == ZK_OK && (!v3 || KeepsOwnDescriptor(n))) rc = InsertDefaultSecurityDescriptor(frs, securityFlags);
  return rc;
}

ZKSTATUS InsertStandardInformation(NTFS_FRS* frs, u32 attributes, u32 securityId, u32 n) {
  if (!frs || !frs->Volume()) return ZK_BAD_PARAMETER;
  // The long form has 72 bytes with the security id at 52, the short one 48. The array has room
  // for either, and only the length passed on differs.
  const bool longForm = frs->Volume()->MajorVersion() >= 3 && !KeepsOwnDescriptor(n);
  u8 value[72] = {};
  const u64 now = NtfsTimeNow();
  for (u32 i = 0; i < 4; ++i) Put64(value + 8 * i, now);
  Put32(value + 32, attributes);
  if (longForm) Put32(value + 52, securityId);
  return frs->InsertResidentAttr(ATTR_TYPE_STANDARD_INFORMATION, 0, nullptr, longForm ? 72 : 48,
                                 value, nullptr);
}

ZKSTATUS InsertFileName(NTFS_FRS* frs, u32 nameLength, const char16_t* name, u64 allocated,
                        u64 dataSize, u32 attributes, u8 nameSpace, u32 parent,
                        const u64 times[4], u32* offset) {
  if (!frs || !name || !nameLength || nameLength > 255) return ZK_BAD_PARAMETER;
  // A fixed part and two bytes per character, without a terminator: $MFT takes 66 + 8 = 74 bytes.
  std::vector<u8> value(FN_NAME + 2 * nameLength, 0);
  u8* p = value.data();
  // The parent's sequence number is taken to equal its record number, so parent 5 gives
  // 0x0005000000000005. CreateFileNameAttributes writes the real reference over it afterwards.
  Put64(p + FN_PARENT, parent | static_cast<u64>(parent & 0xFFFF) << 48);
  u64 created = times ? times[TIME_CREATED] : 0;
  if (!created) created = NtfsTimeNow();
  Put64(p + FN_CREATED, created);
  // A missing time takes the creation time, not a fresh clock reading, so the four agree when none
  // is given.
  for (u32 i = 1; i < 4; ++i) {
    const u64 t = times ? times[i] : 0;
    Put64(p + FN_CREATED + 8 * i, t ? t : created);
  }
  Put64(p + 40, allocated);
  Put64(p + FN_DATA_SIZE, dataSize);
  Put32(p + FN_FLAGS, attributes);
  p[FN_NAME_LENGTH] = static_cast<u8>(nameLength);
  p[FN_NAMESPACE] = nameSpace;
  for (u32 i = 0; i < nameLength; ++i) Put16(p + FN_NAME + 2 * i, static_cast<u16>(name[i]));
  return frs->InsertResidentAttr(ATTR_TYPE_FILE_NAME, 0, nullptr, static_cast<u32>(value.size()),
                                 p, offset);
}

ZKSTATUS InsertDefaultSecurityDescriptor(NTFS_FRS* frs, u32 securityFlags) {
  if (!frs) return ZK_BAD_PARAMETER;
  std::vector<u8> descriptor;
  DefaultSecurityDescriptor(securityFlags, &descriptor);
  // Type 0x50 is $SECURITY_DESCRIPTOR, an unnamed attribute stored in the record itself.
  return frs->InsertResidentAttr(0x50, 0, nullptr, static_cast<u32>(descriptor.size()),
                                 descriptor.data(), nullptr);
}

ZKSTATUS InsertEmptyI30Root(NTFS_FRS* frs) {
  if (!frs || !frs->Volume()) return ZK_BAD_PARAMETER;
  u8 value[NTFS_EMPTY_ROOT_BYTES];
  const ZKSTATUS rc = BuildEmptyIndexRoot(frs->Volume(), ATTR_TYPE_FILE_NAME, COLLATION_FILE_NAME, value);
  if (rc != ZK_OK) return rc;
  return frs->InsertResidentAttr(ATTR_TYPE_INDEX_ROOT, 4, u"$I30", sizeof value, value, nullptr);
}

// Gives a record its name attributes in the parent directory. A caller that already has a short
// name passes it in made, and madeFits is then taken at its word; otherwise the volume makes one.
// Only the record is changed here, no directory index.
ZKSTATUS CreateFileNameAttributes(NTFS_FRS* frs, const char16_t* name, u32 parent,
                                  u32 attributes, u32 flags, const char16_t* made, u32 madeFits) {
  if (!frs || !name || !frs->Base()) return ZK_BAD_PARAMETER;
  NTFS_FILESYSTEM* v = frs->Volume();
  const u32 n = frs->Number();
  // Times that cannot be read cost only a warning, since InsertFileName fills in zero ones.
  u64 times[4] = {};
  if (v->GetDateTime(n, &times[TIME_CREATED], &times[TIME_ACCESSED], &times[TIME_MODIFIED],
                     &times[TIME_CHANGED]) != ZK_OK)
    DbgPrintf("CreateFileNameAttributes: [Warning] Unable to get file date and time\n");
  char16_t dos[13] = {};
  u32 fits = madeFits;
  ZKSTATUS rc = ZK_OK;
  if (made) {
    for (u32 i = 0; i < 12 && made[i]; ++i) dos[i] = made[i];
  } else {
    rc = v->MakeShortName(dos, sizeof dos, name, parent, &fits);
    if (rc != ZK_OK) return rc;
  }
  if (flags & 2) attributes |= NTFS_FLAG_DIRECTORY;
  u64 reference = 0;
  // Looked up before the first insert, so a parent that cannot be read leaves the record without a
  // half-made set of names.
  rc = RecordReference(v, parent, &reference);
  if (rc != ZK_OK) return rc;
  u32 length = 0;
  while (name[length]) ++length;
  // The value's own fields: the parent with its sequence, the record indexed.
  auto finish = [&](u32 at) {
    // at counts from the start of the record, and the address is worked out from the base on each
    // call.
    u8* a = frs->Base() + at;
    // Byte 22 of a resident attribute's header is its indexed flag, which marks the name as also
    // held in a directory index.
    a[22] = 1;
    u8* value = a + Get16(a + ATTR_VALUE_OFFSET);
    Put64(value + FN_PARENT, reference);
    Put32(value + FN_FLAGS, attributes);
  };
  u32 at = 0;
  // A name that is its own short name gets one attribute, FN_WIN32_DOS. Otherwise two are added,
  // FN_DOS first and then FN_WIN32 with the full name.
  if (!fits) {
    u32 dosLength = 0;
    while (dosLength < 12 && dos[dosLength]) ++dosLength;
    rc = InsertFileName(frs, dosLength, dos, 0, 0, attributes, FN_DOS, parent, times, &at);
    if (rc != ZK_OK) {
      DbgPrintf("CreateFileNameAttributes failed adding short file name. zkRet == %d\n", static_cast<int>(rc));
      return rc;
    }
    // Must come before the second insert, which reuses at and may shift the attributes in the
    // record.
    finish(at);
  }
  rc = InsertFileName(frs, length, name, 0, 0, attributes, fits ? FN_WIN32_DOS : FN_WIN32, parent,
                      times, &at);
  if (rc != ZK_OK) {
    DbgPrintf("CreateFileNameAttributes failed adding file name. zkRet == %d\n", static_cast<int>(rc));
    return rc;
  }
  finish(at);
  // finish writes directly into the record's bytes, so the record is marked dirty once more after
  // the last of these changes.
  frs->MarkDirty(n);
  return ZK_OK;
}
