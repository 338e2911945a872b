// The ext2/ext3 check at engine level: the problem table and its reports, the
// runner (restart, cancel), and whole checks over volumes made by mke2fs and damaged
// by debugfs, with e2fsck -fn as the oracle before and after the repairs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/EnCheck.h"
#include "engine/core/ErrorList.h"
#include "engine/disk/PI.h"
#include "fs/ext2/Ext2Check.h"
#include "fs/ext2/Ext2Fs.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"
#include "support/ext2check_Fixtures.h"

using namespace zktest;

namespace {

// Keeps the low byte of each UTF-16 unit, which is enough for the decimal numbers the reports
// carry. A null pointer gives an empty string.
std::string Narrow(const char16_t* t) {
  std::string s;
  for (; t && *t; ++t) s.push_back(static_cast<char>(*t));
  return s;
}

// One question put to the host. The number texts are copied into strings, so a test can compare
// them after the check has ended.
struct Finding {
  u32 code;
  u32 severity;
  std::vector<std::string> numbers;
};

// Accepts (answer 1) or declines (0) every repair it is asked about, and keeps what
// it was asked.
struct CheckHost : APP_CALLBACKS {
  // The host registers itself as the engine's only callback object, and the destructor sets null
  // instead of bringing back an earlier one. Two hosts must therefore not overlap: the later one
  // would lose its registration when the earlier one ends. That is why a test with two runs puts
  // the first host in its own block.
  explicit CheckHost(u32 answer) : answer(answer) { SetAppCallbacks(this); }
  ~CheckHost() override { SetAppCallbacks(nullptr); }
  // count tells how many of t1 and t2 hold a text, so neither is read beyond it. The return value
  // is the host's decision, the same for every question.
  u32 AskFix(u32 code, u32 severity, u32 count, const char16_t* t1, const char16_t* t2, const u32*,
             u32, const char16_t**) override {
    Finding f{code, severity, {}};
    if (count > 0) f.numbers.push_back(Narrow(t1));
    if (count > 1) f.numbers.push_back(Narrow(t2));
    asked.push_back(f);
    return answer;
  }
  u32 DisplayError(u32 code, u32, u32, const char16_t*, const char16_t*) override {
    shown.push_back(code);
    return 0;
  }
  // True wherever the code came in the run. Tests that look at asked[0] are stricter: they also
  // require that the finding was the first.
  bool Asked(u32 code) const {
    for (const Finding& f : asked)
      if (f.code == code) return true;
    return false;
  }
  u32 answer;
  std::vector<Finding> asked;
  std::vector<u32> shown;
};

struct CheckResult {
  ZKSTATUS rc = 0;
  bool checked = false;   // the partition was marked checked
};

// Starts the engine on the volume, runs the check and reads the checked flag before Stop. It uses
// EXPECT because gtest's ASSERT macros can only be used in functions that return void.
CheckResult RunCheck(Ext2TestVolume& v, u32 fix) {
  CheckResult r;
  EXPECT_TRUE(v.Start());
  if (!v.Part()) return r;
  r.rc = enCheck(v.Part(), fix);
  r.checked = (v.Part()->Flags & PI_CHECKED) != 0;
  v.Stop();
  return r;
}

// Status 0 alone is not enough here: under -n e2fsck answers its own questions with no, and one
// such answer in the output means that it found something to repair.
bool Clean(const RunResult& fsck) {
  return fsck.status == 0 && fsck.output.find("? no") == std::string::npos;
}

}  // namespace

// ---- the table and the reports ----

TEST(Ext2CheckTable, RowsOfThePassesAndCodesWithoutARow) {
  // The table ends at the row where both codes are 0. Testing engineCode alone would stop too
  // early, since rows such as 0x010000 have a problem code and no engine code.
  u32 rows = 0;
  while (EXT2_PROBLEM_TABLE[rows].code || EXT2_PROBLEM_TABLE[rows].engineCode) ++rows;
  // A pinned count: adding or removing a row has to be matched here.
  EXPECT_EQ(rows, 101u);
  // Each sample gives the problem code, engine code, severity and flags. 0x040003, for example, is
  // engine code 1222 with severity 0x40, the 64 that the answer tests below expect.
  const EXT2_PROBLEM_ROW cases[] = {
      {0x000009, 1202, 0x20, 0},     {0x010000, 0, 0x20, 0x2},      {0x010005, 1207, 0x40, 0x9},
      {0x01000E, 1212, 0x80, 0x18},  {0x010014, 1233, 0x80, 0},     {0x010029, 0, 0x80, 0x4},
      {0x01002E, 0, 0x40, 0x9},      {0x020003, 1217, 0x40, 0x9},   {0x020013, 1109, 0x80, 0x8},
      {0x030003, 1219, 0x80, 0x8},   {0x040001, 1220, 0x40, 0x1},   {0x040002, 1221, 0x80, 0x8},
      {0x040003, 1222, 0x40, 0x9},   {0x050004, 1224, 0x40, 0x11},  {0x05000F, 1232, 0x40, 0x1},
  };
  for (const EXT2_PROBLEM_ROW& c : cases) {
    const EXT2_PROBLEM_ROW* r = ext2CheckFindProblem(c.code);
    ASSERT_NE(r, nullptr) << std::hex << c.code;
    EXPECT_EQ(r->engineCode, c.engineCode) << std::hex << c.code;
    EXPECT_EQ(r->severity, c.severity) << std::hex << c.code;
    EXPECT_EQ(r->flags, c.flags) << std::hex << c.code;
  }
  // 0 is among the codes without a row because the ending row carries it: a lookup must stop there
  // and not return that row.
  for (u32 code : {0x010011u, 0x020022u, 0x030002u, 0x040004u, 0x050010u, 0u})
    EXPECT_EQ(ext2CheckFindProblem(code), nullptr) << std::hex << code;
}

TEST(Ext2CheckTable, LargestSizesFollowOneFormulaForEveryBlockSize) {
  EXPECT_EQ(ext2LargestFileSize(1024), 16843020ull * 1024 - 1);
  for (u32 k = 10; k <= 16; ++k) {
    // p is the number of 4-byte block numbers in one block of 2^k bytes. A file has 12 direct
    // blocks, then p, p^2 and p^3 through the three indirect levels. For k = 10, p is 256 and the
    // sum 12 + 256 + 65536 + 16777216 is the 16843020 used above. At k = 16 the product is near
    // 2^58 and still fits 64 bits.
    const u64 p = 1ull << (k - 2);
    EXPECT_EQ(ext2LargestFileSize(1u << k), (12 + p + p * p + p * p * p) * (1ull << k) - 1) << k;
  }
}

// Puts a private error list in place of the engine's for one test and makes a bare check context,
// so that single problems can be raised without a volume.
struct ProblemFixture : ::testing::Test {
  ERROR_LIST list;
  ERROR_LIST* saved = nullptr;
  EXT2_CHECK_CONTEXT* ctx = nullptr;
  EXT2_PROBLEM_CONTEXT p{};
  void SetUp() override {
    // Saved before anything can fail: gtest runs TearDown after a failed SetUp too, and the global
    // must not be left pointing at a list that dies with the fixture.
    saved = g_ErrorList;
    g_ErrorList = &list;
    ASSERT_EQ(ext2CheckContextCreate(&ctx), 0);
    ctx->kind = PK_EXT2;
    ext2ClearProblemContext(&p);
  }
  void TearDown() override {
    ext2CheckContextFree(ctx);
    g_ErrorList = saved;
  }
};

// Each case raises one problem. An answer of 1 needs three things together: a row that allows the
// repair, a host that accepts and the fix flag. Declining sets the abort flag, while a problem
// that cannot be repaired is asked about and then sets the unrepaired flag.
TEST_F(ProblemFixture, AnswersFollowTheRowTheHostAndTheFixFlag) {
  struct Case {
    const char* name;
    u32 code;
    u32 hostAnswer;
    u32 fix;
    u32 answer;                 // of ext2CheckProblem
    u32 flags;                  // of the context afterwards
    u32 engineCode;             // reported, 0 when nothing
    u32 severity;
    std::vector<std::string> numbers;
  };
  const Case cases[] = {
      {"repairable, accepted", 0x040003, 1, 1, 1, 0, 1222, 64, {"12"}},
      {"repairable, check only", 0x040003, 1, 0, 0, 0, 1222, 64, {"12"}},
      {"declined", 0x040003, 0, 1, 0, EXT2_CHECK_ABORT, 1222, 64, {"12"}},
      {"no repair row", 0x040002, 1, 1, 0, EXT2_CHECK_UNREPAIRED, 1221, 128, {"12"}},
      {"silent", 0x030000, 1, 1, 0, 0, 0, 0, {}},
      {"no row", 0x040004, 1, 1, 0, EXT2_CHECK_UNREPAIRED, 1200, 128, {std::to_string(0x040004)}},
      {"inode and block", 0x01000E, 1, 1, 0, EXT2_CHECK_UNREPAIRED, 1212, 128, {"12", "777"}},
      {"library code", 0x010029, 1, 1, 0, EXT2_CHECK_UNREPAIRED, 3, 128, {}},
      {"block only", 0x050004, 1, 1, 1, 0, 1224, 64, {"777"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckHost host(c.hostAnswer);
    // The context is shared by all cases, so flags such as EXT2_CHECK_ABORT from one case must be
    // cleared before the next. The fix flag is set after the reset so that the reset cannot undo
    // it.
    ext2CheckContextReset(ctx);
    ctx->fix = c.fix;
    ASSERT_EQ(list.Clear(), ZK_OK);
    // The inode and block differ so that the expected texts show which one was reported: 0x040003
    // names only "12", 0x050004 only "777", and 0x01000E both, inode first.
    p.ino = 12;
    p.blk = 777;
    // Matters for the "library code" case: row 0x010029 has no engine code of its own, yet a
    // report with code 3 is expected.
    p.errcode = EXT2_ET_NO_MEMORY;
    EXPECT_EQ(ext2CheckProblem(ctx, c.code, &p), c.answer);
    EXPECT_EQ(ctx->flags, c.flags);
    if (c.engineCode == 0) {
      EXPECT_TRUE(host.asked.empty());
      continue;
    }
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.asked[0].code, c.engineCode);
    EXPECT_EQ(host.asked[0].severity, c.severity);
    EXPECT_EQ(host.asked[0].numbers, c.numbers);
    // lastAnswer follows the host and not the result: 0 for accepted, 7 for declined. In the
    // check-only case it is 0 although ext2CheckProblem returned 0, meaning no repair.
    EXPECT_EQ(ctx->lastAnswer, c.hostAnswer ? 0u : 7u);
  }
}

// ---- whole checks ----

struct VolumeKind {
  const char* type;
  u32 bytes;
};
constexpr VolumeKind kKinds[] = {{"ext2", 1024}, {"ext3", 4096}};

// The parameter is a pair of indexes, first into kExt2Damages and then into kKinds.
class Ext2CheckDamage : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {};

TEST_P(Ext2CheckDamage, AcceptingHostRepairsWhatTheTableAllows) {
  const Ext2Damage& d = kExt2Damages[std::get<0>(GetParam())];
  const VolumeKind& kind = kKinds[std::get<1>(GetParam())];
  SCOPED_TRACE(d.name);
  Ext2TestVolume v;
  ASSERT_TRUE(MakeExt2CheckVolume(v, kind.type, kind.bytes));
  // A file the damage does not touch. Its digest and that of /sub/b.txt are taken before the
  // damage, so that a repair which harms other files shows up.
  const std::string untouched = std::string(d.touched) == "/a.bin" ? "/c.bin" : "/a.bin";
  const std::string digest = Ext2FileDigest(v, untouched);
  const std::string digestSub = Ext2FileDigest(v, "/sub/b.txt");
  ASSERT_FALSE(digest.empty());
  ASSERT_TRUE(DamageExt2(v, d));
  // e2fsck must see the damage first, otherwise a clean result after the repair would prove
  // nothing. It runs with -n, so the image stays as damaged.
  RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, d.fsckStatus) << fsck.output;
  EXPECT_NE(fsck.output.find(d.fsckText), std::string::npos) << fsck.output;

  // Check only: the findings are reported, nothing is written.
  const std::string before = Sha256(v.Image());
  {
    CheckHost host(1);
    CheckResult r = RunCheck(v, 0);
    if (d.code) {
      ASSERT_FALSE(host.asked.empty());
      EXPECT_EQ(host.asked[0].code, d.code);
      EXPECT_EQ(host.asked[0].severity, d.severity);
    }
    // Damage that cannot be repaired fails even a check-only run, and the partition must not be
    // marked checked.
    if (!d.repairable) {
      EXPECT_EQ(r.rc, 1200u);
      EXPECT_FALSE(r.checked);
    }
  }
  EXPECT_EQ(Sha256(v.Image()), before);

  // The second run uses the same image without damaging it again. This works because the digest
  // comparison above showed that the first run wrote nothing.
  CheckHost host(1);
  CheckResult r = RunCheck(v, 1);
  if (d.code) {
    ASSERT_FALSE(host.asked.empty());
    EXPECT_EQ(host.asked[0].code, d.code);
    EXPECT_EQ(host.asked[0].severity, d.severity);
    // Codes 1231 and 1232 are reported without any number; every other code in the fixtures must
    // bring at least one.
    EXPECT_EQ(host.asked[0].numbers.empty(), d.code == 1231 || d.code == 1232);
  }
  if (d.repairable) {
    EXPECT_EQ(r.rc, 0u);
    EXPECT_TRUE(r.checked);
    RunResult after = v.Fsck();
    EXPECT_TRUE(Clean(after)) << after.output;
    EXPECT_EQ(Ext2FileDigest(v, untouched), digest);
    EXPECT_EQ(Ext2FileDigest(v, "/sub/b.txt"), digestSub);
  } else {
    EXPECT_EQ(r.rc, 1200u);
    EXPECT_FALSE(r.checked);
  }
  if (std::string(d.name) == "shared") {
    // The check ends after pass 1: pass 5 would have found c.bin's own first block.
    EXPECT_TRUE(host.asked.empty());
  }
}

// Every damage runs on both kinds. The values 0 and 1 are indexes into kKinds, so a new kind needs
// a new value here. The generated names look like shared_ext2_1024; gtest wants them unique and
// made of letters, digits and underscores, which binds the fixture names too.
INSTANTIATE_TEST_SUITE_P(Fixtures, Ext2CheckDamage,
                         ::testing::Combine(::testing::Range<std::size_t>(0, kExt2DamageCount),
                                            ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, int>>& i) {
                           const VolumeKind& k = kKinds[std::get<1>(i.param)];
                           return std::string(kExt2Damages[std::get<0>(i.param)].name) + "_" + k.type +
                                  "_" + std::to_string(k.bytes);
                         });

TEST(Ext2Check, DeclinedFindingEndsTheCheck) {
  Ext2TestVolume v;
  ASSERT_TRUE(MakeExt2CheckVolume(v, "ext3", 4096));
  ASSERT_TRUE(DamageExt2(v, kExt2Damages[0]));
  const std::string before = Sha256(v.Image());
  // Both runs share one damaged image. The second still finds the wrong count because the first is
  // shown to leave the image unchanged.
  for (u32 fix : {0u, 1u}) {
    SCOPED_TRACE(fix);
    CheckHost host(0);
    CheckResult r = RunCheck(v, fix);
    EXPECT_EQ(r.rc, 1200u);
    EXPECT_FALSE(r.checked);
    // Exactly one question: after the host declines, the check must not go on to further findings.
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.asked[0].code, 1222u);
    EXPECT_EQ(host.asked[0].numbers, std::vector<std::string>{"12"});
    if (!fix) {
      EXPECT_EQ(Sha256(v.Image()), before);
    }
    RunResult fsck = v.Fsck();
    EXPECT_NE(fsck.output.find("ref count is 2, should be 1"), std::string::npos) << fsck.output;
  }
}

// Overwrites 64 KiB of stack where the check's frames were. noinline gives it a frame of its own
// below the caller, and volatile keeps the writes from being optimised away.
[[gnu::noinline]] void ClobberStack() {
  volatile char bytes[65536];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = 'x';
}

// The findings stay in the engine's error list after the check has returned (the
// front end lists them then): their numbers must still read as reported.
TEST(Ext2Check, FindingTextsOutliveTheCheck) {
  Ext2TestVolume v;
  ASSERT_TRUE(MakeExt2CheckVolume(v, "ext3", 4096));
  ASSERT_TRUE(DamageExt2(v, kExt2Damages[0]));
  CheckHost host(0);
  // The steps of RunCheck are spelled out because it stops the volume before returning, and the
  // error list has to be read between the check and Stop.
  ASSERT_TRUE(v.Start());
  ASSERT_NE(v.Part(), nullptr);
  ASSERT_NE(g_ErrorList, nullptr);
  EXPECT_EQ(enCheck(v.Part(), 0), 1200u);
  // The stack the check's reports ran on is used for other things now.
  ClobberStack();
  // Without this flag the test would pass when the list holds no 1222 finding at all.
  bool seen = false;
  for (u32 i = 0; i < g_ErrorList->GetCount(); ++i) {
    ERROR_OBJECT* r = nullptr;
    ASSERT_EQ(g_ErrorList->Retrieve(&r, i), 0u);
    if (!r || r->code != 1222u) continue;
    seen = true;
    ASSERT_EQ(r->GetTextCount(), 1u);
    EXPECT_EQ(Narrow(r->GetText(0)), "12");
  }
  EXPECT_TRUE(seen);
  v.Stop();
}

// The large-file bit that mke2fs sets goes only in a run that may repair.
TEST(Ext2Check, LargeFileBitClearedOnlyWhenFixing) {
  Ext2TestVolume v;
  ASSERT_TRUE(MakeExt2CheckVolume(v, "ext2", 1024));
  // The feature must be there at the start, or its absence at the end would say nothing.
  ASSERT_NE(v.Dumpe2fs("-h").output.find("large_file"), std::string::npos);
  CheckHost host(1);
  EXPECT_EQ(RunCheck(v, 0).rc, 0u);
  EXPECT_NE(v.Dumpe2fs("-h").output.find("large_file"), std::string::npos);
  EXPECT_EQ(RunCheck(v, 1).rc, 0u);
  EXPECT_EQ(v.Dumpe2fs("-h").output.find("large_file"), std::string::npos);
  // The bit is cleared silently: the host is never asked, although the second run changed the
  // volume.
  EXPECT_TRUE(host.asked.empty());
  EXPECT_TRUE(Clean(v.Fsck()));
}

// A directory count of 0 on the disk sizes the directory information for none:
// it grows as the scan finds them, and the group's count is rewritten.
TEST(Ext2Check, ManyDirectoriesBehindAWrongCount) {
  Ext2TestVolume v;
  const std::string tree = v.Dir().File("tree");
  std::string dirs;
  // mkdir -p makes two directories per name, d0 and d0/x and so on, so 150 names give 300
  // directories besides the root and lost+found. With -N 512 there are inodes for all of them.
  for (int i = 0; i < 150; ++i) dirs.append(" ").append(Quote(Cat({tree, "/d", std::to_string(i), "/x"})));
  ASSERT_EQ(zktest::Run("mkdir -p" + dirs).status, 0);
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -N 512 -d " + Quote(tree)));
  ASSERT_TRUE(v.Debugfs("set_bg 0 used_dirs_count 0", true).status == 0);
  // Status 4 from e2fsck means errors left uncorrected, as expected under -n.
  ASSERT_EQ(v.Fsck().status, 4);
  CheckHost host(1);
  EXPECT_EQ(RunCheck(v, 1).rc, 0u);
  EXPECT_TRUE(host.Asked(1229));
  RunResult after = v.Fsck();
  EXPECT_TRUE(Clean(after)) << after.output;
}

// Single findings of passes 1 and 2 beside the fixtures: the first code asked, the
// check's result with an accepting host, and e2fsck -fn afterwards.
TEST(Ext2Check, EdgesOfPassesOneAndTwo) {
  struct Case {
    const char* name;
    const char* requests;   // debugfs -w lines; "%D" is the inode of /dir
    u32 code;
    ZKSTATUS result;
    bool cleanAfter;
  };
  const Case cases[] = {
      {"inode 5 with a directory mode", "sif <5> mode 040755", 1205, 0, true},
      {"inode 3 with mode 0", "sif <3> mode 0", 0, 0, true},
      {"unused inode with a mode and no deletion time", "sif <100> mode 0100644", 1206, 0, true},
      {"directory of three blocks sized two", "sif /dir size %S", 1210, 0, true},
      {"hard-linked directory", "link /sub /dir/again", 1109, 1200, false},
      {"entry naming its own directory", "link /dir /dir/self", 1109, 1200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ext2TestVolume v;
    const std::string tree = v.Dir().File("tree");
    ASSERT_EQ(zktest::Run("mkdir -p " + Quote(tree + "/dir") + " " + Quote(tree + "/sub")).status, 0);
    // Names long enough that /dir takes three 1 KiB blocks.
    for (int i = 0; i < 30; ++i)
      ASSERT_TRUE(WriteFile(tree + "/dir/" + std::string(60, 'n') + std::to_string(i), "x"));
    ASSERT_TRUE(v.Make("ext2", "-b 1024 -d " + Quote(tree)));
    RunResult stat = v.Debugfs("stat /dir");
    const std::size_t at = stat.output.find("Size: ");
    ASSERT_NE(at, std::string::npos);
    // The 6 skips the label "Size: " itself.
    const unsigned long size = std::strtoul(stat.output.c_str() + at + 6, nullptr, 10);
    ASSERT_EQ(size, 3072u);
    std::string requests = c.requests;
    const std::size_t s = requests.find("%S");
    // One block less than the real size: /dir occupies three blocks of 1024 bytes, 3072 in all,
    // and the inode is made to claim 2048.
    if (s != std::string::npos) requests.replace(s, 2, "2048");
    // debugfs edits a cut-out copy of the partition, so the damage reaches the disk image only
    // with PutBack.
    std::string part = v.Cut();
    ASSERT_TRUE(WriteFile(v.Dir().File("req"), requests + "\n"));
    ASSERT_EQ(zktest::Run("debugfs -w -f " + Quote(v.Dir().File("req")) + " " + Quote(part) + " >/dev/null 2>&1").status, 0);
    ASSERT_TRUE(v.PutBack(part));
    CheckHost host(1);
    CheckResult r = RunCheck(v, 1);
    EXPECT_EQ(r.rc, c.result);
    // A code of 0 marks damage that is put right without asking: the check returns 0, the host
    // sees nothing, and e2fsck must still be content.
    if (c.code) {
      ASSERT_FALSE(host.asked.empty());
      EXPECT_EQ(host.asked[0].code, c.code);
    } else {
      EXPECT_TRUE(host.asked.empty());
    }
    if (c.cleanAfter) {
      RunResult after = v.Fsck();
      EXPECT_TRUE(Clean(after)) << after.output;
    }
  }
}

// ---- the runner ----

namespace {

// Passes are plain function pointers without room for test data, so the counts live here and a
// test must zero them before its run.
u32 g_runs = 0;
u32 g_freshRuns = 0;
u32 g_pass1Runs = 0;

// A run counts as fresh only when the inode map and directory information are gone and the flags
// are exactly EXT2_CHECK_RUNNING. A restart flag left over would already fail it.
void FirstPass(EXT2_CHECK_CONTEXT* ctx) {
  ++g_runs;
  if (!ctx->inodeUsedMap && !ctx->dirInfo && ctx->flags == EXT2_CHECK_RUNNING) ++g_freshRuns;
}
void CountedPass1(EXT2_CHECK_CONTEXT* ctx) {
  ++g_pass1Runs;
  pass1(ctx);
}
// Asks for a restart in the first run only. In the second run g_runs is 2, so the check can finish
// instead of restarting without end.
void RestartOnce(EXT2_CHECK_CONTEXT* ctx) {
  if (g_runs == 1) ctx->flags |= EXT2_CHECK_RESTART;
}

// A non-zero return cancels the check. Calls from other passes go to the normal progress function.
u32 CancelInPass3(EXT2_CHECK_CONTEXT* ctx, u32 pass, u32 current, u32 maximum) {
  if (pass == 3) return 1;
  return ext2CheckProgress(ctx, pass, current, maximum);
}

}  // namespace

TEST(Ext2CheckRunner, RestartRunsEveryPassAgainOnAFreshContext) {
  Ext2TestVolume v;
  ASSERT_TRUE(MakeExt2CheckVolume(v, "ext2", 1024));
  ASSERT_TRUE(v.Start());
  CheckHost host(1);
  // RestartOnce stands after pass 1 so that the restart has collected state to throw away. The
  // null entry ends the list.
  const EXT2_CHECK_PASS passes[] = {FirstPass, CountedPass1, RestartOnce, pass2, pass3, pass4, pass5, nullptr};
  g_runs = g_freshRuns = g_pass1Runs = 0;
  EXPECT_EQ(ext2CheckWith(v.Part(), 1, passes, nullptr), 0u);
  EXPECT_EQ(g_runs, 2u);
  EXPECT_EQ(g_freshRuns, 2u);
  EXPECT_EQ(g_pass1Runs, 2u);
  v.Stop();
  EXPECT_TRUE(Clean(v.Fsck()));
}

TEST(Ext2CheckRunner, CancelDuringPass3) {
  Ext2TestVolume v;
  ASSERT_TRUE(MakeExt2CheckVolume(v, "ext2", 1024));
  ASSERT_TRUE(DamageExt2(v, kExt2Damages[0]));   // pass 4 would repair it
  const std::string before = Sha256(v.Image());
  CheckHost host(1);
  for (u32 fix : {0u, 1u}) {
    ASSERT_TRUE(v.Start());
    // 7 is the result of a cancelled check, the same value that lastAnswer holds after a declined
    // question.
    EXPECT_EQ(ext2CheckWith(v.Part(), fix, nullptr, CancelInPass3), 7u);
    v.Stop();
    // A check-only run writes nothing.
    if (!fix) {
      EXPECT_EQ(Sha256(v.Image()), before);
    }
  }
  EXPECT_TRUE(host.asked.empty());
  // Pass 4, which would have repaired the count, never ran.
  RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, 4);
  EXPECT_NE(fsck.output.find("ref count is 2, should be 1"), std::string::npos) << fsck.output;
}

// ---- reconnection ----

namespace {
ext2_ino_t g_reconnect = 0;
// Starts at a value that is not success, so that a Reconnect which never ran cannot pass for one
// that returned 0.
u32 g_reconnectResult = 99;
void Reconnect(EXT2_CHECK_CONTEXT* ctx) { g_reconnectResult = reconnect_to_lost_found(ctx, g_reconnect); }
}  // namespace

// No row lets a pass reconnect; called directly, the entry gets the inode's file
// type, and pass 4 then agrees with the new link.
TEST(Ext2CheckRunner, ReconnectionNamesTheFileTypeOfTheInode) {
  Ext2TestVolume v;
  ASSERT_TRUE(MakeExt2CheckVolume(v, "ext2", 1024));
  const std::string digest = Ext2FileDigest(v, "/c.bin");
  RunResult stat = v.Debugfs("stat /c.bin");
  const std::size_t at = stat.output.find("Inode: ");
  ASSERT_NE(at, std::string::npos);
  // The inode number is read before the unlink, because afterwards no path leads to the file. The
  // 7 skips the label "Inode: ".
  g_reconnect = static_cast<ext2_ino_t>(std::strtoul(stat.output.c_str() + at + 7, nullptr, 10));
  ASSERT_TRUE(DamageExt2(v, kExt2Damages[9]));   // unlink /c.bin
  ASSERT_TRUE(v.Start());
  CheckHost host(1);
  // Reconnect has to come before pass 4, which compares link counts with the names found. Placed
  // later, the inode would still have no name when its count is judged.
  const EXT2_CHECK_PASS passes[] = {pass1, pass2, pass3, Reconnect, pass4, pass5, nullptr};
  EXPECT_EQ(ext2CheckWith(v.Part(), 1, passes, nullptr), 0u);
  EXPECT_EQ(g_reconnectResult, 0u);
  v.Stop();
  RunResult after = v.Fsck();
  EXPECT_TRUE(Clean(after)) << after.output;
  // The new name is "#" and the inode number: inode 12 would become /lost+found/#12. An equal
  // digest shows that the content came through.
  EXPECT_EQ(Ext2FileDigest(v, "/lost+found/#" + std::to_string(g_reconnect)), digest);
  // e2fsck -n does not mention a missing file type; -y sets it and says so.
  RunResult fix = zktest::Run("e2fsck -fy " + Quote(v.Cut()) + " 2>&1");
  // Status 0 means that e2fsck had nothing to correct even when allowed to; a correction would
  // give 1.
  EXPECT_EQ(fix.status, 0) << fix.output;
  EXPECT_EQ(fix.output.find("filetype"), std::string::npos) << fix.output;
}

// ---- hostile volumes ----

namespace {

// The root directory's first block, as a byte offset in the image.
std::uint64_t RootBlockOffset(const Ext2TestVolume& v, u32 bytes) {
  const std::uint64_t b = Ext2FileBlock(v, "/", 0);
  // Ext2FileBlock counts in file system blocks from the start of the partition, which itself
  // begins at sector kStart of the image. 0 means that no block was found, and the caller asserts
  // on it.
  return b ? static_cast<std::uint64_t>(Ext2TestVolume::kStart) * 512 + b * bytes : 0;
}

// Rewrites one 512-byte sector with a little-endian 16-bit value in it. Both bytes must lie in the
// same sector, so the offset within the sector may be at most 510.
bool PatchU16(const std::string& image, std::uint64_t at, u16 value) {
  const std::uint64_t sector = at / 512;
  std::string s = ReadSectors(image, sector, 1);
  if (s.size() != 512) return false;
  s[at % 512] = static_cast<char>(value & 0xFF);
  s[at % 512 + 1] = static_cast<char>(value >> 8);
  return WriteSectors(image, sector, s);
}

}  // namespace

TEST(Ext2CheckHostile, FindingsOrAnErrorNeverACrash) {
  struct Case {
    const char* name;
    const char* request;   // debugfs -w, or "" for a raw patch
    u32 recLen;            // the ".." entry's record length, when patched
    const char* fsckText;  // e2fsck -fn sees the damage: this text, or a non-zero status
  };
  const Case cases[] = {
      {"inode table outside the volume", "set_bg 1 inode_table 99999999", 0, "bad block for inode table"},
      {"inode count past the tables", "ssv inodes_count 99999", 0, "superblock is corrupt"},
      {"record length 0", "", 0, ""},
      {"record length past the block", "", 2000, ""},
      {"record length below the name", "", 8, ""},
      {"dot-dot loop", "link /sub2 /sub/s2\nlink /sub /sub2/s1\nunlink /sub\nunlink /sub2", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ext2TestVolume v;
    ASSERT_TRUE(MakeExt2CheckVolume(v, "ext2", 1024));
    RunResult stat = v.Debugfs("stat /empty");
    const std::size_t at = stat.output.find("Inode: ");
    ASSERT_NE(at, std::string::npos);
    // Learned before the damage, because debugfs may no longer find /empty by name once the root
    // directory is broken.
    const unsigned long emptyIno = std::strtoul(stat.output.c_str() + at + 7, nullptr, 10);
    if (*c.request) {
      std::string part = v.Cut();
      ASSERT_TRUE(WriteFile(v.Dir().File("req"), std::string(c.request) + "\n"));
      // The status is not asserted here; the e2fsck run below shows whether the damage took hold.
      zktest::Run("debugfs -w -f " + Quote(v.Dir().File("req")) + " " + Quote(part) + " >/dev/null 2>&1");
      ASSERT_TRUE(v.PutBack(part));
    } else {
      const std::uint64_t at = RootBlockOffset(v, 1024);
      ASSERT_NE(at, 0u);
      // The root block begins with the 12-byte "." entry. The ".." entry follows, and its record
      // length comes after its 4-byte inode number, so the patch goes to byte 16. A length of 8 is
      // too short because the entry's header takes 8 bytes and the name two more.
      ASSERT_TRUE(PatchU16(v.Image(), at + 12 + 4, static_cast<u16>(c.recLen)));
    }
    RunResult fsck = v.Fsck();
    if (*c.fsckText) {
      EXPECT_NE(fsck.output.find(c.fsckText), std::string::npos) << fsck.output;
    } else {
      EXPECT_NE(fsck.status, 0) << fsck.output;
    }
    for (u32 fix : {0u, 1u}) {
      CheckHost host(1);
      CheckResult r = RunCheck(v, fix);
      // An error code is required with and without repairs: a volume this broken must not be
      // reported as good.
      EXPECT_NE(r.rc, 0u) << fix;
      EXPECT_FALSE(r.checked);
      if (!*c.request) {
        // The walk of the root stopped: the names after the bad entry were not
        // counted, so no pass may act on link counts.
        for (u32 code : {1219u, 1220u, 1221u, 1222u}) EXPECT_FALSE(host.Asked(code)) << code;
      }
    }
    if (!*c.request) {
      RunResult in = v.Debugfs("testi <" + std::to_string(emptyIno) + ">");
      // Looked up by inode number, since the path cannot be relied on. The walk stopped before the
      // later names, so /empty looked unreferenced, and the repairing run must not have freed its
      // inode for that.
      EXPECT_NE(in.output.find("marked in use"), std::string::npos) << in.output;
    }
  }
}
