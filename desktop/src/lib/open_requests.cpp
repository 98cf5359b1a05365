#include "lib/open_requests.hpp"

namespace murva {

std::shared_ptr<void> OpenRequests::take() {
  std::lock_guard lock(count_->mutex);
  if (count_->open >= limit_) return nullptr;
  ++count_->open;
  // The count outlives this object: a request may end after its owner.
  return std::shared_ptr<void>(count_.get(), [count = count_](void*) {
    std::lock_guard lock(count->mutex);
    --count->open;
  });
}

}  // namespace murva
