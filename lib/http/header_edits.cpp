#include "http/header_edits.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "base/ascii.hpp"

namespace kestro::http {

std::vector<Result<bool>> apply_header_edits(HeaderMap& headers,
                                             std::span<const HeaderEdit> edits) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  // What the edits leave of one name: whether it has a value then (the last set's), and where it
  // stands: at its first old entry while no remove came, else appended, in the order of the set
  // that appended it.
  struct Outcome {
    size_t first_entry = kNone;
    bool present = false;
    bool at_first_entry = false;
    size_t appended = kNone;
    const HeaderEdit* last_set = nullptr;
  };
  std::vector<Result<bool>> results;
  results.reserve(edits.size());
  std::unordered_map<std::string, Outcome> names;
  std::vector<Outcome*> outcome_of(edits.size(), nullptr);
  // A set the map would refuse is found by the map itself, on a scratch map of one entry.
  HeaderMap probe;
  for (size_t i = 0; i < edits.size(); ++i) {
    const HeaderEdit& edit = edits[i];
    if (!edit.remove) {
      probe.clear();
      if (auto ok = probe.set(edit.name, edit.value); !ok) {
        results.emplace_back(pass_error(ok));
        continue;
      }
    }
    results.emplace_back(false);
    outcome_of[i] = &names.try_emplace(ascii::to_lower_copy(edit.name)).first->second;
  }
  if (names.empty()) return results;
  const std::span<const HeaderEntry> entries = headers.entries();
  for (size_t k = 0; k < entries.size(); ++k) {
    auto it = names.find(entries[k].name);
    if (it == names.end() || it->second.first_entry != kNone) continue;
    it->second.first_entry = k;
    it->second.present = true;
    it->second.at_first_entry = true;
  }
  size_t appended = 0;
  for (size_t i = 0; i < edits.size(); ++i) {
    Outcome* outcome = outcome_of[i];
    if (outcome == nullptr) continue;
    if (edits[i].remove) {
      results[i] = outcome->present;
      outcome->present = false;
      outcome->at_first_entry = false;
      outcome->last_set = nullptr;
      continue;
    }
    if (!outcome->present) {
      outcome->present = true;
      outcome->appended = appended++;
    }
    outcome->last_set = &edits[i];
    results[i] = true;
  }
  std::vector<HeaderEntry> kept;
  kept.reserve(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    auto it = names.find(entries[k].name);
    if (it == names.end()) {
      kept.push_back(entries[k]);
      continue;
    }
    const Outcome& outcome = it->second;
    if (!outcome.present || !outcome.at_first_entry || outcome.first_entry != k) continue;
    kept.push_back(
        {entries[k].name, std::string(outcome.last_set->value), outcome.last_set->sensitive});
  }
  std::vector<std::pair<const std::string*, const Outcome*>> tail(appended, {nullptr, nullptr});
  for (const auto& [name, outcome] : names) {
    if (outcome.present && !outcome.at_first_entry) tail[outcome.appended] = {&name, &outcome};
  }
  headers.clear();
  headers.reserve(kept.size() + appended);
  // Every name and value here passed the map's checks already: the appends cannot fail.
  for (const HeaderEntry& entry : kept)
    (void)headers.append(entry.name, entry.value, entry.sensitive);
  for (const auto& [name, outcome] : tail) {
    if (name == nullptr) continue;  // appended, then removed again
    (void)headers.append(*name, outcome->last_set->value, outcome->last_set->sensitive);
  }
  return results;
}

}  // namespace kestro::http
