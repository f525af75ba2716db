#include "assessment/process_facts.hpp"

#include <exception>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "assessment/file_hash.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "types/tenant_scope.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
constexpr log::Target kLog{"kestro_assessment::host"};

enum class ProcessFactsError { Read = 1 };
constexpr std::string_view error_domain(ProcessFactsError) { return "assessment.process"; }

// One read of the group: its value lands in `out`, its failure is the task's answer.
template <class T>
asio::awaitable<std::optional<Error>> read_into(Gathered<T> read, T& out) {
  auto value = co_await std::move(read);
  if (!value) co_return std::move(value.error());
  out = std::move(*value);
  co_return std::nullopt;
}

// Ends the group at the first read that failed.
struct FirstFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                       const std::optional<Error>& failed) const {
    return thrown || failed ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

std::string describe(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the read ended abnormally";
  }
}

}  // namespace

const ProcessAssessment* ProcessAssessmentCache::find(const TimestampedPid& process) {
  auto it = entries_.find(process);
  if (it == entries_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second.place);
  return &it->second.assessment;
}

void ProcessAssessmentCache::store(const TimestampedPid& process, ProcessAssessment assessment) {
  if (auto it = entries_.find(process); it != entries_.end()) {
    it->second.assessment = std::move(assessment);
    order_.splice(order_.begin(), order_, it->second.place);
  } else if (capacity_ != 0) {
    if (entries_.size() >= capacity_) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(process);
    entries_.emplace(process, Slot{std::move(assessment), order_.begin()});
  }
  // Counted once the entry is in place: a reader that saw the count before it reads no older
  // entry under the same count.
  stores_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<ProcessAssessmentCache> process_assessment_cache() {
  static const std::shared_ptr<ProcessAssessmentCache> instance =
      std::make_shared<ProcessAssessmentCache>();
  return instance;
}

Gathered<ProcessAssessment> read_process_metadata(ProcessReading& reader, uint32_t pid) {
  std::filesystem::path exe_path;
  std::string user_name;
  std::string command_line;
  std::string name;
  auto executor = co_await asio::this_coro::executor;
  auto [order, e0, f0, e1, f1, e2, f2, e3, f3] =
      co_await asio::experimental::make_parallel_group(
          types::spawn_in_tenant_scope(executor, read_into(reader.get_exe_path(pid), exe_path),
                                       asio::deferred),
          types::spawn_in_tenant_scope(executor, read_into(reader.get_user_name(pid), user_name),
                                       asio::deferred),
          types::spawn_in_tenant_scope(
              executor, read_into(reader.get_command_line(pid), command_line), asio::deferred),
          types::spawn_in_tenant_scope(executor, read_into(reader.get_name(pid), name),
                                       asio::deferred))
          .async_wait(FirstFailure{}, asio::deferred);
  const std::exception_ptr* thrown[] = {&e0, &e1, &e2, &e3};
  const std::optional<Error>* failed[] = {&f0, &f1, &f2, &f3};
  // The first read to fail names the cause; the others were abandoned after it.
  for (size_t index : order) {
    if (!*thrown[index] && !*failed[index]) continue;
    std::string cause =
        *failed[index] ? format_error_chain(**failed[index]) : describe(*thrown[index]);
    co_return fail(ProcessFactsError::Read,
                   fmt::format("Failed to read process metadata; PID: {}; Cause: {}", pid, cause));
  }
  auto modified = co_await reader.get_exe_mtime(exe_path);
  if (!modified) co_return pass_error(modified);
  ProcessAssessment assessment;
  assessment.exe_path = exe_path.native();
  assessment.user_name = std::move(user_name);
  assessment.pid = pid;
  assessment.name = std::move(name);
  assessment.command_line = std::move(command_line);
  co_return assessment;
}

boost::asio::awaitable<void> gather_process_assessment(
    HostAssessment& host, std::optional<TimestampedPid> client, bool hash_requested,
    const AssessmentGatheringParameters& parameters) {
  auto cache = process_assessment_cache();
  CachingFileHasher hasher(file_hash_cache());
  co_await gather_process_assessment(host, client, hash_requested, parameters, *cache, hasher);
}

boost::asio::awaitable<void> gather_process_assessment(
    HostAssessment& host, std::optional<TimestampedPid> client, bool hash_requested,
    const AssessmentGatheringParameters& parameters, ProcessAssessmentCache& cache,
    FileHashing& hasher) {
  if (!parameters.process_reader || !client) {
    if (hash_requested)
      kLog.warn(
          "Process assessment gathering is disabled, but directive specifies collection of the "
          "client process hash. Unable to collect client process hash. Suggest enabling "
          "process-assessment gathering or updating your access policy.");
    co_return;
  }
  std::optional<ProcessAssessment> cached;
  {
    auto guard = co_await cache.mutex().lock();
    if (const ProcessAssessment* found = cache.find(*client)) cached = *found;
  }
  ProcessAssessment assessment;
  bool store = false;
  if (cached) {
    kLog.debug("Re-using cached process assessment; PID: {}; With exe_hash: {}", client->pid,
               cached->exe_hash.has_value());
    assessment = std::move(*cached);
  } else {
    kLog.debug("Collecting fresh process metadata; PID: {}", client->pid);
    auto read = co_await read_process_metadata(*parameters.process_reader, client->pid);
    if (!read) {
      kLog.warn("{}", format_error_chain(read.error()));
      co_return;
    }
    assessment = std::move(*read);
    store = true;
  }
  if (hash_requested && !assessment.exe_hash) {
    auto digest = co_await hasher.hash_file(std::filesystem::path(assessment.exe_path));
    if (digest)
      assessment.exe_hash = std::move(*digest);
    else
      kLog.warn("Error getting process assessment: {}", format_error_chain(digest.error()));
    store = true;
  }
  if (store) {
    kLog.debug("Caching process assessment; PID: {}; exe_path: {}. With exe_hash: {}", client->pid,
               unicode::to_valid_utf8_lossy(assessment.exe_path), assessment.exe_hash.has_value());
    auto guard = co_await cache.mutex().lock();
    cache.store(*client, assessment);
  }
  host.process = std::move(assessment);
}

}  // namespace kestro::assessment
