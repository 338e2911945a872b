// Directory-entry lists.
#include "engine/fsbase/DirList.h"

#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Memory.h"

namespace {

// Keeps directory entries in one array that grows in fixed steps and owns private copies of their
// texts. Both add calls run through Append, which makes room, copies the strings and stores the
// finished entry last. The getters copy an entry out by index, except GetNameAt, which lends the
// stored pointer. Sort reorders the array in place, so an index taken before it may mean another
// entry afterwards. Texts come from new[] and the array from zkGetMemory, and each has to be
// released by its own counterpart.
const DATE_REC kDefaultDate = {1, 1, 0, 0};   // 1 January 1980
const TIME_REC kDefaultTime = {0, 0, 0, 0};

// A null text becomes an empty string, so a null result means only that memory ran out. The caller
// owns the copy and releases it with delete[].
char* CopyText(const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  char* copy = new (std::nothrow) char[n + 1];
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

// Copies at most length - 1 bytes and always terminates.
void CopyCut(char* dst, u32 length, const char* src) {
  if (!dst || length == 0) return;
  if (!src) src = "";
  size_t n = std::strlen(src);
  // Room for the terminator comes off first: "README" into 4 bytes gives n = 3 and the result
  // "REA". The cut is not reported to the caller.
  if (n > length - 1) n = length - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// Null outputs are skipped, which is what lets callers of the getters leave out the details they
// don't need.
void CopyOut(const DIR_LIST_ENTRY& e, u64* size, DATE_REC* modDate, TIME_REC* modTime,
             u32* position, DATE_REC* creDate, TIME_REC* creTime, DATE_REC* accDate,
             TIME_REC* accTime) {
  if (size) *size = e.size;
  if (modDate) *modDate = e.modDate;
  if (modTime) *modTime = e.modTime;
  if (position) *position = e.position;
  if (creDate) *creDate = e.creDate;
  if (creTime) *creTime = e.creTime;
  if (accDate) *accDate = e.accDate;
  if (accTime) *accTime = e.accTime;
}

// "\DOS\A.TXT" gives "A.TXT" and "\DOS\" gives an empty string. A null name or one without a
// backslash gives null, which CompareTails treats as a tie.
const char* NameTail(const char* name) {
  const char* slash = name ? std::strrchr(name, '\\') : nullptr;
  return slash ? slash + 1 : nullptr;
}

// Text after the last "\", unsigned bytes; names without one compare as equal.
int CompareTails(const DIR_LIST_ENTRY& a, const DIR_LIST_ENTRY& b) {
  const char* ta = NameTail(a.name);
  const char* tb = NameTail(b.name);
  if (!ta || !tb) return 0;
  return std::strcmp(ta, tb);   // strcmp compares as unsigned char
}

// Merge sort: stable, and well defined whatever the comparison answers.
template <class Less>
void MergeSort(DIR_LIST_ENTRY* a, DIR_LIST_ENTRY* tmp, u32 n, Less less) {
  // Merges neighbouring sorted stretches of width entries, doubling the width each pass. tmp must
  // hold n entries. With n = 5 the passes use widths 1, 2 and 4.
  for (u32 width = 1; width < n; width *= 2) {
    for (u32 lo = 0; lo < n; lo += 2 * width) {
      // Both bounds are clipped to n, so a last stretch without a partner has an empty right half
      // and is just copied across.
      u32 mid = lo + width < n ? lo + width : n;
      u32 hi = lo + 2 * width < n ? lo + 2 * width : n;
      // The right entry goes first only when it is strictly less. On a tie the left one is taken,
      // and this keeps the sort stable.
      u32 i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = less(a[j], a[i]) ? a[j++] : a[i++];
      while (i < mid) tmp[k++] = a[i++];
      while (j < hi) tmp[k++] = a[j++];
    }
    // Entries move as raw bytes, string pointers included. tmp holds only borrowed pointers, so
    // releasing it must not release any text.
    std::memcpy(a, tmp, sizeof(DIR_LIST_ENTRY) * n);
    // A width above half of n has already merged everything. Leaving here also keeps the doubling
    // from overflowing for a large n.
    if (width > n / 2) break;
  }
}

}  // namespace

DIR_LIST::~DIR_LIST() {
  for (u32 i = 0; i < count; ++i) {
    delete[] entries[i].name;
    delete[] entries[i].shortName;
  }
  if (entries) (void)zkFreeMemory(&entries);  // a free: nothing to report
}

// Nothing is allocated until the first add: with count and capacity both 0, Append takes its
// growth path at once.
DIR_LIST::DIR_LIST() : entries(nullptr), count(0), capacity(0), detailsWanted(0) {}

// On failure the count is unchanged and the earlier entries stay readable. The array may have
// grown by then, which only leaves spare room for the next call.
ZKSTATUS DIR_LIST::Append(const char* name, const char* shortName, bool withShort,
                          u32 attributes, u32 sizeLow, u32 sizeHigh, const DATE_REC* modDate,
                          const TIME_REC* modTime, u32 position, const DATE_REC* creDate,
                          const TIME_REC* creTime, const DATE_REC* accDate,
                          const TIME_REC* accTime) {
  if (count >= capacity) {
    // Capacity goes 0, 2048, 4096 and so on. The product is formed in 64 bits because zkGetMemory
    // takes a 32-bit size, and a truncated one would yield an array that is too small.
    u64 bigger = static_cast<u64>(capacity) + DIR_LIST_GROWTH;
    u64 bytes = bigger * sizeof(DIR_LIST_ENTRY);
    if (bytes > 0xFFFFFFFFULL) return ZK_NO_MEMORY;
    DIR_LIST_ENTRY* grown = nullptr;
    if (zkGetMemory(static_cast<u32>(bytes), &grown) != ZK_OK || !grown) return ZK_NO_MEMORY;
    // Only entries below the count are ever read, and each is written whole when
    // added: the rest of the array need not be cleared (most lists stay short).
    if (entries) {
      // Only the structures move; the texts stay where they are, so pointers handed out by
      // GetNameAt survive growth.
      std::memcpy(grown, entries, sizeof(DIR_LIST_ENTRY) * count);
      (void)zkFreeMemory(&entries);  // a free: nothing to report
    }
    entries = grown;
    capacity = static_cast<u32>(bigger);
  }
  // Zeroing leaves shortName null unless withShort is set. A null short name passed with withShort
  // set is stored as an empty string instead, so the two cases stay distinct.
  DIR_LIST_ENTRY e{};
  e.name = CopyText(name);
  if (!e.name) return ZK_NO_MEMORY;
  if (withShort) {
    e.shortName = CopyText(shortName);
    if (!e.shortName) {
      // The entry is not in the array yet, so the destructor would not find this copy.
      delete[] e.name;
      return ZK_NO_MEMORY;
    }
  }
  e.attributes = attributes;
  // The widening has to come before the shift: sizeHigh 1 with sizeLow 0 gives 4,294,967,296.
  e.size = (static_cast<u64>(sizeHigh) << 32) | sizeLow;
  e.position = position;
  e.modDate = modDate ? *modDate : kDefaultDate;
  e.modTime = modTime ? *modTime : kDefaultTime;
  e.creDate = creDate ? *creDate : kDefaultDate;
  e.creTime = creTime ? *creTime : kDefaultTime;
  e.accDate = accDate ? *accDate : kDefaultDate;
  e.accTime = accTime ? *accTime : kDefaultTime;
  entries[count++] = e;
  return ZK_OK;
}

// Entries added this way have no short name, so GetAtWithShortName refuses them.
ZKSTATUS DIR_LIST::Add(const char* name, u32 attributes, u32 sizeLow, u32 sizeHigh,
                       const DATE_REC* modDate, const TIME_REC* modTime, u32 position,
                       const DATE_REC* creDate, const TIME_REC* creTime,
                       const DATE_REC* accDate, const TIME_REC* accTime) {
  return Append(name, nullptr, false, attributes, sizeLow, sizeHigh, modDate, modTime, position,
                creDate, creTime, accDate, accTime);
}

ZKSTATUS DIR_LIST::AddWithShortName(const char* name, const char* shortName, u32 attributes,
                                    u32 sizeLow, u32 sizeHigh, const DATE_REC* modDate,
                                    const TIME_REC* modTime, u32 position,
                                    const DATE_REC* creDate, const TIME_REC* creTime,
                                    const DATE_REC* accDate, const TIME_REC* accTime) {
  return Append(name, shortName, true, attributes, sizeLow, sizeHigh, modDate, modTime,
                position, creDate, creTime, accDate, accTime);
}

ZKSTATUS DIR_LIST::GetAt(u32 index, char* nameBuffer, u32 bufferLength, u32* attributes,
                         u64* size, DATE_REC* modDate, TIME_REC* modTime, u32* position,
                         DATE_REC* creDate, TIME_REC* creTime, DATE_REC* accDate,
                         TIME_REC* accTime) {
  // The index is tested first, so a bad index together with a null buffer reports
  // ZK_ILLEGAL_OPERATION. GetAtWithShortName tests in the opposite order.
  if (index >= count) return ZK_ILLEGAL_OPERATION;
  if (!attributes || !nameBuffer || bufferLength == 0) return ZK_BAD_PARAMETER;
  const DIR_LIST_ENTRY& e = entries[index];
  CopyCut(nameBuffer, bufferLength, e.name);
  *attributes = e.attributes;
  CopyOut(e, size, modDate, modTime, position, creDate, creTime, accDate, accTime);
  return ZK_OK;
}

ZKSTATUS DIR_LIST::GetAtWithShortName(u32 index, char* nameBuffer, u32 nameLength,
                                      char* shortBuffer, u32 shortLength, u32* attributes,
                                      u64* size, DATE_REC* modDate, TIME_REC* modTime,
                                      u32* position, DATE_REC* creDate, TIME_REC* creTime,
                                      DATE_REC* accDate, TIME_REC* accTime) {
  if (!nameBuffer || !shortBuffer || !attributes || nameLength == 0 || shortLength == 0)
    return ZK_BAD_PARAMETER;
  if (index >= count) return ZK_ILLEGAL_OPERATION;
  const DIR_LIST_ENTRY& e = entries[index];
  // Checked before anything is written, so the buffers are untouched when the entry lacks a short
  // name.
  if (!e.shortName) return ZK_ILLEGAL_OPERATION;
  CopyCut(nameBuffer, nameLength, e.name);
  CopyCut(shortBuffer, shortLength, e.shortName);
  *attributes = e.attributes;
  CopyOut(e, size, modDate, modTime, position, creDate, creTime, accDate, accTime);
  return ZK_OK;
}

// Lends the list's own text without a copy. It stays valid until the list is destroyed, and the
// caller must not release it.
ZKSTATUS DIR_LIST::GetNameAt(u32 index, const char** name) {
  if (index >= count) return ZK_ILLEGAL_OPERATION;
  if (!name) return ZK_BAD_PARAMETER;
  *name = entries[index].name;
  return ZK_OK;
}

// Attributes are ordered first, then names within each run of equal attributes. With a name flag
// alone, only neighbours that already share attributes are sorted: attributes 32, 16, 32 stay
// exactly as they are.
ZKSTATUS DIR_LIST::Sort(u32 flags) {
  if (count < 2) return ZK_OK;
  DIR_LIST_ENTRY* tmp = nullptr;
  // The 32-bit size cannot overflow, since count never exceeds a capacity whose byte size Append
  // has already checked.
  if (zkGetMemory(static_cast<u32>(sizeof(DIR_LIST_ENTRY) * count), &tmp) != ZK_OK || !tmp)
    return ZK_NO_MEMORY;

  if (flags & DIR_SORT_ATTR_ASC) {
    MergeSort(entries, tmp, count, [](const DIR_LIST_ENTRY& a, const DIR_LIST_ENTRY& b) {
      return a.attributes < b.attributes;
    });
  } else if (flags & DIR_SORT_ATTR_DESC) {
    MergeSort(entries, tmp, count, [](const DIR_LIST_ENTRY& a, const DIR_LIST_ENTRY& b) {
      return a.attributes > b.attributes;
    });
  }

  if (flags & (DIR_SORT_NAME_ASC | DIR_SORT_NAME_DESC)) {
    // Ascending wins when both name flags are set, as it does for the attribute flags above.
    bool ascending = (flags & DIR_SORT_NAME_ASC) != 0;
    u32 start = 0;
    while (start < count) {
      // end is exclusive. Every group is at most count entries long, so each sort can reuse tmp
      // from its beginning.
      u32 end = start + 1;
      while (end < count && entries[end].attributes == entries[start].attributes) ++end;
      if (end - start > 1) {
        if (ascending)
          MergeSort(entries + start, tmp, end - start,
                    [](const DIR_LIST_ENTRY& a, const DIR_LIST_ENTRY& b) {
                      return CompareTails(a, b) < 0;
                    });
        else
          MergeSort(entries + start, tmp, end - start,
                    [](const DIR_LIST_ENTRY& a, const DIR_LIST_ENTRY& b) {
                      return CompareTails(a, b) > 0;
                    });
      }
      start = end;
    }
  }
  (void)zkFreeMemory(&tmp);  // a free: nothing to report

  DbgPrintf("Sorted Directory List\n-------------------------\n");
  for (u32 i = 0; i < count; ++i)
    DbgPrintf("[%03lu] %03lu:  %s", i, entries[i].attributes, entries[i].name);
  return ZK_OK;
}
