#include "aws/sigv4.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/civil_time.hpp"
#include "http/headers.hpp"
#include "http/uri.hpp"

namespace kestro::aws {

namespace {

// The canonical request's own percent-encoding, not one of lib/url's encode sets: SigV4 keeps
// exactly RFC 3986's unreserved bytes (ALPHA DIGIT - . _ ~) and encodes every other byte with
// upper-case hex, whereas the URL Standard's sets keep other bytes (the form set keeps "*" and
// encodes "~"), so no set of lib/url yields the bytes that AWS signs.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void percent_encode(std::string& out, std::string_view text, bool keep_slash) {
  constexpr const char* kHex = ascii::kHexUpper;
  size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that stay as they are goes in whole.
    size_t run = i;
    while (run < text.size() && (unreserved(static_cast<unsigned char>(text[run])) ||
                                 (keep_slash && text[run] == '/'))) {
      ++run;
    }
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    auto c = static_cast<unsigned char>(text[run]);
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escaped, 3);
    i = run + 1;
  }
}

using ascii::hex_value;

// Appends `text` decoded as application/x-www-form-urlencoded ("+" is a blank, "%XX" a byte, any
// other "%" kept) and then percent-encoded for the canonical query, in one pass.
void append_form_reencoded(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    }
    auto u = static_cast<unsigned char>(c);
    if (unreserved(u)) {
      out += c;
    } else {
      const char escaped[3] = {'%', ascii::kHexUpper[u >> 4], ascii::kHexUpper[u & 15]};
      out.append(escaped, 3);
    }
  }
}

// Removes "." and ".." segments and empty segments; keeps a leading and a trailing "/".
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  if (path.front() == '/') out += '/';
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  if (path.back() == '/' && !segments.empty()) out += '/';
  return out;
}

// True when `normalize_path` would return `path` unchanged: it starts with "/" and has no empty,
// "." or ".." segment (a trailing "/" is kept).
bool is_normal_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t pos = 1;
  while (pos < path.size()) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string_view seg = path.substr(pos, end - pos);
    if (seg.empty() || seg == "." || seg == "..") return false;
    pos = end + 1;
  }
  return true;
}

void append_canonical_uri(std::string& out, std::string_view path, const SigningSettings& s) {
  if (path.empty()) {
    out += '/';
    return;
  }
  std::string normalized;
  if (s.normalize_uri_path && !is_normal_path(path)) {
    normalized = normalize_path(path);
    path = normalized;
  }
  if (!s.double_uri_encode) {
    out += path;
    return;
  }
  percent_encode(out, path, true);
}

void append_canonical_query(std::string& out, std::string_view query) {
  // The encoded keys and values go side by side into one scratch buffer of the thread, and only
  // their places are sorted: no string per parameter.
  struct Param {
    uint32_t at, key, value;  // offset in the buffer, key length, value length
  };
  thread_local std::string buffer;
  thread_local std::vector<Param> params;
  buffer.clear();
  params.clear();
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = std::min(query.find('&', pos), query.size());
    std::string_view seg = query.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty()) continue;
    size_t eq = seg.find('=');
    std::string_view k = seg.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : seg.substr(eq + 1);
    size_t at = buffer.size();
    append_form_reencoded(buffer, k);
    size_t key_end = buffer.size();
    append_form_reencoded(buffer, v);
    params.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(key_end - at),
                      static_cast<uint32_t>(buffer.size() - key_end)});
  }
  const std::string& b = buffer;
  auto key = [&b](const Param& p) { return std::string_view(b).substr(p.at, p.key); };
  auto value = [&b](const Param& p) { return std::string_view(b).substr(p.at + p.key, p.value); };
  std::sort(params.begin(), params.end(), [&](const Param& x, const Param& y) {
    int c = key(x).compare(key(y));
    return c != 0 ? c < 0 : value(x) < value(y);
  });
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += '&';
    out += key(params[i]);
    out += '=';
    out += value(params[i]);
  }
}

// Leading and trailing blanks removed, inner runs of blanks (space, tab) made one space.
void append_trimmed(std::string& out, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const size_t n = v.size();
  bool any = false;
  for (size_t i = 0; i < n;) {
    while (i < n && blank(v[i])) ++i;
    if (i == n) break;
    size_t j = i;
    while (j < n && !blank(v[j])) ++j;
    if (any) out += ' ';
    out.append(v.data() + i, j - i);  // the run of non-blank bytes in whole
    any = true;
    i = j;
  }
}

using ascii::append_lower;

std::string format_time(SigningTime t, bool with_time) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const int64_t days = floor_days(secs);
  const int64_t rem = secs - days * 86400;
  const auto [y, m, d] = civil_from_days(days);
  if (y >= 0 && y <= 9999) {
    char buf[16];
    auto put = [&buf](size_t at, unsigned value, size_t digits) {
      for (size_t i = digits; i-- > 0; value /= 10)
        buf[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<unsigned>(y), 4);
    put(4, m, 2);
    put(6, d, 2);
    if (!with_time) return std::string(buf, 8);
    buf[8] = 'T';
    put(9, static_cast<unsigned>(rem / 3600), 2);
    put(11, static_cast<unsigned>(rem / 60 % 60), 2);
    put(13, static_cast<unsigned>(rem % 60), 2);
    buf[15] = 'Z';
    return std::string(buf, 16);
  }
  char buf[40];
  int n = with_time
              ? std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02d%02d%02dZ",
                              static_cast<long long>(y), m, d, static_cast<int>(rem / 3600),
                              static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60))
              : std::snprintf(buf, sizeof buf, "%04lld%02u%02u", static_cast<long long>(y), m, d);
  return std::string(buf, static_cast<size_t>(n));
}

std::string_view default_port_suffix(std::string_view scheme) {
  if (ascii::iequals(scheme, "https")) return ":443";
  if (ascii::iequals(scheme, "http")) return ":80";
  return {};
}

struct AddedHeader {
  std::string_view name;
  std::string value;
  bool sensitive;
};

// The headers that signing itself sets (and signs), in the order they are written.
std::vector<AddedHeader> added_headers(const SigningParams& p, const std::string& date_time,
                                       const std::string& payload_hash) {
  std::vector<AddedHeader> out;
  out.reserve(4);
  out.push_back({"x-amz-date", date_time, false});
  if (p.settings.payload_checksum_header)
    out.push_back({"x-amz-content-sha256", payload_hash, false});
  if (p.identity && p.identity->session_token) {
    out.push_back({"x-amz-security-token", *p.identity->session_token, true});
  }
  if (p.version == AwsSignatureVersion::V4a) out.push_back({"x-amz-region-set", p.region, false});
  return out;
}

Result<CanonicalRequest> build(const SignableRequest& request, const SigningParams& p,
                               const std::vector<AddedHeader>& added, std::string payload_hash) {
  auto uri = http::RequestUri::parse(request.uri);
  if (!uri)
    return std::unexpected(Error::with_context(SigningError::InvalidRequest,
                                               "cannot sign the request URI", uri.error()));
  struct Item {
    std::string_view name;
    std::string_view value;
  };
  std::vector<Item> items;
  items.reserve(request.headers.size() + added.size() + 1);
  // The lower-cased names, side by side in one buffer that never grows once filled.
  size_t names_size = 0;
  for (const auto& header : request.headers) names_size += header.first.size();
  std::string names;
  names.reserve(names_size);
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    size_t at = names.size();
    append_lower(names, name);
    std::string_view n(names.data() + at, name.size());
    if (std::find(p.settings.excluded_headers.begin(), p.settings.excluded_headers.end(), n) !=
        p.settings.excluded_headers.end()) {
      continue;
    }
    if (std::any_of(added.begin(), added.end(),
                    [&](const AddedHeader& a) { return a.name == n; })) {
      continue;
    }
    has_host = has_host || n == "host";
    items.push_back({n, value});
  }
  std::string host;
  if (!has_host && !uri->authority().empty()) {
    std::string_view hp = uri->host_and_port();
    std::string_view suffix = default_port_suffix(uri->scheme());
    if (!suffix.empty() && hp.ends_with(suffix)) hp.remove_suffix(suffix.size());
    host.assign(hp);
    items.push_back({"host", host});
  }
  for (const auto& a : added) items.push_back({a.name, a.value});
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.name < b.name; });

  CanonicalRequest out;
  size_t signed_size = 0;
  for (const Item& item : items) signed_size += item.name.size() + 1;
  out.signed_headers.reserve(signed_size);
  std::string& t = out.text;
  t.reserve(512);
  t += request.method;
  t += '\n';
  append_canonical_uri(t, uri->path(), p.settings);
  t += '\n';
  if (auto q = uri->query()) append_canonical_query(t, *q);
  t += '\n';
  for (size_t i = 0; i < items.size(); ++i) {
    bool same = i > 0 && items[i].name == items[i - 1].name;
    if (same) {
      t += ',';
    } else {
      if (i > 0) t += '\n';
      t += items[i].name;
      t += ':';
      if (!out.signed_headers.empty()) out.signed_headers += ';';
      out.signed_headers += items[i].name;
    }
    append_trimmed(t, items[i].value);
  }
  t += "\n\n";
  t += out.signed_headers;
  t += '\n';
  t += payload_hash;
  out.payload_hash = std::move(payload_hash);
  return out;
}

std::string payload_hash_of(PayloadMode payload) {
  switch (payload.kind) {
    case PayloadMode::Unsigned:
      return "UNSIGNED-PAYLOAD";
    case PayloadMode::StreamingUnsignedTrailer:
      return "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
    case PayloadMode::Bytes:
      return sha256_hex(payload.data);
    case PayloadMode::Precomputed:
      break;
  }
  return std::string(payload.data);
}

}  // namespace

AwsCredentials::~AwsCredentials() {
  OPENSSL_cleanse(secret_access_key.data(), secret_access_key.size());
  if (session_token) OPENSSL_cleanse(session_token->data(), session_token->size());
}

std::string amz_date_time(SigningTime t) { return format_time(t, true); }
std::string amz_date(SigningTime t) { return format_time(t, false); }

std::string credential_scope(AwsSignatureVersion v, std::string_view date, std::string_view region,
                             std::string_view service) {
  std::string s(date);
  s += '/';
  if (v == AwsSignatureVersion::V4) {
    s += region;
    s += '/';
  }
  s += service;
  s += "/aws4_request";
  return s;
}

Result<CanonicalRequest> canonical_request(const SignableRequest& request,
                                           const SigningParams& params, PayloadMode payload) {
  std::string hash = payload_hash_of(payload);
  return build(request, params, added_headers(params, amz_date_time(params.time), hash), hash);
}

std::string string_to_sign(AwsSignatureVersion v, std::string_view date_time,
                           std::string_view scope, std::string_view canonical_request_text) {
  std::string s;
  s.reserve(64 + scope.size() + 64);
  s += algorithm_text(v);
  s += '\n';
  s += date_time;
  s += '\n';
  s += scope;
  s += '\n';
  s += sha256_hex(canonical_request_text);
  return s;
}

Result<SigningOutput> sign_request(const SignableRequest& request, const SigningParams& params,
                                   PayloadMode payload) {
  if (!params.identity) {
    return fail(SigningError::MissingCredentials,
                "Signing identity does not contain AWS credentials");
  }
  const AwsCredentials& creds = *params.identity;
  std::string date_time = amz_date_time(params.time);
  std::string_view date = std::string_view(date_time).substr(0, 8);
  std::string hash = payload_hash_of(payload);
  auto added = added_headers(params, date_time, hash);
  auto creq = build(request, params, added, hash);
  if (!creq) return pass_error(creq);
  std::string scope = credential_scope(params.version, date, params.region, params.service);
  std::string sts = string_to_sign(params.version, date_time, scope, creq->text);

  SigningOutput out;
  out.headers.reserve(added.size() + 1);
  if (params.version == AwsSignatureVersion::V4) {
    auto key = v4_signing_hmac(creds.secret_access_key, date, params.region, params.service);
    out.signature = to_hex(key->mac(sts));
  } else {
    auto key = EcdsaKey::cached(creds.access_key_id, creds.secret_access_key);
    if (!key) return pass_error(key);
    auto sig = (*key)->sign_hex(sts);
    if (!sig) return pass_error(sig);
    out.signature = std::move(*sig);
  }
  for (auto& a : added)
    out.headers.push_back({std::string(a.name), std::move(a.value), a.sensitive});
  std::string auth;
  auth.reserve(200);
  auth += algorithm_text(params.version);
  auth += " Credential=";
  auth += creds.access_key_id;
  auth += '/';
  auth += scope;
  auth += ", SignedHeaders=";
  auth += creq->signed_headers;
  auth += ", Signature=";
  auth += out.signature;
  out.headers.push_back({"authorization", std::move(auth), true});
  return out;
}

}  // namespace kestro::aws
