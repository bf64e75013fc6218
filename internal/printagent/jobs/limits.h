// The bounds of kept print jobs, in one place with their reasons.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace printagent::jobs {

// queue_seconds a page may ask for: up to a day, so a ticket sent in the
// evening to a printer that is switched off is not printed the next week.
inline constexpr std::int64_t kMaxQueueSeconds = 86'400;

// Kept jobs in all. A kitchen's busiest hour is a few hundred tickets; 1,000
// holds several printers off for that long, and bounds the files the agent
// reads at start and the retry work it does.
inline constexpr std::size_t kMaxKeptJobs = 1'000;
// Kept bytes in all. Tickets are a few KB; 256 MiB still holds a few dozen
// large raster jobs, and caps what pages can make the agent put on the
// user's disk. The bytes stay on disk: memory holds only each job's header.
inline constexpr std::uint64_t kMaxKeptBytes = std::uint64_t{256} << 20;

// Pauses between attempts of a kept job, after its first attempt failed:
// short at first, as most outages are a Wi-Fi blip or a printer's restart
// after a paper change (seconds), then every 15 s, so a printer that comes
// back prints its tickets within 15 s plus one attempt. An attempt on a
// printer that is off costs one connect of at most 5 s in its line, so
// 15 s leaves fresh jobs for that printer most of the time.
inline constexpr std::array<std::chrono::seconds, 5> kRetryPauses{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
    std::chrono::seconds(15)};

// The pause after the n-th failed attempt (n from 1); the last one repeats.
inline constexpr std::chrono::seconds retryPause(int failedAttempts) {
  const std::size_t i = failedAttempts < 1 ? 0 : static_cast<std::size_t>(failedAttempts - 1);
  return kRetryPauses[i < kRetryPauses.size() ? i : kRetryPauses.size() - 1];
}

// Finished jobs that GET /jobs still lists: a few hours of a busy day, a
// few hundred small records in memory.
inline constexpr std::size_t kFinishedRemembered = 200;

// The printers the setup page lists: those used in the last week, at most
// 64 (a shop has a handful; the bound stops a page that names a new address
// with every job from growing the list).
inline constexpr auto kPrinterHistory = std::chrono::hours(24 * 7);
inline constexpr std::size_t kPrintersRemembered = 64;

}  // namespace printagent::jobs
