// Linux swap areas for the tests: headers written by mkswap (the oracle) or by the
// version-0 generator kept with the swap tests, and their label and UUID as blkid
// and swaplabel read them.
#pragma once
#include <cstdint>
#include <string>

namespace zktest {

// mkswap ARGS on a sparse file of the partition's size; its header page goes into
// the image at the start sector (the rest of an area is never read).
bool MkSwapArea(const std::string& image, std::uint64_t startSector, std::uint64_t sectors,
                const std::string& args);
// The 4096-byte header page mkswap ARGS writes on a file of that many sectors.
std::string MkSwapPage(const std::string& dir, std::uint64_t sectors, const std::string& args);
// A version-0 header from tests/fs/swap/make_swap_v0.py; extra: its options.
bool MakeSwapV0(const std::string& image, std::uint64_t startSector, std::uint64_t sectors,
                const std::string& extra = "");
// blkid -p -O offset: the tag's value ("LABEL", "UUID", "TYPE"), "" when none.
std::string SwapBlkid(const std::string& image, std::uint64_t startSector, const std::string& tag);
// swaplabel's output on a copy of the area's header page.
std::string SwapLabelTool(const std::string& image, std::uint64_t startSector,
                          std::uint64_t sectors);

}  // namespace zktest
