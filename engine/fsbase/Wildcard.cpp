// "*" and "?" matching.
//
// The matcher answers what a plain backtracking matcher answers: at a star it tries
// each later place of the next literal, and an answer of 1, 2 or 3 from there is
// final. Backtracking that way is exponential in the number of stars, so the same
// answers are computed row by row instead: a row is the pattern from the first
// character after a run of stars to the next run, and its answers for every name
// place depend only on the next row's. Time O(pattern x name), memory O(name).
#include "engine/fsbase/Wildcard.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/core/CodePage.h"

namespace {

inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

struct Row {
  size_t entry;      // first pattern place of the row
  size_t star;       // place of the star run that ends it, or the pattern length
  size_t questions;  // "?" inside that star run (each takes one name character)
  size_t next;       // first place after the star run (the next row's entry), or the length
};

// The matcher over zero-terminated texts of C, lp and ln long.
template <class C, class Eq>
u32 MatchTexts(const C* p, size_t lp, const C* n, size_t ln, Eq eq) {
  // Rows: the start, and the first character after each run of stars and "?".
  size_t rowCount = 1;
  for (size_t i = 0; i < lp; ++i) {
    if (p[i] != '*') continue;
    size_t k = i;
    while (p[k] == '*' || p[k] == '?') ++k;
    if (k < lp) ++rowCount;
    i = k - 1;
  }
  Row rowsSmall[64];
  Row* rows = rowCount <= 64 ? rowsSmall : new (std::nothrow) Row[rowCount];
  u8 small[3][257];
  u8* heap = nullptr;
  u8* cur = small[0];
  u8* nxt = small[1];
  u8* found = small[2];
  if (ln + 1 > sizeof small[0]) {
    heap = new (std::nothrow) u8[3 * (ln + 1)];
    cur = heap;
    nxt = heap ? heap + (ln + 1) : nullptr;
    found = heap ? heap + 2 * (ln + 1) : nullptr;
  }
  if (!rows || !cur) {
    if (rows && rows != rowsSmall) delete[] rows;
    delete[] heap;
    return WILD_BAD_PATTERN;   // no memory to match with
  }

  size_t r = 0, at = 0;
  for (;;) {
    Row& row = rows[r];
    row.entry = at;
    size_t s = at;
    while (s < lp && p[s] != '*') ++s;
    row.star = s;
    row.questions = 0;
    size_t k = s;
    while (k < lp && (p[k] == '*' || p[k] == '?')) row.questions += p[k++] == '?';
    row.next = k;
    if (k >= lp) break;
    at = k;
    ++r;
  }

  // Answer of the row's walk from name place j, given the next row's answers.
  auto answer = [&](const Row& row, size_t j) -> u8 {
    size_t pi = row.entry, ni = j;
    for (; pi < row.star; ++pi, ++ni) {
      if (ni == ln) return WILD_NAME_ENDED;   // the rest is not a lone star here
      if (p[pi] != '?' && !eq(p[pi], n[ni])) return WILD_DIFFERS;
    }
    if (row.star == lp) return ni == ln ? WILD_MATCH : WILD_PATTERN_ENDED;
    if (ni == ln) return lp - row.star == 1 && p[row.star] == '*' ? WILD_MATCH : WILD_NAME_ENDED;
    if (ln - ni < row.questions) return WILD_NAME_ENDED;
    ni += row.questions;
    if (row.next == lp) return WILD_MATCH;
    if (p[row.next] == '\\' && p[row.next + 1] == 0) return WILD_BAD_PATTERN;
    return found[ni];
  };

  // From the last row to the first; the first row is only asked at place 0.
  for (size_t i = rowCount; i-- > 0;) {
    const Row& row = rows[i];
    if (i + 1 < rowCount) {
      // found[j]: the first final answer of the next row at a place >= j where the
      // name holds the character looked for; 2 when there is none.
      const Row& nextRow = rows[i + 1];
      C look = p[nextRow.entry];
      if (look == '\\' && p[nextRow.entry + 1]) look = p[nextRow.entry + 1];
      found[ln] = WILD_NAME_ENDED;
      for (size_t j = ln; j-- > 0;) {
        u8 v = nxt[j];
        found[j] = (eq(n[j], look) && v <= WILD_BAD_PATTERN) ? v : found[j + 1];
      }
    }
    if (i == 0) {
      u8 result = answer(row, 0);
      if (rows != rowsSmall) delete[] rows;
      delete[] heap;
      return result;
    }
    for (size_t j = 0; j <= ln; ++j) cur[j] = answer(row, j);
    u8* t = nxt;
    nxt = cur;
    cur = t;
  }
  return WILD_BAD_PATTERN;   // not reached
}

}  // namespace

u32 WildcardMatch(const char* pattern, const char* name, u32 mode) {
  if (!pattern || !name) return WILD_BAD_PATTERN;
  const bool exact = mode == WILD_MODE_EXACT;
  // UTF-8 names: "?" takes one character, and case goes beyond ASCII.
  if (CpGetApiKind() == CP_KIND_UTF8 && (CpHasHighBytes(pattern) || CpHasHighBytes(name))) {
    const std::vector<u32> p = CpUtf8Characters(pattern), n = CpUtf8Characters(name);
    auto eq = [exact](u32 a, u32 b) { return exact ? a == b : CpFoldChar(a) == CpFoldChar(b); };
    return MatchTexts(p.data(), p.size() - 1, n.data(), n.size() - 1, eq);
  }
  auto eq = [exact](char a, char b) { return exact ? a == b : Upper(a) == Upper(b); };
  return MatchTexts(pattern, std::strlen(pattern), name, std::strlen(name), eq);
}
