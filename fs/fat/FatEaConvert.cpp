// The OS/2 extended-attribute file across a cluster-size change: its header and
// handle table address the data in clusters, so the file is first padded to whole
// new clusters and its offsets rescaled (old geometry), and afterwards trimmed of
// clusters its attributes no longer need (new geometry).
//
// The header and table are read and checked whole before anything changes: a
// header that lies (no table, a table past 240 groups or the chain, offsets past
// the end or the chain) gives 2004, a rescale that does not fit in 16 bits gives
// 2026, missing room gives 2008, each with nothing written.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/disk/LogIO.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatOpenFile.h"

namespace {

constexpr u32 kGroups = 240;
constexpr u32 kHandlesPerGroup = 128;
constexpr u16 kFreeHandle = 0xFFFF;

ZKSTATUS Exit(ZKSTATUS rc, int line) {
  DbgPrintf("Exiting. File=\"%s\" Line=%d", "ClustSiz", line);
  return rc;
}

u16 Get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
void Put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// The file as this code works on it: its chain, header words and handle table,
// with every used handle's absolute offset in clusters.
struct EA_IMAGE {
  FAT_OPEN_FILE* file = nullptr;
  std::vector<u32> chain;
  u8 header[512] = {};
  std::vector<u8> table;        // bytes after the header sector in the first clusters
  std::vector<u32> base;        // kGroups words (word 16 + g); base[239] is word 255
  std::vector<u32> abs;         // per handle; kFreeHandle for free ones
  ~EA_IMAGE() { delete file; }

  u32 Handles() const { return static_cast<u32>(table.size() / 2); }
  u32 End() const { return base[kGroups - 1]; }
};

// The chain of start, bounded by the cluster count.
ZKSTATUS ReadChain(FAT_VOLUME_INFO* v, u32 start, std::vector<u32>* chain) {
  chain->clear();
  for (u32 c = start; c < FAT_END_OF_CHAIN;) {
    if (c < 2 || c > v->MaxCluster() || chain->size() > v->clusterCount) return ZK_INVALID_CLUSTER;
    chain->push_back(c);
    const u32 n = v->GetNextCluster(c);
    if (n == 0 || FatIsBad(n)) return ZK_INVALID_CLUSTER;
    c = n;
  }
  return chain->empty() ? ZK_INVALID_CLUSTER : ZK_OK;
}

u32 Spc(FAT_FILESYSTEM* fs) { return fs->volumeInfo->sectorsPerCluster; }

// The sector of the file that holds byte sector * 512 of it.
u32 FileSector(FAT_FILESYSTEM* fs, const EA_IMAGE& ea, u32 sector) {
  return fs->volumeInfo->ClusterToSector(ea.chain[sector / Spc(fs)]) + sector % Spc(fs);
}

ZKSTATUS Load(FAT_FILESYSTEM* fs, const char* name, EA_IMAGE* ea) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  ZKSTATUS rc = fatfs::OpenFile(fs, name, &ea->file, 0);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  rc = ReadChain(v, ea->file->StartCluster(), &ea->chain);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  rc = zkLogRead(static_cast<u32>(fs->handle), FileSector(fs, *ea, 0), ea->header, 1);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  const u32 w16 = Get16(ea->header + 32);
  // The table is spc * word 16 - 1 sectors: it must lie in the chain and hold at
  // most 240 groups of handles.
  const u64 tableSectors = static_cast<u64>(Spc(fs)) * w16;
  if (w16 == 0 || w16 > ea->chain.size()) return Exit(ZK_INVALID_CLUSTER, __LINE__);
  if ((tableSectors - 1) * 256 > static_cast<u64>(kGroups) * kHandlesPerGroup) return Exit(ZK_INVALID_CLUSTER, __LINE__);
  try {
    ea->table.assign((tableSectors - 1) * 512, 0);
    ea->base.resize(kGroups);
  } catch (const std::bad_alloc&) {
    return Exit(ZK_NO_MEMORY, __LINE__);
  }
  for (u32 s = 1; s < tableSectors; ++s) {
    rc = zkLogRead(static_cast<u32>(fs->handle), FileSector(fs, *ea, s), &ea->table[(s - 1) * 512], 1);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  for (u32 g = 0; g < kGroups; ++g) ea->base[g] = Get16(ea->header + 32 + 2 * g);
  if (ea->End() > ea->chain.size()) return Exit(ZK_INVALID_CLUSTER, __LINE__);
  ea->abs.assign(ea->Handles(), kFreeHandle);
  u32 previous = w16;
  for (u32 h = 0; h < ea->Handles(); ++h) {
    const u16 off = Get16(&ea->table[2 * h]);
    if (off == kFreeHandle) continue;
    const u32 a = ea->base[h / kHandlesPerGroup] + off;
    // Lengths come from the next used handle: offsets must climb and end by word 255.
    if (a < previous || a >= ea->End()) return Exit(ZK_INVALID_CLUSTER, __LINE__);
    ea->abs[h] = previous = a;
  }
  return ZK_OK;
}

// The length in clusters of used handle h.
u32 Length(const EA_IMAGE& ea, u32 h) {
  for (u32 n = h + 1; n < ea.Handles(); ++n)
    if (ea.abs[n] != kFreeHandle) return ea.abs[n] - ea.abs[h];
  return ea.End() - ea.abs[h];
}

// Clusters inserted at position at (delta > 0) or the delta clusters from at taken
// out (delta < 0), after handle h: the later handles move, and so do the bases of
// later groups that lie past the change. A base before it addresses nothing that
// moved; shifting it too would make the bases fall or wrap.
void Shift(EA_IMAGE* ea, u32 h, u32 at, s64 delta) {
  for (u32 g = h / kHandlesPerGroup + 1; g < kGroups; ++g) {
    u32& b = ea->base[g];
    if (delta > 0 && b >= at) b = static_cast<u32>(b + delta);
    if (delta < 0 && b >= at - delta) b = static_cast<u32>(b + delta);
    else if (delta < 0 && b > at) b = at;
  }
  for (u32 n = h + 1; n < ea->Handles(); ++n)
    if (ea->abs[n] != kFreeHandle) ea->abs[n] = static_cast<u32>(ea->abs[n] + delta);
}

// Header words and table offsets from the bases and absolute offsets; 2026 when
// one does not fit (an offset may not become the free mark).
ZKSTATUS Pack(EA_IMAGE* ea) {
  for (u32 g = 0; g < kGroups; ++g) {
    if (ea->base[g] > 0xFFFF) return Exit(ZK_INVALID_FAT_PARAMETERS, __LINE__);
    Put16(ea->header + 32 + 2 * g, ea->base[g]);
  }
  for (u32 h = 0; h < ea->Handles(); ++h) {
    if (ea->abs[h] == kFreeHandle) continue;
    const u64 off = static_cast<u64>(ea->abs[h]) - ea->base[h / kHandlesPerGroup];
    if (ea->abs[h] < ea->base[h / kHandlesPerGroup] || off >= kFreeHandle) return Exit(ZK_INVALID_FAT_PARAMETERS, __LINE__);
    Put16(&ea->table[2 * h], static_cast<u32>(off));
  }
  return ZK_OK;
}

// Header, table, directory entry and every FAT copy.
ZKSTATUS Store(FAT_FILESYSTEM* fs, EA_IMAGE* ea) {
  const u32 sectors = static_cast<u32>(ea->table.size() / 512);
  if (static_cast<u64>(sectors) + 1 > static_cast<u64>(ea->chain.size()) * Spc(fs)) return Exit(ZK_INVALID_CLUSTER, __LINE__);
  ZKSTATUS rc = zkLogWrite(static_cast<u32>(fs->handle), FileSector(fs, *ea, 0), ea->header, 1);
  for (u32 s = 0; s < sectors && rc == ZK_OK; ++s)
    rc = zkLogWrite(static_cast<u32>(fs->handle), FileSector(fs, *ea, s + 1), &ea->table[s * 512], 1);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  const u32 size = static_cast<u32>(ea->chain.size() * Spc(fs) * 512);
  ea->file->entry[28] = static_cast<u8>(size);
  ea->file->entry[29] = static_cast<u8>(size >> 8);
  ea->file->entry[30] = static_cast<u8>(size >> 16);
  ea->file->entry[31] = static_cast<u8>(size >> 24);
  rc = fs->WriteFat(0);
  if (rc == ZK_OK) rc = ea->file->WriteEntry();
  return rc == ZK_OK ? ZK_OK : Exit(rc, __LINE__);
}

}  // namespace

ZKSTATUS FAT_FILESYSTEM::ConvertEaFileBefore(const char* name, u32 newSpc, bool checkOnly) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!name || !v || !v->fat || newSpc == 0 || v->sectorsPerCluster == 0) return Exit(ZK_BAD_PARAMETER, __LINE__);
  const u32 s = v->sectorsPerCluster;
  if (newSpc % s != 0 && s % newSpc != 0) return Exit(ZK_BAD_PARAMETER, __LINE__);
  EA_IMAGE ea;
  ZKSTATUS rc = Load(this, name, &ea);
  if (rc != ZK_OK) return rc;
  // Where padding goes: (chain index after which, clusters).
  std::vector<std::pair<u32, u32>> pads;
  if (newSpc > s) {
    const u32 g = newSpc / s;
    const u32 w16 = ea.base[0];
    const u32 b = (w16 + g - 1) / g * g;
    if (b > w16) {
      pads.push_back({w16 - 1, b - w16});
      for (u32 i = 1; i < kGroups; ++i)
        if (ea.base[i] >= w16) ea.base[i] += b - w16;
      for (u32& a : ea.abs)
        if (a != kFreeHandle) a += b - w16;
      ea.base[0] = b;
    }
    for (u32 h = 0; h < ea.Handles(); ++h) {
      if (ea.abs[h] == kFreeHandle) continue;
      const u32 m = Length(ea, h);
      const u32 pad = (m + g - 1) / g * g - m;
      if (pad == 0) continue;
      // Chain positions are those before any padding.
      u32 added = 0;
      for (const auto& p : pads) added += p.second;
      pads.push_back({ea.abs[h] + m - 1 - added, pad});
      Shift(&ea, h, ea.abs[h] + m, pad);
    }
    // Bases and offsets in new clusters: every value is now on the new grid.
    for (u32& x : ea.base) x /= g;
    for (u32& a : ea.abs)
      if (a != kFreeHandle) a /= g;
  } else if (newSpc < s) {
    const u32 h = s / newSpc;
    for (u32& x : ea.base) x *= h;
    for (u32& a : ea.abs)
      if (a != kFreeHandle) a *= h;
  }
  rc = Pack(&ea);
  if (rc != ZK_OK) return rc;
  u32 needed = 0;
  for (const auto& p : pads) needed += p.second;
  if (needed > v->GetFreeClusterCount()) return Exit(ZK_LIMITS, __LINE__);
  if (checkOnly) return ZK_OK;

  // The padding: free clusters after the place, filled with 0xFF and linked in.
  std::vector<u8> fill(static_cast<size_t>(s) * 512, 0xFF);
  std::vector<u32> chain;
  chain.reserve(ea.chain.size() + needed);
  size_t next = 0;
  u32 hint = ea.chain[0];
  for (u32 i = 0; i < ea.chain.size(); ++i) {
    chain.push_back(ea.chain[i]);
    while (next < pads.size() && pads[next].first == i) {
      for (u32 k = 0; k < pads[next].second; ++k) {
        u32 c = v->fat->GetNextFreeCluster(std::max(hint, chain.back()) + 1);
        if (c == FAT_NONE || c > v->MaxCluster()) c = v->fat->GetNextFreeCluster(2);
        if (c == FAT_NONE || c > v->MaxCluster()) return Exit(ZK_LIMITS, __LINE__);
        rc = zkLogWrite(static_cast<u32>(handle), v->ClusterToSector(c), fill.data(), s);
        if (rc != ZK_OK) return Exit(rc, __LINE__);
        v->SetNextCluster(c, FAT_END_OF_CHAIN);
        chain.push_back(c);
        hint = c;
      }
      ++next;
    }
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i) v->SetNextCluster(chain[i], chain[i + 1]);
  v->SetNextCluster(chain.back(), FAT_END_OF_CHAIN);
  ea.chain.swap(chain);
  return Store(this, &ea);
}

ZKSTATUS FAT_FILESYSTEM::ConvertEaFileAfter(const char* name) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!name || !v || !v->fat) return Exit(ZK_BAD_PARAMETER, __LINE__);
  EA_IMAGE ea;
  ZKSTATUS rc = Load(this, name, &ea);
  if (rc != ZK_OK) return rc;
  const u32 cb = v->sectorsPerCluster * 512;
  std::vector<bool> drop(ea.chain.size(), false);
  u8 sector[512];
  u32 removed = 0;
  for (u32 h = 0; h < ea.Handles(); ++h) {
    if (ea.abs[h] == kFreeHandle || ea.abs[h] >= 0xFFF7) continue;
    const u32 m = Length(ea, h);
    if (m == 0) continue;
    // Chain positions are those before any trimming (all of it lies before h).
    const u32 at = ea.abs[h] + removed;
    rc = zkLogRead(static_cast<u32>(handle), v->ClusterToSector(ea.chain[at]), sector, 1);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    const u32 needed = (Get16(sector + 26) + 26 + cb - 1) / cb;
    if (needed >= m) continue;
    for (u32 i = at + needed; i < at + m; ++i) drop[i] = true;
    removed += m - needed;
    Shift(&ea, h, ea.abs[h] + needed, -static_cast<s64>(m - needed));
  }
  rc = Pack(&ea);
  if (rc != ZK_OK) return rc;
  std::vector<u32> chain;
  for (u32 i = 0; i < ea.chain.size(); ++i) {
    if (!drop[i]) {
      chain.push_back(ea.chain[i]);
    } else {
      v->SetNextCluster(ea.chain[i], 0);
    }
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i) v->SetNextCluster(chain[i], chain[i + 1]);
  v->SetNextCluster(chain.back(), FAT_END_OF_CHAIN);
  ea.chain.swap(chain);
  return Store(this, &ea);
}
