// Registry hives for the tests: made empty by make_empty_hive.py and filled by
// hivexregedit --merge, read back by hivexregedit --export and hivexget, placed on a
// FAT or NTFS partition; and a small cell walker over a hive's bytes for patching.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "disk_Engine.h"
#include "fatfiles_Volume.h"

class FILESYSTEM_BASE;

namespace hivetest {

// A hive at path filled from .reg sections whose keys start at the root ("[\\A\\B]").
bool MakeHive(const std::string& path, const std::string& reg);
// hivexregedit --export of the whole hive ("" when hivex refuses the file).
std::string Export(const std::string& hive);
// hivexget of every value of a key ("\\A\\B").
std::string HivexGet(const std::string& hive, const std::string& key);

struct RegValue {
  std::string key;    // "A/B", "" for the root
  std::string name;   // "" for the unnamed value
  std::uint32_t type = 0;
  std::string data;
};
// Keys and values of an export.
std::vector<RegValue> ParseExport(const std::string& text, std::vector<std::string>* keys);
// Lines of b that are not in a, and of a that are not in b.
std::vector<std::string> DiffLines(const std::string& a, const std::string& b);

std::uint32_t Get32(const std::string& bytes, std::size_t at);
void Put32(std::string& bytes, std::size_t at, std::uint32_t value);
void Put16(std::string& bytes, std::size_t at, std::uint16_t value);
// File offset (of the size field) of the key or value cell with this name, or 0.
std::size_t KeyCell(const std::string& hive, const std::string& name);
std::size_t ValueCell(const std::string& hive, const std::string& name);
// The base block's checksum made right again.
void FixChecksum(std::string& hive);

// The file system a HiveVolume is made with.
enum class HiveFs { Fat, Ntfs };
const char* HiveFsName(HiveFs fs);

// A FAT16 or NTFS partition in an image with hive files copied onto it: by mtools on
// FAT; on NTFS through an ntfs-3g mount of the cut-out partition, with 8.3 names as
// Windows makes them; read back by mcopy or ntfscat.
class HiveVolume {
 public:
  explicit HiveVolume(HiveFs fs = HiveFs::Fat) : fs_(fs) {}
  ~HiveVolume();
  HiveVolume(const HiveVolume&) = delete;
  HiveVolume& operator=(const HiveVolume&) = delete;
  bool Make();
  // Creates the folders of dosPath ("/A/B/f") and copies the host file there.
  bool Put(const std::string& host, const std::string& dosPath);
  // Several files at once (host, path), one mount for all.
  bool PutAll(const std::vector<std::pair<std::string, std::string>>& files);
  // On NTFS the file written 4 KiB at a time between the blocks of a spacer file in
  // the same folder, so that its data lies in runs of one cluster each.
  bool PutFragmented(const std::string& host, const std::string& dosPath);
  // The data runs of a file as ntfsinfo counts them (1 on FAT; 0 when unknown).
  int Fragments(const std::string& dosPath);
  bool Get(const std::string& dosPath, std::string& bytes);
  bool GetFile(const std::string& dosPath, const std::string& host);
  bool Start();
  void Stop();
  PART_INFO* Part() const;
  // The partition's file-system object, initialised (FAT or NTFS); given back at Stop.
  FILESYSTEM_BASE* TakeFs();
  HiveFs Fs() const { return fs_; }
  const std::string& Image() const;
  std::uint32_t StartSector() const { return zktest::FatTestVolume::kStart; }
  // fsck.fat -n, or ntfsfix -n and ntfsresize's check (engine stopped).
  zktest::RunResult Check();
  zktest::FatTestVolume& Volume() { return v_; }
  std::string File(const std::string& name) const { return v_.Dir().File(name); }

 private:
  bool NtfsCut();
  bool NtfsPaste();
  bool NtfsPutMounted(const std::vector<std::pair<std::string, std::string>>& files, bool fragment);
  void ReleaseFs();

  HiveFs fs_;
  zktest::FatTestVolume v_;
  // NTFS: the image, its cut-out partition (current while partFresh_), the engine.
  std::string img_, part_;
  bool partFresh_ = false;
  std::unique_ptr<zktest::EngineSession> session_;
  PART_INFO* pi_ = nullptr;
  FILESYSTEM_BASE* base_ = nullptr;
};
}  // namespace hivetest
