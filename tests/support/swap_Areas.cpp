/*
 * Makes swap headers with outside tools and reads them back the same way. Since mkswap and
 * swaplabel get a plain file here, a sparse scratch file of the area's full size stands in for the
 * partition, and only the header page is copied between it and the image. The scratch file is
 * removed on failure too.
 */
#include "swap_Areas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestSupport.h"

namespace zktest {

namespace {

// 8 sectors of 512 bytes are the 4096-byte header page.
constexpr std::uint32_t kPageSects = 8;

// A sparse file of that many sectors, removed by the caller.
bool SparseFile(const std::string& path, std::uint64_t sectors) {
  {
    // The inner block closes the stream before the resize; truncation drops what an earlier run
    // left behind.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
  }
  std::filesystem::resize_file(path, sectors * 512);
  return true;
}

}  // namespace

std::string MkSwapPage(const std::string& dir, std::uint64_t sectors, const std::string& args) {
  if (!RequireTool("mkswap")) return "";
  const std::string file = dir + "/mkswap.area";
  std::string page;
  if (SparseFile(file, sectors) && RunOk("mkswap -q " + args + " " + Quote(file)).status == 0)
    page = ReadSectors(file, 0, kPageSects);
  std::filesystem::remove(file);
  return page;
}

bool MkSwapArea(const std::string& image, std::uint64_t start, std::uint64_t sectors,
                const std::string& args) {
  // An image named without a directory has an empty parent path, hence the fallback to the current
  // directory.
  const std::string dir = std::filesystem::path(image).parent_path().string();
  const std::string page = MkSwapPage(dir.empty() ? "." : dir, sectors, args);
  // A failed mkswap yields an empty page, which the size test stops before the image is touched.
  return page.size() == kPageSects * 512 && WriteSectors(image, start, page);
}

bool MakeSwapV0(const std::string& image, std::uint64_t start, std::uint64_t sectors,
                const std::string& extra) {
  return RunOk("python3 " + Quote(std::string(ZK_SOURCE_DIR) + "/tests/fs/swap/make_swap_v0.py") +
               " " + Quote(image) + " " + std::to_string(start) + " " + std::to_string(sectors) +
               " " + extra)
             .status == 0;
}

std::string SwapBlkid(const std::string& image, std::uint64_t start, const std::string& tag) {
  if (!RequireTool("blkid")) return "";
  RunResult r = Run("blkid -p -O " + std::to_string(start * 512) + " -s " + tag + " -o value " +
                    Quote(image));
  // Drops the line end the tool prints, so the value compares equal to a plain string.
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r'))
    r.output.pop_back();
  return r.output;
}

std::string SwapLabelTool(const std::string& image, std::uint64_t start, std::uint64_t sectors) {
  if (!RequireTool("swaplabel")) return "";
  const std::string file = image + ".swaplabel";
  std::string out;
  if (SparseFile(file, sectors) && WriteSectors(file, 0, ReadSectors(image, start, kPageSects)))
    out = Run("swaplabel " + Quote(file)).output;
  std::filesystem::remove(file);
  return out;
}

}  // namespace zktest
