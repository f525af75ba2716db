#pragma once
// Kubernetes facts for the `k8s` key of the agent report: the config-map values a directive asks
// for, as the pod mounts them (one file per key, `<mount root>/<name>/<key>`), and the pod's
// service-account token. The result is JSON null when neither was obtained, otherwise an object
// with `configmap` (name to key to the file's text, or null when unreadable) and/or
// `serviceAccountToken`, every level in ascending byte order. Texts are taken whole, untrimmed.
//
// A name or key is one ordinary path component: ".", "..", empty, or holding "/", "\" or ":"
// is never read. The file is opened beneath the mount root: links are followed (the pod's mounts
// are made of them) but never out of the root. Failures are warnings under
// `kestro_assessment::kubernetes`; they never name the token's content.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "directive/model_collect.hpp"
#include "json/value.hpp"

namespace kestro::assessment {

// Where the pod's files are: the constants in production, a test's own directory in tests.
struct KubernetesLocations {
  std::filesystem::path configmap_directory = "/mnt/agent-proxy/";
  std::filesystem::path service_account_token =
      "/var/run/secrets/kubernetes.io/serviceaccount/token";
};

struct ConfigMapValue {
  std::string name;
  std::string key;
  std::optional<std::string> value;  // absent when the file could not be read
  friend bool operator==(const ConfigMapValue&, const ConfigMapValue&) = default;
};

// The value for `k8s`; never fails. The files are read one after another on the blocking pool:
// the config-map values in list order, then the token.
boost::asio::awaitable<json::JsonValue> gather_kubernetes_assessment(
    std::optional<std::vector<directive::ConfigMapPath>> paths, KubernetesLocations locations = {});

// One value per path, in list order.
boost::asio::awaitable<std::vector<ConfigMapValue>> read_configmap_values(
    std::filesystem::path directory, std::vector<directive::ConfigMapPath> paths);

// The text of one key's file; absent (after the warning "Couldn't read value at <file>: <why>")
// when it is missing, unreadable, not UTF-8, outside the directory or not a regular file.
boost::asio::awaitable<std::optional<std::string>> read_configmap_value(
    std::filesystem::path directory, directive::ConfigMapPath path);

// The `configmap` object: name to an object of key to text or null; a repeated (name, key)
// keeps the later value.
json::JsonObject group_configmap_values(std::vector<ConfigMapValue> values);

}  // namespace kestro::assessment
