/*
 * Runs Windows-style raw disk calls against image files in a temporary directory and compares the
 * results with what the images hold when read by path. SetUp builds the two images and then
 * applies the environment, since the disk list names files that must exist by then. A test opens a
 * disk by its number, positions with Seek and transfers whole sectors. Fault rules come in through
 * Configure, which applies the whole environment again, so a test calls it before opening its
 * handle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "PlatformEnv.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

class PlatformDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    T = RealDir(dir.path());
    // The size is 3 x 16065 + 100 = 48295 sectors. The odd 100 sectors make the cylinder count
    // differ from the true length, which the geometry test relies on.
    ASSERT_TRUE(zktest::MakeImage(T + "/a.img", 16065ull * 512 * 3 + 512 * 100,
                                  "label: dos\n2048,8192,c\n"));
    ASSERT_TRUE(zktest::MakeImage(T + "/b.img", 1 << 20, ""));
    // Recognisable contents: every sector starts with its number.
    for (u32 s : {0u, 1u, 5u, 100u}) {
      // The sector is filled with the low byte of its number and the first four bytes then hold
      // the full number. Sector 0 is left out of the writing because it holds the partition table
      // made above.
      std::string sector(512, static_cast<char>(s));
      std::memcpy(&sector[0], &s, 4);
      if (s != 0) {
        ASSERT_TRUE(zktest::WriteSectors(T + "/a.img", s, sector));
      }
    }
    Configure("");
  }
  void Configure(const std::string& faults) {
    // Entries are split by colons and their place gives the drive number: a.img is PhysicalDrive0,
    // b.img is PhysicalDrive1. The ",ro" suffix makes b.img refuse writes.
    env.Set("ZK_STATE", T + "/state")
        .Set("ZK_DISKS", T + "/a.img:" + T + "/b.img,ro")
        .Set("ZK_FAULTS", faults);
    // A failed ASSERT leaves only this function, so the calling test would still run on.
    ASSERT_EQ(env.Apply(), "");
  }
  HANDLE Open(int n, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
    return CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }
  // Passing the high part makes the distance a 64-bit value: sector 8388608 is byte 4294967296, so
  // high is 1 and low is 0. INVALID_SET_FILE_POINTER could also be the low half of a real
  // position, so the last error decides whether the call failed.
  static bool Seek(HANDLE h, u64 sector) {
    LONG high = static_cast<LONG>((sector * 512) >> 32);
    DWORD low = SetFilePointer(h, static_cast<LONG>(sector * 512), &high, FILE_BEGIN);
    return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
  }
  // Members are destroyed in reverse order, so env goes before the directory that its variables
  // name.
  zktest::TempDir dir;
  std::string T;
  PlatformEnv env;
};

TEST_F(PlatformDisk, ReadMatchesImage) {
  HANDLE h = Open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string buf(512 * 6, '\0');
  DWORD got = 0;
  ASSERT_TRUE(Seek(h, 0));
  ASSERT_TRUE(ReadFile(h, buf.data(), 512 * 6, &got, nullptr));
  EXPECT_EQ(got, 512u * 6);
  EXPECT_EQ(buf, zktest::ReadSectors(T + "/a.img", 0, 6));
  EXPECT_EQ(static_cast<u8>(buf[510]), 0x55);  // the sfdisk table's signature
  // The pointer moved on: the next read is sectors 6..
  ASSERT_TRUE(ReadFile(h, buf.data(), 512, &got, nullptr));
  EXPECT_EQ(buf.substr(0, 512), zktest::ReadSectors(T + "/a.img", 6, 1));
  // Positioning relative to the current place and to the end.
  LARGE_INTEGER d, pos;
  // Six sectors and then one have been read, so the pointer stands at sector 7, and 93 more lead
  // to sector 100.
  d.QuadPart = 512 * 93;
  ASSERT_TRUE(SetFilePointerEx(h, d, &pos, FILE_CURRENT));
  EXPECT_EQ(pos.QuadPart, 512 * 100);
  ASSERT_TRUE(ReadFile(h, buf.data(), 512, &got, nullptr));
  EXPECT_EQ(buf.substr(0, 512), zktest::ReadSectors(T + "/a.img", 100, 1));
  // One sector back from the end of 48295 sectors is the start of sector 48294, which is 16065 x 3
  // + 99.
  d.QuadPart = -512;
  ASSERT_TRUE(SetFilePointerEx(h, d, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, static_cast<LONGLONG>(16065ull * 512 * 3 + 512 * 99));
  d.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(h, d, &pos, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_TRUE(CloseHandle(h));
  // The first close ended the handle's life, so a second one must report an invalid handle instead
  // of succeeding quietly.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PlatformDisk, WriteMatchesDd) {
  HANDLE h = Open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string data(512 * 3, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(Seek(h, 200));
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, data.data(), 512 * 3, &put, nullptr));
  EXPECT_EQ(put, 512u * 3);
  ASSERT_TRUE(FlushFileBuffers(h));
  // The image is read by path, not through the handle, so the check shows that the bytes reached
  // the file at the right offset. Sector 203 then shows that the write did not run over its end.
  EXPECT_EQ(zktest::ReadSectors(T + "/a.img", 200, 3), data);
  EXPECT_EQ(zktest::ReadSectors(T + "/a.img", 203, 1), std::string(512, '\0'));
  CloseHandle(h);
}

TEST_F(PlatformDisk, PastTheEndFailsWholly) {
  HANDLE h = Open(1, GENERIC_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 1048576 / 512 gives 2048 sectors, so the last one is number 2047.
  const u64 sectors = (1 << 20) / 512;
  std::string buf(1024, 'q');
  DWORD got = 99;
  // The last sector reads; the last plus one does not, and no short success.
  ASSERT_TRUE(Seek(h, sectors - 1));
  ASSERT_TRUE(ReadFile(h, buf.data(), 512, &got, nullptr));
  // The successful read moved the pointer to the end, so it has to be set back before asking for
  // two sectors of which only the first exists.
  ASSERT_TRUE(Seek(h, sectors - 1));
  EXPECT_FALSE(ReadFile(h, buf.data(), 1024, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  EXPECT_EQ(got, 0u);
  // Positioning past the end succeeds; it is the read there that fails.
  ASSERT_TRUE(Seek(h, sectors + 10));
  EXPECT_FALSE(ReadFile(h, buf.data(), 512, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  CloseHandle(h);

  h = Open(0);
  const u64 aSectors = 16065ull * 3 + 100;
  std::string before = zktest::ReadSectors(T + "/a.img", aSectors - 1, 1);
  ASSERT_TRUE(Seek(h, aSectors - 1));
  DWORD put = 99;
  // The write starts at the last sector, 48294, and is one sector too long. It must fail as a
  // whole: a count of zero, and the sector that would have fitted left as it was.
  EXPECT_FALSE(WriteFile(h, buf.data(), 1024, &put, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
  EXPECT_EQ(put, 0u);
  EXPECT_EQ(zktest::ReadSectors(T + "/a.img", aSectors - 1, 1), before);
  EXPECT_EQ(zktest::Sha256(T + "/a.img").empty(), false);
  // An ordinary file grows when written past its end, but a disk has a fixed size, so the image's
  // length is checked too.
  struct stat st;
  ASSERT_EQ(stat((T + "/a.img").c_str(), &st), 0);
  EXPECT_EQ(static_cast<u64>(st.st_size), aSectors * 512);  // never grown
  CloseHandle(h);
}

TEST_F(PlatformDisk, PartialSectorsAreRefused) {
  HANDLE h = Open(0);
  std::string buf(1024, 0);
  DWORD n;
  // 100 bytes is no multiple of the 512-byte sector.
  EXPECT_FALSE(ReadFile(h, buf.data(), 100, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Moving to byte 10 is not what gets refused; the whole-sector read from that unaligned place
  // is.
  SetFilePointer(h, 10, nullptr, FILE_BEGIN);
  EXPECT_FALSE(ReadFile(h, buf.data(), 512, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The pointer still stands at byte 10, so a request for zero bytes passes even from an unaligned
  // position.
  EXPECT_TRUE(ReadFile(h, buf.data(), 0, &n, nullptr));  // nothing asked, nothing moved
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
}

TEST_F(PlatformDisk, ReadOnlyEntryRefusesWrites) {
  std::string sum = zktest::Sha256(T + "/b.img");
  // Opening a read-only entry with write access succeeds; the refusal comes with the write itself.
  HANDLE h = Open(1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string data(512, 'w');
  // A nonzero start value shows that the failing call stores the zero count itself.
  DWORD put = 7;
  EXPECT_FALSE(WriteFile(h, data.data(), 512, &put, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  EXPECT_EQ(put, 0u);
  DWORD ret;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &ret, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  CloseHandle(h);
  EXPECT_EQ(zktest::Sha256(T + "/b.img"), sum);

  // A writable entry opened for reading only: access denied, not write protect.
  h = Open(0, GENERIC_READ);
  // The query answers for the disk, not for the handle's rights, so it succeeds on a handle that
  // may not write.
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &ret, nullptr));
  EXPECT_FALSE(WriteFile(h, data.data(), 512, &put, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(PlatformDisk, MissingEntryAndOtherNames) {
  // Only drives 0 and 1 are configured, so 2 and 31 are missing. The next two lack a number or
  // have text after it, and the last names a file that does not exist.
  const char* names[] = {"\\\\.\\PhysicalDrive2", "\\\\.\\PhysicalDrive31",
                         "\\\\.\\PhysicalDrive", "\\\\.\\PhysicalDrive1x", "relative.txt"};
  for (const char* n : names) {
    // Clearing the error keeps a code left by the previous name from satisfying the check.
    SetLastError(0);
    HANDLE h = CreateFileA(n, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << n;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << n;
  }
  // Case does not matter.
  HANDLE h = CreateFileA("\\\\.\\physicaldrive1", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(PlatformDisk, GeometryAndLength) {
  HANDLE h = Open(0, 0);  // no access rights: queries only
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DISK_GEOMETRY g;
  DWORD ret = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &ret,
                              nullptr));
  // The structure is an 8-byte cylinder count followed by four 4-byte fields, 24 bytes in all.
  EXPECT_EQ(ret, 24u);
  // A cylinder is 255 x 63 = 16065 sectors. 48295 / 16065 gives 3, and the remaining 100 sectors
  // show only in the length query below.
  EXPECT_EQ(g.Cylinders.QuadPart, 3);  // 3 x 16065 + 100 sectors
  EXPECT_EQ(g.TracksPerCylinder, 255u);
  EXPECT_EQ(g.SectorsPerTrack, 63u);
  EXPECT_EQ(g.BytesPerSector, 512u);
  EXPECT_EQ(g.MediaType, FixedMedia);
  // 20 bytes is four short of the structure, so the call must refuse and not fill in a part of it.
  char small[20];
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, small, sizeof small,
                               &ret, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  GET_LENGTH_INFORMATION len;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &ret,
                              nullptr));
  EXPECT_EQ(ret, 8u);
  EXPECT_EQ(len.Length.QuadPart, static_cast<LONGLONG>((16065ull * 3 + 100) * 512));
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_INTERNAL_SET_VERIFY, nullptr, 0, nullptr, 0, &ret,
                              nullptr));
  // A control code that is known but not offered gives ERROR_NOT_SUPPORTED, while an unknown
  // number gives ERROR_INVALID_FUNCTION.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_CHANGER_GET_PARAMETERS, nullptr, 0, nullptr, 0, &ret,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(DeviceIoControl(h, 0x12345678, nullptr, 0, nullptr, 0, &ret, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(h);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &ret,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The native routine is fetched by name and returns its status directly, so these checks compare
// NTSTATUS values where the test above reads the last error. The status block is filled in as
// well: Information holds the byte count and Status repeats a failure.
TEST_F(PlatformDisk, NativeDeviceControl) {
  char sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(sys, sizeof sys), 0u);
  HMODULE nt = LoadLibraryA((std::string(sys) + "\\ntdll.dll").c_str());
  auto ioctl = reinterpret_cast<PFN_ZwDeviceIoControlFile>(GetProcAddress(nt, "ZwDeviceIoControlFile"));
  ASSERT_NE(ioctl, nullptr);
  HANDLE h = Open(1, GENERIC_READ);
  IO_STATUS_BLOCK io{};
  DISK_GEOMETRY g{};
  EXPECT_EQ(ioctl(h, nullptr, nullptr, nullptr, &io, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g,
                  sizeof g),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 24u);
  EXPECT_EQ(g.BytesPerSector, 512u);
  EXPECT_EQ(g.Cylinders.QuadPart, 0);  // 2048 sectors are less than one cylinder
  EXPECT_EQ(ioctl(h, nullptr, nullptr, nullptr, &io, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0),
            STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(ioctl(h, nullptr, nullptr, nullptr, &io, 0x7777, nullptr, 0, nullptr, 0),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(io.Status, STATUS_INVALID_DEVICE_REQUEST);
  // Eight bytes cannot hold the 24-byte structure. This is the native counterpart of
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(ioctl(h, nullptr, nullptr, nullptr, &io, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, 8),
            STATUS_BUFFER_TOO_SMALL);
  CloseHandle(h);
  EXPECT_EQ(ioctl(h, nullptr, nullptr, nullptr, &io, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g,
                  sizeof g),
            STATUS_INVALID_HANDLE);
}

TEST_F(PlatformDisk, InjectedSectorFaults) {
  // A rule reads kind@disk:sector, or first-last for an inclusive range, and rules may be split by
  // commas or blanks. Here reads of sector 5, writes of sector 7, and both kinds on 20 and 21
  // fail.
  Configure("read@0:5, write@0:7 rw@0:20-21");
  HANDLE h = Open(0);
  std::string buf(512 * 4, 'z');
  DWORD n;
  struct Row {
    bool write;
    u64 sector;
    u32 count;
    bool fails;
  };
  // A transfer fails when any of its sectors is hit by a rule of its kind. Reading 2+3 covers
  // sectors 2 to 4 and passes, while 2+4 reaches 5 and fails. Reading 6+2 passes over 7 because
  // that rule concerns writes only.
  const Row rows[] = {
      {false, 2, 3, false}, {false, 2, 4, true},  {false, 5, 1, true},  {false, 6, 2, false},
      {false, 7, 1, false}, {true, 7, 1, true},   {true, 4, 4, true},   {true, 5, 1, false},
      {true, 19, 1, false}, {true, 19, 2, true},  {false, 21, 1, true}, {false, 22, 1, false},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(Seek(h, r.sector));
    // The contents are taken anew for each row, since earlier rows may have written to the same
    // sectors.
    std::string before = zktest::ReadSectors(T + "/a.img", r.sector, r.count);
    BOOL ok = r.write ? WriteFile(h, buf.data(), r.count * 512, &n, nullptr)
                      : ReadFile(h, buf.data(), r.count * 512, &n, nullptr);
    EXPECT_EQ(ok == FALSE, r.fails) << (r.write ? "write " : "read ") << r.sector << "+" << r.count;
    if (r.fails) {
      EXPECT_EQ(GetLastError(), r.write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT);
      if (r.write) {
        // Nothing may be written even ahead of the bad sector: the write at 4+4 fails on 7 and
        // must leave 4, 5 and 6 alone.
        EXPECT_EQ(zktest::ReadSectors(T + "/a.img", r.sector, r.count), before);
      }
    }
  }
  CloseHandle(h);
}

TEST_F(PlatformDisk, FailAfterNWrites) {
  Configure("writes@0:2");
  HANDLE h = Open(0);
  std::string buf(512, 'k');
  DWORD n;
  // The limit of two lets sectors 300 and 301 through; the writes to 302 and 303 fail.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Seek(h, 300 + i));
    BOOL ok = WriteFile(h, buf.data(), 512, &n, nullptr);
    EXPECT_EQ(ok != FALSE, i < 2) << i;
    if (!ok) {
      EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    }
  }
  EXPECT_EQ(zktest::ReadSectors(T + "/a.img", 301, 1), buf);
  EXPECT_EQ(zktest::ReadSectors(T + "/a.img", 302, 1), std::string(512, '\0'));
  // Reads go on working, and a reload starts the count afresh.
  ASSERT_TRUE(Seek(h, 0));
  EXPECT_TRUE(ReadFile(h, buf.data(), 512, &n, nullptr));
  CloseHandle(h);
  // Applying the same rule again resets its count, so the write to sector 310 is the first of two
  // allowed ones.
  Configure("writes@0:2");
  h = Open(0);
  ASSERT_TRUE(Seek(h, 310));
  EXPECT_TRUE(WriteFile(h, buf.data(), 512, &n, nullptr));
  CloseHandle(h);
}

TEST_F(PlatformDisk, SetFilePointerThirtyTwoBitForms) {
  HANDLE h = Open(0);
  // Without a high part the distance is a signed 32-bit value.
  EXPECT_EQ(SetFilePointer(h, 1024, nullptr, FILE_BEGIN), 1024u);
  EXPECT_EQ(GetLastError(), NO_ERROR);
  // 1024 - 512 leaves 512. The next move of -1024 would end at -512 and is refused.
  EXPECT_EQ(SetFilePointer(h, -512, nullptr, FILE_CURRENT), 512u);
  EXPECT_EQ(SetFilePointer(h, -1024, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // With a high part: a 64-bit offset beyond 4 GiB is a position, reading there fails.
  LONG high = 1;
  // The result is only the low half of the position 4294967296, hence 0. The high half comes back
  // through the pointer.
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), 0u);
  EXPECT_EQ(GetLastError(), NO_ERROR);
  EXPECT_EQ(high, 1);
  std::string buf(512, 0);
  DWORD n;
  EXPECT_FALSE(ReadFile(h, buf.data(), 512, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  CloseHandle(h);
}

// write@D:S#K: only the K-th write touching the sectors fails; reads, other
// sectors and the writes after it pass, and a reload counts afresh.
TEST_F(PlatformDisk, OnlyTheKthWriteOverASectorFails) {
  // The number after # picks the one write that fails, counted over writes that touch the rule's
  // sectors. The range 50-51 shares a single count.
  Configure("write@0:40#2, write@0:50-51#1");
  HANDLE h = Open(0);
  std::string buf(512 * 2, 'q');
  DWORD n;
  struct Row {
    bool write;
    u64 sector;
    u32 count;
    bool fails;
  };
  // For sector 40, the write at 41 and the read do not count, 39+2 is the first touch, the next
  // write is the second and fails, and the third passes. For the range, 51+2 is the first touch
  // and fails, which uses the rule up, so the write to 50 passes.
  const Row rows[] = {
      {true, 41, 1, false},  {false, 40, 1, false}, {true, 39, 2, false}, {true, 40, 1, true},
      {true, 40, 1, false},  {true, 49, 1, false},  {true, 51, 2, true},  {true, 50, 1, false},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(Seek(h, r.sector));
    const std::string before = zktest::ReadSectors(T + "/a.img", r.sector, r.count);
    const BOOL ok = r.write ? WriteFile(h, buf.data(), r.count * 512, &n, nullptr)
                            : ReadFile(h, buf.data(), r.count * 512, &n, nullptr);
    EXPECT_EQ(ok == FALSE, r.fails) << (r.write ? "write " : "read ") << r.sector << "+" << r.count;
    if (r.fails) {
      EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
      EXPECT_EQ(zktest::ReadSectors(T + "/a.img", r.sector, r.count), before);
    }
  }
  CloseHandle(h);
  Configure("write@0:40#1");
  h = Open(0);
  ASSERT_TRUE(Seek(h, 40));
  EXPECT_FALSE(WriteFile(h, buf.data(), 512, &n, nullptr));
  // The sector is set again so that the second write touches sector 40 wherever the failed one
  // left the pointer.
  ASSERT_TRUE(Seek(h, 40));
  EXPECT_TRUE(WriteFile(h, buf.data(), 512, &n, nullptr));
  CloseHandle(h);
}

}  // namespace
