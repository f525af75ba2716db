#include "proxy/resolution/edge_functions.hpp"

#include <variant>

#include "credentials/edge_functions.hpp"

namespace kestro::proxy {

namespace {

class CredentialEdgeFunctions final : public EdgeFunctionRunning {
 public:
  CredentialEdgeFunctions(credentials::CredentialSources sources,
                          credentials::AssessmentGathering gather)
      : sources_(std::move(sources)), gather_(std::move(gather)) {}

  boost::asio::awaitable<assessment::Assessments> gather_assessments(
      const ExchangeContext& context) override {
    if (!gather_ || !context.resolved.directive) co_return assessment::Assessments{};
    credentials::SharedAssessments gathered = co_await gather_(*context.resolved.directive);
    co_return gathered->assessments;
  }

  boost::asio::awaitable<Status> run(const directive::EdgeFunction& function,
                                     const ExchangeContext& context,
                                     const assessment::Assessments& assessments,
                                     const credentials::SharedCredentialsCache& cache) override {
    credentials::EdgeFunctionContext run_context;
    run_context.directive = context.resolved.directive;
    run_context.request = context.resolved.request;
    run_context.collected = context.collected_data;
    run_context.sources = sources_;
    run_context.sources.cache = cache;
    run_context.gather = gather_;
    run_context.assessments = std::make_shared<const assessment::Assessments>(assessments);
    if (const auto* encode = std::get_if<directive::EncodeFunction>(&function.function)) {
      Status ran = co_await credentials::run_encode_function(run_context, *encode);
      co_return ran;
    }
    Status ran = co_await credentials::run_edge_functions(
        run_context, std::get<directive::CredentialFunction>(function.function));
    co_return ran;
  }

 private:
  credentials::CredentialSources sources_;
  credentials::AssessmentGathering gather_;
};

}  // namespace

std::shared_ptr<EdgeFunctionRunning> credential_edge_functions(
    credentials::CredentialSources sources, credentials::AssessmentGathering gather) {
  return std::make_shared<CredentialEdgeFunctions>(std::move(sources), std::move(gather));
}

}  // namespace kestro::proxy
