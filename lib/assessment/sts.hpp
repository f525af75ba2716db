#pragma once
// The STS GetCallerIdentity request: its regional endpoint, its Signature Version 4 headers
// signed from nothing (no input headers, the host taken from the URL, the session token signed
// when there is one) and the reading of STS's reply. The program signs the request for the
// control plane to send; only the Lambda facts send one themselves, for the account id.

#include <string>
#include <string_view>

#include "assessment/model.hpp"
#include "aws/sigv4.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace kestro::assessment {

enum class StsError { InvalidRegion = 1, Signing = 2, Reply = 3, Refused = 4 };
constexpr std::string_view error_domain(StsError) { return "assessment.sts"; }

inline constexpr std::string_view kStsGetCallerIdentityBody =
    "Action=GetCallerIdentity&Version=2011-06-15";

// The host of the region's STS endpoint: "sts.<region>.amazonaws.com", with the hosts of the
// China and isolated partitions for their regions. A region is lower-case letters and digits in
// hyphen-separated groups, at most 63 characters; anything else fails ("not a valid AWS region
// name") so that no region text can change the signed host.
Result<std::string> sts_endpoint_host(std::string_view region);

// The headers that signing adds to POST `url` with the GetCallerIdentity body: "authorization",
// "x-amz-date" and, with a session token, "x-amz-security-token", by name in byte order.
Result<TextMap> sign_sts_caller_identity(const aws::AwsCredentials& credentials,
                                         std::string_view region, std::string_view url,
                                         SystemTime time);

// The parameters of the request to the region's own endpoint ("https://<host>/").
Result<StsGetCallerIdentityRequestParameters> sts_request_parameters(
    const aws::AwsCredentials& credentials, std::string region, SystemTime time);

// The account id of a GetCallerIdentity reply (the text of its `Account` element, twelve digits).
Result<std::string> read_sts_account(std::string_view reply);
// The error code of an STS error reply (the text of its `Code` element, letters, digits and dots
// only); empty when there is none.
std::string read_sts_error_code(std::string_view reply);

}  // namespace kestro::assessment
