// The target of a CallbackTimer: asked how long remains, called back once when time is up.
// Both run on the timer's thread.
#pragma once

#include <cstdint>

namespace vyr::zph::base {

class CallbackTimer;

class CallbackClient {
 public:
  // Called once when the time is up.
  virtual void callback(void* context, CallbackTimer* timer) = 0;
  // Milliseconds until the callback is due; 0 means now.
  virtual uint32_t timeRemaining(void* context, CallbackTimer* timer) = 0;

 protected:
  ~CallbackClient() = default;
};

}  // namespace vyr::zph::base
