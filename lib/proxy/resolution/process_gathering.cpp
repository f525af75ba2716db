#include "proxy/resolution/process_gathering.hpp"

namespace kestro::proxy {

std::shared_ptr<AssessmentGathering> process_gathering() { return GatheringRun::process_wide(); }

}  // namespace kestro::proxy
