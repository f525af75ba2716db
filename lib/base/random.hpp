#pragma once
// Random bytes from the kernel's random source (getrandom), served from a per-thread pool that
// one call refills 4 KiB at a time, so that a caller needing a few bytes per request (an event
// identifier) costs no system call each time.
//
// The pool is a page of its own, mapped with MADV_WIPEONFORK: a forked child finds it zeroed
// (its fill count included) and draws fresh bytes, so a parent and its child never hand out the
// same bytes. Bytes are wiped from the pool as they are handed out. Where the kernel cannot wipe
// on fork, every call goes to getrandom directly.

#include <cstdint>
#include <span>

namespace kestro {

// Fills `out` with random bytes; a failing kernel source is fatal.
void random_bytes(std::span<uint8_t> out);

}  // namespace kestro
