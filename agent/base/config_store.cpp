/*
 * Publishes configurations by swapping a shared pointer under a mutex; an old snapshot lives until
 * its last holder drops it.
 */
#include "agent/base/config_store.h"

namespace vlm {

ConfigStore::ConfigStore(Config initial) : current_(std::make_shared<const Config>(std::move(initial))) {}

std::shared_ptr<const Config> ConfigStore::snapshot() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::shared_ptr<const Config> ConfigStore::update(const std::function<void(Config&)>& change) {
  // `change` runs without the lock, which is why there must be only one writer.
  auto next = std::make_shared<Config>(*snapshot());
  change(*next);
  std::shared_ptr<const Config> published = std::move(next);
  std::lock_guard lock(mu_);
  current_ = published;
  return published;
}

}  // namespace vlm
