#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <system_error>

namespace Tests {

// Turns the one completion of INode::init into a blocking wait. callback() arms a fresh promise
// and returns the callable to hand to init; wait() blocks until it has been called.
// Not thread-safe itself; the callable may run on any thread.
class NodeCallback {
public:
  std::function<void(std::error_code)> callback() {
    promise = std::promise<std::error_code>();
    future = promise.get_future();
    return [this](std::error_code ec) {
      std::promise<std::error_code> local = std::move(promise);
      local.set_value(ec);
    };
  }

  // True once the value is set; false when `limit` passed first (the wait may be retried).
  bool waitFor(std::chrono::milliseconds limit) {
    return future.wait_for(limit) == std::future_status::ready;
  }

  std::error_code wait() {
    std::error_code result = future.get();
    future = std::future<std::error_code>();
    return result;
  }

private:
  std::promise<std::error_code> promise;
  std::future<std::error_code> future;
};

}  // namespace Tests
