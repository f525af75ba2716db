#pragma once
// The proxy daemon's assessment gathering.

#include <memory>

#include "proxy/resolution/assessment_gathering.hpp"

namespace kestro::proxy {

// `GatheringRun::process_wide()`. Alone in its source file, so that a benchmark-only program
// (bench/jxd_without_gathering.cpp) can link its own definition in its place; jxd has no way to
// turn the gathering off.
std::shared_ptr<AssessmentGathering> process_gathering();

}  // namespace kestro::proxy
