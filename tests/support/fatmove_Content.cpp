/*
 * Fills a FAT test volume with varied, repeatable content and sums up what is on it as one text. A
 * test takes the fingerprint before and after an operation and compares the two strings. The files
 * are copied in and out with mtools on the image, so the engine should be stopped.
 */
#include "fatmove_Content.h"

namespace zktest {

std::string PatternBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The first term repeats every 256 bytes, so i >> 9 is added to make neighbouring sectors
  // differ: with seed 1, byte 0 is 7 and byte 512 is 8.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

bool PutVolumeFile(const FatTestVolume& vol, const std::string& dos, const std::string& bytes) {
  // The same host file is overwritten by each call.
  const std::string host = vol.Dir().File("f");
  return WriteFile(host, bytes) && McopyIn(vol.Image(), vol.kStart, host, dos);
}

bool FillMixedContent(const FatTestVolume& vol, std::size_t bigBytes) {
  bool ok = MmdIn(vol.Image(), vol.kStart, "/Sub dir") && MmdIn(vol.Image(), vol.kStart, "/Sub dir/Deeper one");
  ok = ok && PutVolumeFile(vol, "/EMPTY.TXT", "") && PutVolumeFile(vol, "/Sub dir/Deeper one/empty too.txt", "");
  for (unsigned i = 0; ok && i < 12; ++i)
    ok = PutVolumeFile(vol, "/Sub dir/A long file name number " + std::to_string(i) + ".dat", PatternBytes(700 + i * 900, i));
  for (unsigned i = 0; ok && i < 8; ++i) ok = PutVolumeFile(vol, "/GAP" + std::to_string(i) + ".BIN", PatternBytes(3000, 40 + i));
  // Removing the even-numbered files leaves gaps between the odd ones. The 20,000-byte file
  // written next is longer than the four removed files together, which had 12,000 bytes.
  for (unsigned i = 0; ok && i < 8; i += 2) ok = vol.Mtools("mdel ::/GAP" + std::to_string(i) + ".BIN").status == 0;
  ok = ok && PutVolumeFile(vol, "/Sub dir/Deeper one/Fragmented file.bin", PatternBytes(20000, 99));
  ok = ok && PutVolumeFile(vol, "/BIG.BIN", PatternBytes(bigBytes, 5));
  ok = ok && PutVolumeFile(vol, "/Tail file with a long name.txt", PatternBytes(5000, 77));
  return ok;
}

std::string ContentFingerprint(const FatTestVolume& vol) {
  const std::string out = vol.Dir().File("out");
  // Names are passed with zero terminators because they contain spaces, and sorted so that
  // directory order does not matter.
  RunResult r = Run("rm -rf " + Quote(out) + " && mkdir " + Quote(out) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                    MtoolsImage(vol.Image(), vol.kStart) + " '::*' " + Quote(out) + "/ && cd " + Quote(out) +
                    " && find . -type f -print0 | sort -z | xargs -0 md5sum 2>&1");
  RunResult l = vol.Mtools("mdir -a -/ ::/");
  // Both statuses are part of the text, so a failed listing or copy does not compare equal to a
  // successful one.
  return "listing status " + std::to_string(l.status) + "\n" + l.output + "copy status " + std::to_string(r.status) +
         "\n" + r.output;
}

}  // namespace zktest
