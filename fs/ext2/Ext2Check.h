// The ext2/ext3 check: a context that five passes fill in turn, a fixed table of
// problems that says how each finding is reported and whether it may be repaired,
// and the runner. A fatal finding sets the abort flag; every routine returns at
// the next flag test (no jumps out of library callbacks).
#pragma once
#include <ext2fs/ext2fs.h>

#include "engine/core/ZkTypes.h"
#include "fs/ext2/Ext2Resize.h"

struct PART_INFO;

// Context flags.
constexpr u32 EXT2_CHECK_ABORT = 0x1;
constexpr u32 EXT2_CHECK_CANCEL = 0x2;
constexpr u32 EXT2_CHECK_RESTART = 0x4;
constexpr u32 EXT2_CHECK_RUNNING = 0x10;
// A finding above warning level was accepted but not repaired.
constexpr u32 EXT2_CHECK_UNREPAIRED = 0x20;
// A repair failed or was left out: the volume is not valid.
constexpr u32 EXT2_CHECK_NOT_VALID = 0x40;

struct EXT2_CHECK_CONTEXT;
using EXT2_CHECK_PROGRESS = u32 (*)(EXT2_CHECK_CONTEXT* ctx, u32 pass, u32 current, u32 maximum);

struct EXT2_DIR_INFO {
  u32 ino;
  u32 dotdot;
  u32 parent;
};

struct EXT2_CHECK_CONTEXT {
  ext2_filsys fs;
  u32 flags;
  u32 options;
  u32 lastAnswer;
  EXT2_CHECK_PROGRESS progress;
  ext2fs_inode_bitmap inodeUsedMap;
  ext2fs_inode_bitmap inodeBadMap;
  ext2fs_inode_bitmap inodeDirMap;
  ext2fs_inode_bitmap inodeBbMap;
  ext2fs_block_bitmap blockFoundMap;
  ext2fs_block_bitmap blockDupMap;
  ext2fs_block_bitmap blockIllegalMap;
  ext2_icount_t inodeCount;   // links found in directories
  ext2_icount_t inodeLinkInfo;   // link counts stored in the inodes
  u32* invalidInodeBitmap;
  u32* invalidBlockBitmap;
  u32* invalidInodeTable;
  u32 invalidBitmaps;
  ext2_ino_t stashedIno;
  ext2_inode* stashedInode;
  EXT2_DIR_INFO* dirInfo;
  u32 dirInfoCount;
  u32 dirInfoSize;
  u32 queueSize;
  u32 inodeBufferBlocks;
  u32 largeFiles;
  u32 directories;
  EXT2_PASS_PROGRESS* progressData;
  // Non-zero: repairs may be made and the volume is open for writing.
  u32 fix;
  // The error kind of the reports (the partition kind: 9 ext2, 18 ext3).
  u8 kind;
  // Pass 3: lost+found's inode (0 until found) and the failed lookups.
  ext2_ino_t lostFound;
  u32 lostFoundFailures;
};

struct EXT2_PROBLEM_CONTEXT {
  errcode_t errcode;
  ext2_ino_t ino;
  ext2_ino_t ino2;
  ext2_ino_t dir;
  ext2_inode* inode;
  ext2_dir_entry* dirent;
  blk64_t blk;
  blk64_t blk2;
  e2_blkcnt_t blkcount;
  s64 group;
  s64 num;
  const char* str;
};

struct EXT2_PROBLEM_ROW {
  u32 code;
  u32 engineCode;
  u32 severity;
  u32 flags;
};
constexpr u32 EXT2_PR_FIX = 0x1;
constexpr u32 EXT2_PR_SILENT = 0x2;
constexpr u32 EXT2_PR_LIBCODE = 0x4;
constexpr u32 EXT2_PR_INODE = 0x8;
constexpr u32 EXT2_PR_BLOCK = 0x10;

extern const EXT2_PROBLEM_ROW EXT2_PROBLEM_TABLE[];

using EXT2_CHECK_PASS = void (*)(EXT2_CHECK_CONTEXT* ctx);
// The passes in order, ended by a null entry.
extern const EXT2_CHECK_PASS ext2CheckPasses[];

// fix: non-zero when repairs are allowed (the volume is then opened for writing).
ZKSTATUS ext2Check(PART_INFO* pi, void* work, u32 fix);
// ext2Check with another pass table or progress callback (none: the usual ones).
ZKSTATUS ext2CheckWith(PART_INFO* pi, u32 fix, const EXT2_CHECK_PASS* passes,
                       EXT2_CHECK_PROGRESS progress);

errcode_t ext2CheckContextCreate(EXT2_CHECK_CONTEXT** out);
void ext2CheckContextReset(EXT2_CHECK_CONTEXT* ctx);
void ext2CheckContextFree(EXT2_CHECK_CONTEXT* ctx);
u32 ext2CheckRun(EXT2_CHECK_CONTEXT* ctx, const EXT2_CHECK_PASS* passes = ext2CheckPasses);
u32 ext2CheckProgress(EXT2_CHECK_CONTEXT* ctx, u32 pass, u32 current, u32 maximum);
// A progress report of a pass through the context's callback; true (cancel set) when
// the host cancelled.
bool ext2CheckTick(EXT2_CHECK_CONTEXT* ctx, u32 pass, u32 current, u32 maximum);
// 1 when the pass shall repair, else 0.
u32 ext2CheckProblem(EXT2_CHECK_CONTEXT* ctx, u32 code, EXT2_PROBLEM_CONTEXT* pctx);
void ext2ClearProblemContext(EXT2_PROBLEM_CONTEXT* pctx);
void ext2CheckFatal(EXT2_CHECK_CONTEXT* ctx);
void ext2CheckSetAbort(EXT2_CHECK_CONTEXT* ctx);
// Abort or cancel set: the passes return at once.
inline bool ext2CheckStopped(const EXT2_CHECK_CONTEXT* ctx) {
  return (ctx->flags & (EXT2_CHECK_ABORT | EXT2_CHECK_CANCEL)) != 0;
}
void ext2CheckNotValid(EXT2_CHECK_CONTEXT* ctx);
// Zeroed memory, or none after a reported failure (abort set).
void* ext2CheckAllocate(EXT2_CHECK_CONTEXT* ctx, size_t size, const char* what);
// false after a reported failure (abort set).
bool ext2CheckReadBitmaps(EXT2_CHECK_CONTEXT* ctx);
bool ext2CheckReadInode(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino, ext2_inode* inode,
                        const char* where);
bool ext2CheckWriteInode(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino, ext2_inode* inode,
                         const char* where);
const EXT2_PROBLEM_ROW* ext2CheckFindProblem(u32 code);
u32 ext2CheckLatch(EXT2_CHECK_CONTEXT* ctx, u32 mask);
// Reports a library failure of the check's own (mapped, fatal) and aborts.
void ext2CheckLibraryFailure(EXT2_CHECK_CONTEXT* ctx, errcode_t code);

// Directory information (sorted by inode).
void add_directory_info(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino, ext2_ino_t parent);
EXT2_DIR_INFO* find_directory_info(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino);
void free_directory_info(EXT2_CHECK_CONTEXT* ctx);
u32 count_directory_info(EXT2_CHECK_CONTEXT* ctx);
EXT2_DIR_INFO* next_directory_info(EXT2_CHECK_CONTEXT* ctx, u32* index);

// A device inode's block pointers 4 to 14 are zero when its flags have 0x10.
bool ext2ValidDeviceInode(const ext2_inode* inode);
// The largest size of a file with 2^k-byte blocks (12 direct, 3 indirect levels).
u64 ext2LargestFileSize(u32 blockSize);

// Links the inode into lost+found as "#ino"; 0 on success.
u32 reconnect_to_lost_found(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino);

void pass1(EXT2_CHECK_CONTEXT* ctx);
void pass2(EXT2_CHECK_CONTEXT* ctx);
void pass3(EXT2_CHECK_CONTEXT* ctx);
void pass4(EXT2_CHECK_CONTEXT* ctx);
void pass5(EXT2_CHECK_CONTEXT* ctx);
