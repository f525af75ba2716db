#include "proxy/resolution/process_gathering.hpp"

#include <cstdlib>
#include <string_view>

#include "base/logging.hpp"

namespace kestro::proxy {

#ifdef KESTRO_TEST_HOOKS
namespace {

constexpr log::Target kLog{"kestro_proxy::assessment_gathering"};

// Empty assessments for every request, nothing gathered (the test hook).
class NoGathering final : public AssessmentGathering {
 public:
  boost::asio::awaitable<credentials::SharedAssessments> gather(
      std::optional<TimestampedPid>, const std::vector<directive::CollectRequest>*,
      const assessment::AssessmentGatheringParameters&) override {
    co_return empty_;
  }

 private:
  credentials::SharedAssessments empty_ = credentials::share_assessments({});
};

}  // namespace
#endif

std::shared_ptr<AssessmentGathering> process_gathering() {
#ifdef KESTRO_TEST_HOOKS
  const char* off = std::getenv("KESTRO_TEST_NO_GATHERING");
  if (off && std::string_view(off) == "1") {
    kLog.warn(
        "The assessment gathering is off (KESTRO_TEST_NO_GATHERING in a test build): every "
        "request carries empty assessments.");
    return std::make_shared<NoGathering>();
  }
#endif
  return GatheringRun::process_wide();
}

}  // namespace kestro::proxy
