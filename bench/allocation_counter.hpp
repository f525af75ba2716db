#pragma once
// Counts the heap allocations of a benchmark program, and the bytes held (current and peak):
// replaces the global operator new, so a program includes this header from exactly one file.

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<uint64_t> g_allocations{0};
inline std::atomic<std::size_t> g_heap_bytes{0};
inline std::atomic<std::size_t> g_heap_peak{0};

// Starts a peak measurement from the bytes held now, and returns them.
inline std::size_t reset_heap_peak() {
  std::size_t now = g_heap_bytes.load();
  g_heap_peak.store(now);
  return now;
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  std::size_t usable = malloc_usable_size(p);
  std::size_t now = g_heap_bytes.fetch_add(usable, std::memory_order_relaxed) + usable;
  std::size_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_heap_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
