/*
 * Calls take numbered tickets in acquire() and are granted strictly in that order, each getting a
 * Lease whose destruction returns its bytes and wakes the waiters. The counters are guarded by one
 * mutex, and in_use_ never exceeds capacity_. Separately, memory_available_to_process() starts
 * from physical memory and lowers it to the tightest cgroup limit it can read.
 */
#include "marvolin-infer/src/service/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace marvolin::infer {

// Zero becomes 1, so a non-empty request still reserves something and calls run one at a time.
MemoryBudget::MemoryBudget(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Bytes already held go back first; overwriting budget_ would lose them for good.
    if (budget_) budget_->release(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryBudget::Lease::~Lease() {
  if (budget_) budget_->release(bytes_);
}

MemoryBudget::Lease MemoryBudget::acquire(std::size_t bytes) {
  // Without this clamp, a request above the capacity would never satisfy the wait below and would
  // block every later ticket. With capacity 100, a request for 250 takes 100 and waits until
  // in_use_ is 0.
  const std::size_t want = std::min(bytes, capacity_);
  std::unique_lock lk(mu_);
  const std::uint64_t ticket = next_ticket_++;
  // A small request waits behind a large one even if it would fit, so large requests cannot
  // starve. The subtraction cannot wrap, as in_use_ stays within capacity_.
  cv_.wait(lk, [&] { return ticket == serving_ && want <= capacity_ - in_use_; });
  ++serving_;
  in_use_ += want;
  cv_.notify_all();  // the next in line may fit too
  return Lease(this, want);
}

void MemoryBudget::release(std::size_t bytes) {
  {
    std::lock_guard lk(mu_);
    in_use_ -= bytes;
  }
  // Only the thread whose ticket equals serving_ can proceed, and notify_one might wake a
  // different one.
  cv_.notify_all();
}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lk(mu_);
  return in_use_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

namespace {

// A limit file's value; "max" and the v1 "unlimited" value (near 2^63) count as none.
std::optional<std::size_t> read_limit(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text == "max") return std::nullopt;
  try {
    const unsigned long long v = std::stoull(text);
    if (v >= (1ull << 62)) return std::nullopt;
    return static_cast<std::size_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

// The smallest limit in `file_name` along `cgroup_path` (and its ancestors) under `mount`.
std::optional<std::size_t> smallest_limit(const std::filesystem::path& mount, std::string cgroup_path,
                                          const char* file_name) {
  std::optional<std::size_t> best;
  for (;;) {
    // relative_path() drops the leading slash; appending an absolute path would replace the mount.
    const auto file = mount / std::filesystem::path(cgroup_path).relative_path() / file_name;
    if (auto v = read_limit(file)) best = best ? std::min(*best, *v) : *v;
    if (cgroup_path.empty() || cgroup_path == "/") break;
    const auto slash = cgroup_path.find_last_of('/');
    // "/a/b" is read as /a/b, then /a, then the mount itself, where the empty path ends the loop.
    cgroup_path = slash == std::string::npos ? std::string() : cgroup_path.substr(0, slash);
  }
  return best;
}

}  // namespace

std::size_t memory_available_to_process() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  std::size_t available = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                                                 : std::size_t{1} << 30;
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    // "hierarchy-id:controllers:path"
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    // Controllers are matched between commas, so "cpu,memory" matches but a longer name containing
    // "memory" does not. An empty list marks the v2 line, as in "0::/path".
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    std::optional<std::size_t> limit;
    if (controllers.empty())
      limit = smallest_limit("/sys/fs/cgroup", path, "memory.max");
    else if (("," + controllers + ",").find(",memory,") != std::string::npos)
      limit = smallest_limit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes");
    if (limit) available = std::min(available, *limit);
  }
  return available;
}

}  // namespace marvolin::infer
