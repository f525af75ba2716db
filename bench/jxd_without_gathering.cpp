// The proxy daemon's gathering for the jxd_without_gathering program of the load benchmark's
// gathering row (bench/load/gathering_row.sh): every request carries empty assessments and
// nothing is gathered. Linked before the libraries, this definition of `process_gathering` takes
// the place of the one in the proxy's resolution library, which then is not linked at all; the
// rest of the program is jxd's own (desktop/cli/main.cpp).
#include "base/logging.hpp"
#include "proxy/resolution/process_gathering.hpp"

namespace kestro::proxy {
namespace {

constexpr log::Target kLog{"kestro_proxy::assessment_gathering"};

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

std::shared_ptr<AssessmentGathering> process_gathering() {
  kLog.warn(
      "The assessment gathering is off (jxd_without_gathering, a benchmark build): every request "
      "carries empty assessments.");
  return std::make_shared<NoGathering>();
}

}  // namespace kestro::proxy
