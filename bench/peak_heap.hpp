#pragma once
// Peak heap of a benchmark program: replaces the global allocation functions, so a program
// includes this header from exactly one file (and not with allocation_counter.hpp).
//
//   size_t base = begin_peak();
//   ... work ...
//   size_t held = g_peak.load() - base;  // the most held beyond `base` meanwhile

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

inline std::atomic<size_t> g_current{0}, g_peak{0};

inline void count_alloc(void* p) {
  size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_current.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

// Starts counting: the peak is measured from the bytes held now.
inline size_t begin_peak() {
  size_t base = g_current.load();
  g_peak.store(base);
  return base;
}
