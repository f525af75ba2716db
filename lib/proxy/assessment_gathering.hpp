#pragma once
// What the proxy needs of the assessment gathering run: the assessments of one connection's
// client. The gathering run plugs in behind this interface; until it does, the proxy uses
// `FixedAssessmentGathering`.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "assessment/environment.hpp"
#include "assessment/model.hpp"
#include "proxy/exchange.hpp"

namespace kestro::proxy {

class AssessmentGathering {
 public:
  virtual ~AssessmentGathering() = default;
  virtual boost::asio::awaitable<assessment::Assessments> gather(
      std::optional<TimestampedPid> process,
      const assessment::AssessmentGatheringParameters& parameters) = 0;
};

// Answers the same assessments to every connection.
class FixedAssessmentGathering final : public AssessmentGathering {
 public:
  explicit FixedAssessmentGathering(assessment::Assessments assessments = {})
      : assessments_(std::move(assessments)) {}
  boost::asio::awaitable<assessment::Assessments> gather(
      std::optional<TimestampedPid>, const assessment::AssessmentGatheringParameters&) override {
    co_return assessments_;
  }

 private:
  assessment::Assessments assessments_;
};

}  // namespace kestro::proxy
