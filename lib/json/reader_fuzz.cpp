// Feeds arbitrary bytes to the value reader, to skipping and to record reading with every kind of
// union; a reading must end in a value or an error. A value read must also skip, and must write
// back to a text that reads to the same value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace fuzz {

enum class Kind { a, b };

struct Leaf {
  std::string name;
  uint16_t port = 0;
  std::optional<Kind> kind;
  std::vector<kestro::json::TextMap> maps;
  bool flag = false;
};

struct Node {
  std::variant<Leaf, kestro::json::JsonValue> any;  // untagged
  std::optional<Leaf> tagged;                       // internally tagged, from text or buffer
  std::optional<Leaf> external;                     // externally tagged struct variant
  std::vector<Node> children;
};

}  // namespace fuzz

namespace kestro::json {

template <>
struct JsonEnum<fuzz::Kind> {
  static constexpr VariantName names[] = {{"a", 0}, {"A", 0}, {"b", 1}};
  static constexpr VariantTable table{"enum Kind", names, 2};
};

template <>
struct JsonRecord<fuzz::Leaf> {
  using T = fuzz::Leaf;
  static constexpr std::string_view expecting = "struct Leaf";
  static constexpr auto fields = std::make_tuple(
      required("name", &T::name), defaulted("port", &T::port), optional("kind", &T::kind),
      defaulted("maps", &T::maps), null_as_default("flag", &T::flag));
};

struct TaggedLeaf {
  static constexpr VariantName names[] = {{"leaf", 0}, {"other", 1}};
  static constexpr VariantTable table{"internally tagged enum Tagged", names, 2};
  template <class Source>
  static bool read(Source& src, fuzz::Leaf& out) {
    size_t variant = 0;
    return read_internally_tagged(src, table, variant, [&](size_t, BufferSource& body) {
      return JsonRead<fuzz::Leaf>::read(body, out);
    });
  }
};

struct ExternalLeaf {
  static constexpr VariantName names[] = {{"leaf", 0}, {"none", 1}};
  static constexpr VariantShape shapes[] = {VariantShape::struct_variant, VariantShape::unit};
  static constexpr VariantTable table{"enum External", names, 2, shapes};
  template <class Source>
  static bool read(Source& src, fuzz::Leaf& out) {
    size_t variant = 0;
    return read_externally_tagged(src, table, variant, [&](size_t, auto& payload) {
      return JsonRead<fuzz::Leaf>::read(payload, out);
    });
  }
};

struct AnyLeaf {
  template <class Source>
  static bool read(Source& src, std::variant<fuzz::Leaf, JsonValue>& out) {
    return read_untagged(
        src, "Any", [&](BufferSource& b) { return TaggedLeaf::read(b, out.emplace<0>()); },
        [&](BufferSource& b) { return ExternalLeaf::read(b, out.emplace<0>()); },
        [&](BufferSource& b) { return JsonRead<JsonValue>::read(b, out.emplace<1>()); });
  }
};

template <>
struct JsonRecord<fuzz::Node> {
  using T = fuzz::Node;
  static constexpr std::string_view expecting = "struct Node";
  static constexpr auto fields =
      std::make_tuple(defaulted<AnyLeaf>("any", &T::any), optional("tagged", &T::tagged),
                      optional("external", &T::external), defaulted("children", &T::children));
};

template <>
struct JsonRead<std::optional<fuzz::Leaf>> {
  template <class Source>
  static bool read(Source& src, std::optional<fuzz::Leaf>& out) {
    bool is_null = false;
    if (!src.read_null(is_null)) return false;
    if (is_null) return true;
    return TaggedLeaf::read(src, out.emplace());
  }
};

}  // namespace kestro::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json_value(text);
  JsonTextReader skipper(text);
  bool skipped = skipper.skip_value() && skipper.finish();
  if (value) {
    if (!skipped) kestro::fatal("a text that reads as a value must also skip");
    auto again = parse_json_value(to_compact_json(*value, NumberForm::source_text));
    if (!again || !(*again == *value)) kestro::fatal("compact form does not read back");
    auto pretty = parse_json_value(to_pretty_json(*value, NumberForm::standard));
    if (!pretty || !(*pretty == *value)) kestro::fatal("pretty form does not read back");
  }
  auto node = read_json<fuzz::Node>(text);
  // Skipped members are checked by grammar only (their numbers are never out of range), so a
  // record may read where the generic value does not; never where skipping fails.
  if (node && !skipped) kestro::fatal("a record read from a text that is not JSON");
  return 0;
}
