#include "proxy/listener/memory_trimmer.hpp"

#include <malloc.h>

#include <algorithm>

#include "base/logging.hpp"

namespace kestro::proxy {

namespace {
constexpr log::Target kLog{"kestro_proxy::memory"};
}  // namespace

void trim_heap() { ::malloc_trim(0); }

MemoryTrimmer::MemoryTrimmer(boost::asio::any_io_executor executor,
                             std::shared_ptr<const Clocks> clocks, MemoryTrimOptions options,
                             TrimFunction trim)
    : executor_(std::move(executor)),
      clocks_(std::move(clocks)),
      options_(options),
      trim_(std::move(trim)) {}

void MemoryTrimmer::connections_changed(size_t live) {
  MonotonicTime due;
  {
    std::lock_guard lock(mutex_);
    peak_ = std::max(peak_, live);
    if (scheduled_ || live > options_.low_water || peak_ < options_.burst) return;
    scheduled_ = true;
    const MonotonicTime settled = add_clamped(clocks_->monotonic_now(), options_.settle);
    due =
        trimmed_once_ ? std::max(settled, last_trim_ + options_.min_interval.to_chrono()) : settled;
  }
  // The pending trim holds the trimmer weakly: the trimmer's end cancels it.
  auto task = [](std::weak_ptr<MemoryTrimmer> weak, std::shared_ptr<const Clocks> clocks,
                 MonotonicTime at) -> boost::asio::awaitable<void> {
    bool slept = true;
    if (clocks->monotonic_now() < at) slept = co_await clocks->sleep_until(at);
    std::shared_ptr<MemoryTrimmer> self = weak.lock();
    if (!self) co_return;
    if (!slept) {
      std::lock_guard lock(self->mutex_);
      self->scheduled_ = false;
      co_return;
    }
    self->run_trim();
  };
  pending_.spawn(executor_, task(weak_from_this(), clocks_, due));
}

MemoryTrimmer::~MemoryTrimmer() { pending_.cancel(boost::asio::cancellation_type::terminal); }

void MemoryTrimmer::run_trim() {
  size_t peak;
  {
    std::lock_guard lock(mutex_);
    peak = peak_;
  }
  const MonotonicTime started = clocks_->monotonic_now();
  if (options_.before_trim) options_.before_trim();
  trim_();
  std::lock_guard lock(mutex_);
  kLog.debug(
      "Returned free heap memory to the system after {} connections (took {} ms).", peak,
      std::chrono::duration_cast<std::chrono::milliseconds>(clocks_->monotonic_now() - started)
          .count());
  ++trims_;
  trimmed_once_ = true;
  last_trim_ = clocks_->monotonic_now();
  peak_ = 0;
  scheduled_ = false;
}

uint64_t MemoryTrimmer::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

}  // namespace kestro::proxy
