// Phases of a long ext2 operation as one child progress record per phase under
// the operation's main record, whose share of each phase comes from a table.
#include <new>

#include "engine/core/Progress.h"
#include "fs/ext2/Ext2Resize.h"

const u32 ext2GrowPercentages[6] = {0, 40, 55, 85, 85, 100};
const u32 ext2ShrinkPercentages[6] = {0, 0, 20, 85, 100, 100};
const u32 ext2CheckPercentages[6] = {0, 70, 90, 92, 95, 100};

namespace {

// The main record at an absolute percentage: its own range would scale it.
void SetMain(EXT2_PASS_PROGRESS* r, u32 percent) {
  r->main->SetRange(0, 100);
  (void)r->main->SetPercent(percent);  // only the child answers for a cancel
}

u32 PhaseEnd(const EXT2_PASS_PROGRESS* r, u32 phase) { return r->table[phase]; }

void StartPhase(EXT2_PASS_PROGRESS* r, u32 phase) {
  u32 from = PhaseEnd(r, phase - 1);
  SetMain(r, from);
  r->main->SetRange(from, PhaseEnd(r, phase));
  r->child = new (std::nothrow) Progress();
  if (r->child) r->child->SetTextById(r->messageBase + phase - 1);
}

void EndPhase(EXT2_PASS_PROGRESS* r, u32 percent) {
  (void)r->child->Done();  // only the percent steps answer for a cancel
  delete r->child;
  r->child = nullptr;
  SetMain(r, percent);
}

}  // namespace

u32 ext2PassProgress(EXT2_PASS_PROGRESS* r, u32 phase, u32 current, u32 maximum) {
  if (!r || !r->main) return 0;
  if (phase > 5) phase = 5;   // later phases share the last one's text and share
  if (phase == 0) {
    if (!r->child) return 0;
    EndPhase(r, r->table[0]);
    return 0;
  }
  if (current != 0 && !r->child && current >= maximum) {
    // A phase first reported as complete still starts, so that it completes.
    StartPhase(r, phase);
    if (!r->child) return 0;
  }
  if (current != 0 && r->child) {
    if (current > maximum) current = maximum;
    ZKSTATUS st = 0;
    if (maximum != 0)
      st = r->child->SetPercent(
          static_cast<u32>(static_cast<double>(current) * 100.0 / static_cast<double>(maximum)));
    if (current < maximum) return st == ZK_CANCELED ? 1 : 0;
    EndPhase(r, PhaseEnd(r, phase));
    return st == ZK_CANCELED ? 1 : 0;
  }
  if (r->child) {
    // A new phase while one is under way: the old one ends first.
    EndPhase(r, PhaseEnd(r, phase - 1));
  }
  StartPhase(r, phase);
  return 0;
}
