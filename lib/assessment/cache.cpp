#include "assessment/cache.hpp"

namespace kestro::assessment {

std::shared_ptr<AssessmentCache> AssessmentCache::global() {
  static const std::shared_ptr<AssessmentCache> instance = create();
  return instance;
}

std::shared_ptr<AssessmentCache> AssessmentCache::create(std::shared_ptr<const Clocks> clocks) {
  return std::make_shared<AssessmentCache>(std::move(clocks));
}

}  // namespace kestro::assessment
