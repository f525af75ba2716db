#pragma once
// What the proxy core needs of the control-plane connection. The control-plane client provides
// these operations; the core holds only this small interface.

#include <cstdint>

namespace kestro::proxy {

// Whether the control-plane connection is currently broken, and how long requests wait then.
class PauseDetecting {
 public:
  virtual ~PauseDetecting() = default;
  virtual bool pause_detected() = 0;
  virtual void take_pause_detected() = 0;
  virtual uint64_t pause_wait_secs() const = 0;
};

}  // namespace kestro::proxy
