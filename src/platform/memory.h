#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Bytes of memory a new allocation can still be backed by (free memory plus
// what the system can reclaim, plus free swap, and no more than the room
// left under the memory limit of the process's control group), or 0 when it
// cannot be told.
std::uint64_t AvailableMemoryBytes();

// The same from a reader of whole text files (nullopt: no such file), so the
// rules can be tried on made-up system files.
using TextFileReader = std::function<std::optional<std::string>(const std::string& path)>;
std::uint64_t AvailableMemoryBytes(const TextFileReader& read);

// A zero-filled block of `bytes` for large tables, aligned to 2 MiB and
// backed by huge pages where the system allows (fewer page faults and TLB
// misses when many planes are walked side by side); nullptr when it cannot
// be had. Released only with ReleaseLargeBlock and the same size.
void* AllocateLargeBlock(std::size_t bytes);
void ReleaseLargeBlock(void* block, std::size_t bytes);

// From now on, released blocks of up to 64 MiB (256 MiB in all) are kept
// and handed out again, zeroed, for a request in the same 2 MiB step: a
// caller that runs cube after cube then skips the system's faulting in and
// zeroing of fresh pages on every run. A request no kept block fits, a
// larger one included, lets them all go before it maps anything, so no more
// memory is held at once than without keeping. Off by default: a single run
// gains nothing by it.
void KeepReleasedLargeBlocks();

// The bytes of the blocks kept now; AvailableMemoryBytes counts them as available.
std::uint64_t KeptLargeBlockBytes();

// Asks for huge pages under the whole 2 MiB steps of [begin, begin + bytes)
// of memory not touched yet (a large vector just reserved): a result of
// hundreds of MiB then faults in a few hundred times instead of once per
// 4 KiB. Only advice, and nothing for less than a few steps.
void AdviseHugePages(void* begin, std::size_t bytes);

// The system's side of the large blocks, for the keeping above.
void* MapLargeBlock(std::size_t bytes);
void UnmapLargeBlock(void* block, std::size_t bytes);

}  // namespace platform
