// The linked resource block and its master boot record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "engine/core/Messages.h"

namespace {

std::vector<u8> Mbr() {
  EXPECT_TRUE(LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), false));
  std::vector<u8> mbr(512, 0xEE);
  EXPECT_EQ(GetResourceSection("LANGSPECIFIC", "MBR", mbr.data(), 512), 512);
  return mbr;
}

TEST(ResourceBlock, LengthPrefixAndSignature) {
  u32 len = GetResourceFileLength();
  ASSERT_GT(len, 4000u);
  const u8* r = GetResourceFileData();
  EXPECT_EQ(std::memcmp(r, "Marrowdale resource file\x1a\x0a", 26), 0);
  u32 total;
  std::memcpy(&total, r + 30, 4);
  EXPECT_EQ(total, len);
  // The block is the file the build wrote next to it.
  std::string file;
  ASSERT_TRUE(zktest::ReadFile(std::string(ZK_BINARY_DIR) + "/resources/zkaccess.res", file));
  ASSERT_EQ(file.size(), len);
  EXPECT_EQ(std::memcmp(file.data(), r, len), 0);
}

TEST(ResourceBlock, MbrSignatureAndEmptyTable) {
  std::vector<u8> mbr = Mbr();
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  for (int i = 440; i < 510; ++i) EXPECT_EQ(mbr[i], 0) << "byte " << i;   // signature and table empty
  std::string code(mbr.begin(), mbr.begin() + 440);
  for (const char* text : {"Invalid partition table", "Error loading operating system", "Missing operating system"}) {
    EXPECT_NE(code.find(std::string(text) + '\0'), std::string::npos) << text;
  }
  EXPECT_EQ(mbr[0], 0xFA);   // cli: the program starts at the first byte
}

TEST(ResourceBlock, MbrIsAnEmptyDosTableForSfdisk) {
  if (!zktest::RequireTool("sfdisk")) GTEST_SKIP();
  zktest::TempDir dir;
  std::vector<u8> mbr = Mbr();
  std::string image(4 * 1024 * 1024, '\0');
  std::memcpy(image.data(), mbr.data(), 512);
  ASSERT_TRUE(zktest::WriteFile(dir.File("disk.img"), image));
  zktest::RunResult r = zktest::RunOk("sfdisk -d " + zktest::Quote(dir.File("disk.img")));
  EXPECT_NE(r.output.find("label: dos"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("disk.img1"), std::string::npos) << r.output;
  // A partition added by sfdisk keeps our boot program in front of it.
  zktest::RunOk("echo 'start=2048, type=83, bootable' | sfdisk --no-reread --no-tell-kernel " +
                zktest::Quote(dir.File("disk.img")));
  std::string after = zktest::ReadSectors(dir.File("disk.img"), 0, 1);
  ASSERT_EQ(after.size(), 512u);
  EXPECT_EQ(std::memcmp(after.data(), mbr.data(), 440), 0);
  EXPECT_EQ(static_cast<u8>(after[446]), 0x80);
}

}  // namespace
