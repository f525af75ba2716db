// Outside input that reaches the credential caches and edge functions: cache-time texts from
// edge-function responses, collected values and signing requests that go into the credentials
// key, and edge-function input texts with their variables filled.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "credentials/cache_keys.hpp"
#include "credentials/edge_functions.hpp"
#include "credentials/resolvable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro;
  using namespace kestro::credentials;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = parse_cache_time(text);
  if (parsed && text.empty()) __builtin_trap();

  // Split the input: the first half is a collected value and a signing request, the second an
  // edge-function input with its credential.
  std::string_view first = text.substr(0, size / 2);
  std::string_view second = text.substr(size / 2);
  assessment::Assessments assessments;
  auto collected = std::make_shared<const std::vector<directive::CollectResponse>>(
      std::vector<directive::CollectResponse>{
          directive::CollectResponse{types::CollectedHttpData{
              types::CollectLocation::Body, {{"a", "b"}}, std::string(first)}},
          directive::CollectResponse{directive::CsrCollectResponse{std::string(first)}}});
  CredentialsCacheKey a("directive", assessments, collected);
  CredentialsCacheKey b("directive", assessments, collected);
  if (!(a == b) || a.hash() != b.hash()) __builtin_trap();

  std::string input(second);
  auto filter = edge_function_input_resolvable(input);
  std::vector<Credential> credentials;
  for (const auto& name : filter->variables()) credentials.push_back({name, std::string(first), 0});
  (void)filter->resolve(std::move(credentials));
  return 0;
}
