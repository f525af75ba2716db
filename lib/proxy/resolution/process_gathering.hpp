#pragma once
// The proxy daemon's assessment gathering.

#include <memory>

#include "proxy/resolution/assessment_gathering.hpp"

namespace kestro::proxy {

// `GatheringRun::process_wide()`. A build configured with KESTRO_TEST_HOOKS (the development
// presets) instead gives, while the variable KESTRO_TEST_NO_GATHERING is "1", one that answers
// every request at once with empty assessments: the load benchmark's row of the daemons without
// the gathering. A build without the hook has no way to turn the gathering off.
std::shared_ptr<AssessmentGathering> process_gathering();

}  // namespace kestro::proxy
