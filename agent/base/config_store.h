// The running service's configuration, handed out as snapshots: a reader keeps the one it took for
// as long as it needs it, and a change publishes a new one instead of editing what others read.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "agent/base/config.h"

namespace vlm {

class ConfigStore {
 public:
  explicit ConfigStore(Config initial);

  // The current configuration; never null, never changed afterwards.
  std::shared_ptr<const Config> snapshot() const;

  // Publishes `change` applied to a copy of the current configuration and gives what it published.
  // One writer (the check-in loop) makes the changes; readers on other threads see the old snapshot
  // or the new one, whole.
  std::shared_ptr<const Config> update(const std::function<void(Config&)>& change);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Config> current_;
};

}  // namespace vlm
