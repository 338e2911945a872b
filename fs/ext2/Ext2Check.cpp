// The ext2/ext3 check driver: the problem table, the reports, the pass runner with
// its restarts, and the engine entry that mounts the volume around it.
#include "fs/ext2/Ext2Check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Progress.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"

namespace {

}  // namespace

// Runs a fixed list of check passes over a mounted ext2 or ext3 volume and turns what they find
// into reports to the host. A pass hands a problem code to ext2CheckProblem, which looks up its
// row here, reports it and answers whether to repair. Refusals, library failures and cancels
// become flags in the shared context, which the runner tests before each pass. ext2CheckWith
// mounts the volume, mounts it again when a pass asks for a restart, and turns the final flags and
// the closing unmount into one status.
const EXT2_PROBLEM_ROW EXT2_PROBLEM_TABLE[] = {
    // Superblock checks (not run here).
    {0x000001, 1201, 0x80, 0}, {0x000002, 1201, 0x80, 0}, {0x000003, 1201, 0x80, 0},
    {0x000004, 1201, 0x80, 0}, {0x000005, 1201, 0x80, 0}, {0x000006, 1201, 0x80, 0},
    {0x000007, 1201, 0x80, 0}, {0x000008, 1201, 0x80, 0}, {0x00000B, 1201, 0x80, 0},
    {0x000009, 1202, 0x20, 0},
    // Pass headers and other silent rows.
    {0x010000, 0, 0x20, 0x2}, {0x01001B, 0, 0x20, 0x2}, {0x01001C, 0, 0x20, 0x2},
    {0x01002D, 0, 0x20, 0x2}, {0x020000, 0, 0x20, 0x2}, {0x030000, 0, 0x20, 0x2},
    {0x040000, 0, 0x20, 0x2}, {0x050000, 0, 0x20, 0x2},
    // Pass 1.
    {0x010001, 1203, 0x80, 0}, {0x030001, 1203, 0x80, 0}, {0x030014, 1203, 0x80, 0},
    {0x030015, 1203, 0x80, 0},
    {0x010002, 1204, 0x40, 0x1}, {0x010003, 1205, 0x40, 0x1}, {0x010004, 1206, 0x40, 0x9},
    {0x010005, 1207, 0x40, 0x9}, {0x010006, 1208, 0x40, 0x9},
    {0x010007, 1213, 0x80, 0}, {0x010008, 1213, 0x80, 0}, {0x010009, 1213, 0x80, 0},
    {0x01000F, 1213, 0x80, 0}, {0x010019, 1213, 0x80, 0}, {0x01001A, 1213, 0x80, 0},
    {0x01000A, 1209, 0x80, 0}, {0x01000B, 1209, 0x80, 0},
    {0x01000C, 1210, 0x40, 0x9}, {0x01000D, 1211, 0x40, 0x9},
    {0x01000E, 1212, 0x80, 0x18}, {0x010012, 1212, 0x80, 0x18}, {0x010015, 1212, 0x80, 0x18},
    {0x010014, 1233, 0x80, 0},
    {0x010024, 3, 0x80, 0}, {0x010025, 3, 0x80, 0}, {0x010026, 3, 0x80, 0},
    {0x010027, 3, 0x80, 0}, {0x02001E, 3, 0x80, 0},
    {0x010028, 0, 0x80, 0x4}, {0x010029, 0, 0x80, 0x4}, {0x01002A, 0, 0x80, 0x4},
    {0x01002B, 0, 0x80, 0x4}, {0x01002C, 0, 0x80, 0x4}, {0x02001F, 0, 0x80, 0x4},
    {0x020020, 0, 0x80, 0x4}, {0x020021, 0, 0x80, 0x4}, {0x030011, 0, 0x80, 0x4},
    {0x01002E, 0, 0x40, 0x9},
    // Pass 2.
    {0x020001, 1216, 0x80, 0x8},
    {0x020002, 1109, 0x80, 0x8}, {0x020004, 1109, 0x80, 0x8}, {0x020005, 1109, 0x80, 0x8},
    {0x020006, 1109, 0x80, 0x8}, {0x020007, 1109, 0x80, 0x8}, {0x020008, 1109, 0x80, 0x8},
    {0x020009, 1109, 0x80, 0x8}, {0x02000A, 1109, 0x80, 0x8}, {0x02000B, 1109, 0x80, 0x8},
    {0x02000C, 1109, 0x80, 0x8}, {0x020013, 1109, 0x80, 0x8}, {0x020014, 1109, 0x80, 0x8},
    {0x020015, 1109, 0x80, 0x8}, {0x020016, 1109, 0x80, 0x8}, {0x020017, 1109, 0x80, 0x8},
    {0x02001A, 1109, 0x80, 0x8}, {0x02001B, 1109, 0x80, 0x8}, {0x02001D, 1109, 0x80, 0x8},
    {0x020024, 1109, 0x80, 0x8}, {0x030005, 1109, 0x80, 0x8},
    {0x020003, 1217, 0x40, 0x9},
    {0x02000D, 1218, 0x80, 0x8}, {0x02000E, 1218, 0x80, 0x8}, {0x02000F, 1218, 0x80, 0x8},
    {0x020010, 1218, 0x80, 0x8}, {0x020011, 1218, 0x80, 0x8}, {0x020012, 1218, 0x80, 0x8},
    {0x020018, 1218, 0x80, 0x8}, {0x020019, 1218, 0x80, 0x8},
    // Passes 3 to 5.
    {0x030003, 1219, 0x80, 0x8},
    {0x040001, 1220, 0x40, 0x1}, {0x040002, 1221, 0x80, 0x8}, {0x040003, 1222, 0x40, 0x9},
    {0x050001, 1223, 0x40, 0x1}, {0x050002, 1223, 0x40, 0x1},
    {0x050004, 1224, 0x40, 0x11}, {0x050005, 1225, 0x40, 0x11},
    {0x050008, 1226, 0x40, 0x9}, {0x050009, 1227, 0x40, 0x9},
    {0x05000B, 1228, 0x40, 0x1}, {0x05000C, 1229, 0x40, 0x1}, {0x05000D, 1230, 0x40, 0x1},
    {0x05000E, 1231, 0x40, 0x1}, {0x05000F, 1232, 0x40, 0x1},
    {0, 0, 0, 0},
};
// Counts the closing zero row too: 101 problems and the end mark. A row added or dropped without
// changing this number stops the build.
static_assert(sizeof EXT2_PROBLEM_TABLE / sizeof EXT2_PROBLEM_TABLE[0] == 102);

// The runner has no count and stops at the null, so a new pass goes before it.
const EXT2_CHECK_PASS ext2CheckPasses[] = {pass1, pass2, pass3, pass4, pass5, nullptr};

// The search ends at the row where both code and engineCode are zero. Testing engineCode alone
// would stop at the pass headers, which carry a zero there. An unknown code gives null.
const EXT2_PROBLEM_ROW* ext2CheckFindProblem(u32 code) {
  for (const EXT2_PROBLEM_ROW* r = EXT2_PROBLEM_TABLE; r->code || r->engineCode; ++r)
    if (r->code == code) return r;
  return nullptr;
}

// Zero is a possible group or count, so these three fields use -1 for "not set"; the rest start at
// zero or null.
void ext2ClearProblemContext(EXT2_PROBLEM_CONTEXT* p) {
  std::memset(p, 0, sizeof *p);
  p->blkcount = -1;
  p->group = -1;
  p->num = -1;
}

// Sets a flag and returns, so the caller goes on running: after a fatal finding a pass has to test
// the flag itself and leave.
void ext2CheckSetAbort(EXT2_CHECK_CONTEXT* ctx) {
  if (ctx) ctx->flags |= EXT2_CHECK_ABORT;
}

void ext2CheckFatal(EXT2_CHECK_CONTEXT* ctx) { ext2CheckSetAbort(ctx); }

void ext2CheckNotValid(EXT2_CHECK_CONTEXT* ctx) { ctx->flags |= EXT2_CHECK_NOT_VALID; }

u32 ext2CheckLatch(EXT2_CHECK_CONTEXT*, u32 mask) { return (mask & 0x70) ? 1 : 0; }

namespace {

// Writes plain decimal digits as UTF-16. The largest u64 has 20 digits, so with the end mark 21
// units are needed, and both the local buffer and the callers' arrays hold 24.
void Decimal(u64 v, char16_t* out) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
  u32 i = 0;
  for (; digits[i]; ++i) out[i] = static_cast<char16_t>(digits[i]);
  out[i] = 0;
}

// 0 when the host accepted; another answer is fatal.
u32 Report(EXT2_CHECK_CONTEXT* ctx, u32 code, u32 severity, u32 count, u64 n1, u64 n2) {
  // With no error list nobody can accept the finding, so it counts as a refusal and aborts the
  // check.
  if (!g_ErrorList) {
    ctx->lastAnswer = ZK_NO_MEMORY;
    ext2CheckFatal(ctx);
    return ZK_NO_MEMORY;
  }
  char16_t t1[24], t2[24];
  Decimal(n1, t1);
  Decimal(n2, t2);
  u32 handle = 0;
  // Every report is made fixable, so that a host that accepts lets the check go on.
  ZKSTATUS st;
  // The number of inserted values picks the call: n1 and n2 are ignored at 0, and n2 is ignored at
  // 1.
  if (count == 0)
    st = g_ErrorList->ReportFsError(1, ctx->kind, code, severity, &handle);
  else if (count == 1)
    st = g_ErrorList->ReportFsError1(1, ctx->kind, code, severity, t1, &handle);
  else
    st = g_ErrorList->ReportFsError2(1, ctx->kind, code, severity, t1, t2, &handle);
  ctx->lastAnswer = st;
  if (st != ZK_OK) ext2CheckFatal(ctx);
  return st;
}

}  // namespace

// Returns 1 when the pass shall repair. A 0 covers several cases: silent, unknown, refused, or
// accepted but left alone. A pass that must tell a refusal from the others looks at the abort
// flag.
u32 ext2CheckProblem(EXT2_CHECK_CONTEXT* ctx, u32 code, EXT2_PROBLEM_CONTEXT* pctx) {
  if (!ctx || !pctx) return 0;
  DbgPrintf("ext2 check: problem 0x%06lx inode %lu block %llu\n", static_cast<unsigned long>(code),
            static_cast<unsigned long>(pctx->ino), static_cast<unsigned long long>(pctx->blk));
  const EXT2_PROBLEM_ROW* row = ext2CheckFindProblem(code);
  // A code without a row is still reported, as general corruption with the code itself as the
  // inserted number. If the host accepts, the volume still counts as unrepaired, as there is no
  // rule for mending it.
  if (!row) {
    if (Report(ctx, ZK_EXT2_FILESYSTEM_CORRUPT, 0x80, 1, code, 0) == ZK_OK) ctx->flags |= EXT2_CHECK_UNREPAIRED;
    return 0;
  }
  if (row->flags & EXT2_PR_SILENT) return 0;
  // Rows marked with EXT2_PR_LIBCODE have engineCode 0; their error comes from pctx->errcode,
  // which the pass must fill in before the call.
  const u32 engineCode = (row->flags & EXT2_PR_LIBCODE) ? ext2MapError(pctx->errcode) : ZKSTATUS(row->engineCode);
  u64 numbers[2] = {0, 0};
  u32 count = 0;
  // The inode comes before the block. Flags 0x18 give two numbers, inode then block; flags 0x11
  // give one, the block, in first place.
  if (row->flags & EXT2_PR_INODE) numbers[count++] = pctx->ino;
  if ((row->flags & EXT2_PR_BLOCK) && count < 2) numbers[count++] = pctx->blk;
  // Report has already set the abort flag here, so no repair may follow.
  if (Report(ctx, engineCode, row->severity, count, numbers[0], numbers[1]) != ZK_OK) return 0;
  // Both the row and the run must allow the repair. With fix 0, row 0x010002 (severity 0x40, that
  // is 64) is left without marking the volume, while row 0x020002 (severity 0x80, that is 128)
  // sets the unrepaired flag in either mode, as its flags 0x8 lack EXT2_PR_FIX.
  const bool repair = (row->flags & EXT2_PR_FIX) && ctx->fix;
  // Accepted but left as it is: the volume is not clean.
  if (!repair && row->severity > 64) ctx->flags |= EXT2_CHECK_UNREPAIRED;
  return repair ? 1 : 0;
}

// Aborts even when the host accepts the report: the check can't go on without the data the library
// failed to give.
void ext2CheckLibraryFailure(EXT2_CHECK_CONTEXT* ctx, errcode_t code) {
  Report(ctx, ext2MapError(code), 0x80, 0, 0, 0);
  ext2CheckFatal(ctx);
}

void* ext2CheckAllocate(EXT2_CHECK_CONTEXT* ctx, size_t size, const char* what) {
  // At least one byte is asked for, because calloc may return null for size zero and that would
  // look like a lack of memory.
  void* p = std::calloc(1, size ? size : 1);
  if (!p) {
    DbgPrintf("ext2 check: cannot allocate %s\n", what);
    ext2CheckLibraryFailure(ctx, EXT2_ET_NO_MEMORY);
  }
  return p;
}

bool ext2CheckReadBitmaps(EXT2_CHECK_CONTEXT* ctx) {
  // Once bitmaps are counted as invalid they are not read at all; the check ends here whatever the
  // host answers.
  if (ctx->invalidBitmaps) {
    Report(ctx, ZK_BAD_BITMAPS, 0x80, 0, 0, 0);
    ext2CheckFatal(ctx);
    return false;
  }
  errcode_t rc = ext2fs_read_bitmaps(ctx->fs);
  if (rc) {
    ext2CheckLibraryFailure(ctx, rc);
    return false;
  }
  return true;
}

bool ext2CheckReadInode(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino, ext2_inode* inode,
                        const char* where) {
  errcode_t rc = ext2fs_read_inode(ctx->fs, ino, inode);
  if (rc) {
    DbgPrintf("ext2 check: %s: reading inode %lu\n", where, static_cast<unsigned long>(ino));
    ext2CheckLibraryFailure(ctx, rc);
    return false;
  }
  return true;
}

bool ext2CheckWriteInode(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino, ext2_inode* inode,
                         const char* where) {
  errcode_t rc = ext2fs_write_inode(ctx->fs, ino, inode);
  if (rc) {
    DbgPrintf("ext2 check: %s: writing inode %lu\n", where, static_cast<unsigned long>(ino));
    ext2CheckLibraryFailure(ctx, rc);
    return false;
  }
  return true;
}

// The zeroed context matters: a reset or free before the first pass then finds null maps and
// tables and releases nothing.
errcode_t ext2CheckContextCreate(EXT2_CHECK_CONTEXT** out) {
  auto* ctx = static_cast<EXT2_CHECK_CONTEXT*>(std::calloc(1, sizeof(EXT2_CHECK_CONTEXT)));
  if (!ctx) return EXT2_ET_NO_MEMORY;
  ctx->queueSize = 256;
  *out = ctx;
  return 0;
}

// Drops what the passes gathered, so that a restart begins from nothing. The mount, progress, fix
// and kind fields stay. It can be called twice in a row, since freed pointers are set to null.
void ext2CheckContextReset(EXT2_CHECK_CONTEXT* ctx) {
  if (!ctx) return;
  ext2fs_inode_bitmap* inodeMaps[] = {&ctx->inodeUsedMap, &ctx->inodeBadMap, &ctx->inodeDirMap,
                                      &ctx->inodeBbMap};
  for (ext2fs_inode_bitmap* m : inodeMaps) {
    if (*m) ext2fs_free_inode_bitmap(*m);
    *m = nullptr;
  }
  ext2fs_block_bitmap* blockMaps[] = {&ctx->blockFoundMap, &ctx->blockDupMap,
                                      &ctx->blockIllegalMap};
  for (ext2fs_block_bitmap* m : blockMaps) {
    if (*m) ext2fs_free_block_bitmap(*m);
    *m = nullptr;
  }
  if (ctx->inodeCount) ext2fs_free_icount(ctx->inodeCount);
  if (ctx->inodeLinkInfo) ext2fs_free_icount(ctx->inodeLinkInfo);
  ctx->inodeCount = ctx->inodeLinkInfo = nullptr;
  // The directory block list hangs on the library handle, not on the context, so a reset has to
  // come before the volume is unmounted.
  if (ctx->fs && ctx->fs->dblist) {
    ext2fs_free_dblist(ctx->fs->dblist);
  }
  free_directory_info(ctx);
  std::free(ctx->invalidInodeBitmap);
  std::free(ctx->invalidBlockBitmap);
  std::free(ctx->invalidInodeTable);
  ctx->invalidInodeBitmap = ctx->invalidBlockBitmap = ctx->invalidInodeTable = nullptr;
  ctx->invalidBitmaps = 0;
  // Clears the restart flag as well; left set, it would make the next run stop before its first
  // pass. Unrepaired marks go too, and the new run finds them again if they still hold.
  ctx->flags = 0;
  ctx->lastAnswer = 0;
  ctx->largeFiles = 0;
  ctx->directories = 0;
  ctx->stashedIno = 0;
  ctx->stashedInode = nullptr;
  ctx->lostFound = 0;
  ctx->lostFoundFailures = 0;
}

void ext2CheckContextFree(EXT2_CHECK_CONTEXT* ctx) {
  if (!ctx) return;
  ext2CheckContextReset(ctx);
  std::free(ctx);
}

// Flags are tested before a pass, not after it, so a flag set by the last pass simply reaches the
// return value.
u32 ext2CheckRun(EXT2_CHECK_CONTEXT* ctx, const EXT2_CHECK_PASS* passes) {
  ctx->flags |= EXT2_CHECK_RUNNING;
  for (const EXT2_CHECK_PASS* p = passes; *p; ++p) {
    if (ctx->flags & (EXT2_CHECK_ABORT | EXT2_CHECK_CANCEL | EXT2_CHECK_RESTART)) break;
    (*p)(ctx);
    // The phase of the pass ends.
    if (ctx->progress) ctx->progress(ctx, 0, 0, 0);
  }
  ctx->flags &= ~EXT2_CHECK_RUNNING;
  // Keeps abort, cancel and restart (1, 2 and 4). The unrepaired flag, 0x20, is not in the result
  // and must be read from the context.
  return ctx->flags & 0x7;
}

// Pass 0 is let through: the runner uses it to mark the end of a phase. The runner ignores the
// answer, so the cancel flag set here is what stops the next pass.
u32 ext2CheckProgress(EXT2_CHECK_CONTEXT* ctx, u32 pass, u32 current, u32 maximum) {
  if (!ctx || pass > 5) return 0;
  if (ctx->progressData && ext2PassProgress(ctx->progressData, pass, current, maximum) == 1) {
    ctx->flags |= EXT2_CHECK_CANCEL;
    return 1;
  }
  return 0;
}

// Sets the cancel flag itself, so a replaced callback needs only to return non-zero.
bool ext2CheckTick(EXT2_CHECK_CONTEXT* ctx, u32 pass, u32 current, u32 maximum) {
  if (!ctx->progress || ctx->progress(ctx, pass, current, maximum) == 0) return false;
  ctx->flags |= EXT2_CHECK_CANCEL;
  return true;
}

// ---- directory information ----

void add_directory_info(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino, ext2_ino_t parent) {
  if (!ctx->dirInfo) {
    ext2_ino_t n = 0;
    u32 want = ext2fs_get_num_dirs(ctx->fs, &n) == 0 ? n : 1024;
    // The count comes from the disk: start with a sane amount and grow by doubling.
    if (want > 4096) want = 4096;
    // The spare ten entries also keep the size above zero, which the doubling below depends on. A
    // count of 5000 is cut to 4096 and gives 4106 entries, then 8212 after one growth.
    want += 10;
    ctx->dirInfo = static_cast<EXT2_DIR_INFO*>(
        ext2CheckAllocate(ctx, want * sizeof(EXT2_DIR_INFO), "directory information"));
    if (!ctx->dirInfo) return;
    ctx->dirInfoSize = want;
    ctx->dirInfoCount = 0;
  }
  // Entries are added in inode order by the scan; a lower one goes into its place.
  u32 at = ctx->dirInfoCount;
  // Finds the first entry not below ino. With 2, 11, 15 stored and 12 to add, the search ends at
  // index 2, and 15 moves up one place.
  if (at > 0 && ctx->dirInfo[at - 1].ino >= ino) {
    u32 lo = 0, hi = at;
    while (lo < hi) {
      const u32 mid = lo + (hi - lo) / 2;
      if (ctx->dirInfo[mid].ino < ino) lo = mid + 1;
      else hi = mid;
    }
    at = lo;
    // A directory added again replaces its entry and loses the parent noted before; the count
    // stays the same.
    if (at < ctx->dirInfoCount && ctx->dirInfo[at].ino == ino) {
      ctx->dirInfo[at] = {ino, parent, parent};
      return;
    }
  }
  if (ctx->dirInfoCount >= ctx->dirInfoSize) {
    const u32 size = ctx->dirInfoSize * 2;
    auto* grown = static_cast<EXT2_DIR_INFO*>(std::realloc(ctx->dirInfo, size * sizeof(EXT2_DIR_INFO)));
    // The old array is still valid and still owned by the context, so it is freed with the rest;
    // the new entry is dropped and the check aborts.
    if (!grown) {
      ext2CheckLibraryFailure(ctx, EXT2_ET_NO_MEMORY);
      return;
    }
    ctx->dirInfo = grown;
    ctx->dirInfoSize = size;
  }
  // Entries move here and may have been reallocated above, so pointers from find_directory_info or
  // next_directory_info don't survive an add.
  std::memmove(ctx->dirInfo + at + 1, ctx->dirInfo + at,
               (ctx->dirInfoCount - at) * sizeof(EXT2_DIR_INFO));
  ctx->dirInfo[at] = {ino, parent, parent};
  ctx->dirInfoCount++;
}

// Tries both ends first, then halves the range. This relies on the inode order that
// add_directory_info keeps.
EXT2_DIR_INFO* find_directory_info(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino) {
  if (!ctx->dirInfo || ctx->dirInfoCount == 0) return nullptr;
  if (ctx->dirInfo[0].ino == ino) return &ctx->dirInfo[0];
  if (ctx->dirInfo[ctx->dirInfoCount - 1].ino == ino) return &ctx->dirInfo[ctx->dirInfoCount - 1];
  u32 lo = 0, hi = ctx->dirInfoCount;
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (ctx->dirInfo[mid].ino == ino) return &ctx->dirInfo[mid];
    if (ctx->dirInfo[mid].ino < ino) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

void free_directory_info(EXT2_CHECK_CONTEXT* ctx) {
  std::free(ctx->dirInfo);
  ctx->dirInfo = nullptr;
  ctx->dirInfoCount = ctx->dirInfoSize = 0;
}

u32 count_directory_info(EXT2_CHECK_CONTEXT* ctx) { return ctx->dirInfoCount; }

// The caller starts *index at 0 and passes it back unchanged; at the end it gets null and the
// index stays put.
EXT2_DIR_INFO* next_directory_info(EXT2_CHECK_CONTEXT* ctx, u32* index) {
  if (!ctx->dirInfo || *index >= ctx->dirInfoCount) return nullptr;
  return &ctx->dirInfo[(*index)++];
}

// ---- the engine entry ----

ZKSTATUS ext2CheckWith(PART_INFO* pi, u32 fix, const EXT2_CHECK_PASS* passes,
                       EXT2_CHECK_PROGRESS progress) {
  if (!pi) return ZK_BAD_PARAMETER;
  Progress* main = new (std::nothrow) Progress();
  if (!main) return ZK_NO_MEMORY;
  EXT2_PASS_PROGRESS record{main, nullptr, EXT2_CHECK_MESSAGES, {}};
  std::memcpy(record.table, ext2CheckPercentages, sizeof record.table);

  FILESYSTEM_BASE* base = nullptr;
  EXT2_FILESYSTEM* v = nullptr;
  // The cast gives null for a file system of another class, so that case and a failed open share
  // the exit below.
  if (OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr) == ZK_OK)
    v = dynamic_cast<EXT2_FILESYSTEM*>(base);
  if (!v) {
    if (base) CloseFileSystem(&base);
    delete main;
    return ZK_NO_MEMORY;
  }
  EXT2_CHECK_CONTEXT* ctx = nullptr;
  errcode_t made = ext2CheckContextCreate(&ctx);
  if (made) {
    CloseFileSystem(&base);
    delete main;
    return ext2MapError(made);
  }

  ZKSTATUS rc = ZK_OK;
  // A fresh mount: read-only unless repairs are allowed.
  (void)v->UnInit();  // a failed close keeps its handle: the mount below takes it again
  // Has to be set before Init, which does the mounting, and is put back to false before the volume
  // is closed.
  v->SetOpenReadOnly(fix == 0);
  for (;;) {
    rc = v->Init();
    if (rc != ZK_OK) break;
    ctx->fs = v->Handle();
    // Ties the context to this handle. Each mount may bring a new handle, so this is set on each
    // turn of the loop and cleared before the unmount.
    ctx->fs->priv_data = ctx;
    ctx->progress = progress ? progress : ext2CheckProgress;
    ctx->progressData = &record;
    // Permission alone is not enough: if the volume came up read-only, problems are reported but
    // not repaired.
    ctx->fix = (fix && !v->ReadOnly()) ? 1 : 0;
    ctx->kind = pi->Kind == PK_EXT3 ? PK_EXT3 : PK_EXT2;
    const u32 flags = ext2CheckRun(ctx, passes ? passes : ext2CheckPasses);
    // Cancel is tested first, so it wins when abort is set as well; abort in turn wins over
    // restart.
    if (flags & EXT2_CHECK_CANCEL) {
      rc = ZK_CANCELED;
      (void)main->SetPercent(100);  // cancelled: the 7 stands
      (void)main->Done();
      break;
    }
    if (flags & EXT2_CHECK_ABORT) {
      rc = ZK_EXT2_FILESYSTEM_CORRUPT;
    } else if (flags & EXT2_CHECK_RESTART) {
      // The order counts: the reset needs the live handle for its directory block list, then the
      // context lets go of the handle, and then the volume is unmounted.
      ext2CheckContextReset(ctx);
      ctx->fs->priv_data = nullptr;
      ctx->fs = nullptr;
      (void)v->UnInit();  // a failed close keeps its handle for the final one
      continue;
    }
    // Reads ctx->flags, because the runner's result has the unrepaired bit masked out.
    if (rc == ZK_OK && (ctx->flags & EXT2_CHECK_UNREPAIRED)) rc = ZK_EXT2_FILESYSTEM_CORRUPT;
    if (rc != ZK_OK) {
      (void)main->SetPercent(100);  // already failing: the first status stands
      (void)main->Done();
      break;
    }
    rc = main->SetPercent(100);
    if (rc == ZK_OK) rc = main->Done();
    break;
  }
  // Also reached when Init failed; ctx->fs is then null and the library handle is left alone.
  ext2CheckContextReset(ctx);
  if (ctx->fs) ctx->fs->priv_data = nullptr;
  ext2CheckContextFree(ctx);
  // The repairs reach the disk here; a failed write is the result.
  const ZKSTATUS closed = v->UnInit();
  // An earlier failure is kept; the unmount's status counts when the check itself went well.
  if (rc == ZK_OK) rc = closed;
  v->SetOpenReadOnly(false);
  CloseFileSystem(&base);
  delete main;
  return rc;
}

ZKSTATUS ext2Check(PART_INFO* pi, void*, u32 fix) { return ext2CheckWith(pi, fix, nullptr, nullptr); }
