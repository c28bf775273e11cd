#include "config/parse_config.h"

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/plain_scalar.h"
#include "config/yaml_document.h"

namespace tidewell {
namespace {

// Where a node sits, from the document root: "processor.fs", "filters.bandpass_filters[1]".
// Segments live on the reader's stack and are joined into text only for a message.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // empty for a list position
  std::size_t index = 0;
};

std::string path_text(const Path* path) {
  if (path == nullptr) return {};
  std::string text = path_text(path->parent);
  if (path->key.empty()) return text + "[" + std::to_string(path->index) + "]";
  if (!text.empty()) text.push_back('.');
  return text.append(path->key);
}

class RecordReader;

template <typename Record>
struct Field {
  std::string_view name;
  bool required;
  Result<void> (*read)(RecordReader& reader, NodeId node, const Path* path, Record& record);
};

// Each record names itself for messages and lists its fields in declared order.
template <typename Record>
struct RecordTraits;

template <typename T>
concept ConfigRecord = requires {
  RecordTraits<T>::name;
  RecordTraits<T>::fields;
};

// Maps the document's nodes onto the records. Every node read costs one unit plus its text's
// bytes; a document read without aliases costs at most its own weight, so the budget only
// runs out when aliases make the reader go over the same nodes again and again.
class RecordReader {
 public:
  explicit RecordReader(const YamlDocument& document)
      : document_(document), budget_(document.weight * kAliasExpansionFactor + kAliasExpansionAllowance) {}

  template <ConfigRecord Record>
  Result<void> read(NodeId id, const Path* path, Record& record);
  template <typename Item>
  Result<void> read(NodeId id, const Path* path, std::vector<Item>& items);
  Result<void> read(NodeId id, const Path* path, bool& value);
  Result<void> read(NodeId id, const Path* path, std::uint64_t& value);
  Result<void> read(NodeId id, const Path* path, double& value);
  Result<void> read(NodeId id, const Path* path, std::optional<double>& value);
  Result<void> read(NodeId id, const Path* path, std::string& value);

  // The failure of a text that broke off, for the reader that reached the break.
  Failure break_failure() const {
    return Failure{document_.break_message.value_or("EOF while parsing a value")};
  }

 private:
  static constexpr std::size_t kAliasExpansionFactor = 10;
  static constexpr std::size_t kAliasExpansionAllowance = 1'000'000;

  // A mapping's keys are charged to the mapping, and a budget running out there is reported on
  // it (`owner`), not on one of its many keys.
  Result<const YamlNode*> visit(NodeId id, const Path* path, const YamlNode* owner = nullptr) {
    const YamlNode& node = document_.nodes[id];
    const std::size_t cost = 1 + (node.kind == NodeKind::scalar ? node.size : 0);
    if (cost > budget_) return fail(owner != nullptr ? *owner : node, path, "alias expansion limit exceeded");
    budget_ -= cost;
    return &node;
  }

  Failure fail(const YamlNode& node, const Path* path, std::string_view message) const {
    std::string text = path_text(path);
    if (!text.empty()) text.append(": ");
    text.append(message);
    text.append(position_suffix(node.start));
    return Failure{std::move(text)};
  }

  Failure invalid_type(const YamlNode& node, const Path* path, std::string_view expected) const {
    std::string found;
    switch (node.kind) {
      case NodeKind::scalar: found = describe_scalar(document_.text(node), node.plain); break;
      case NodeKind::sequence: found = "sequence"; break;
      case NodeKind::mapping: found = "map"; break;
    }
    return fail(node, path, "invalid type: " + found + ", expected " + std::string(expected));
  }

  Result<void> read_float(const YamlNode& node, const Path* path, double& value) const;

  static bool has_no_value(const YamlNode& node) {
    return node.kind == NodeKind::scalar && node.plain && node.size == 0;
  }

  // A plain scalar's meaning, or nothing for any other node.
  std::optional<PlainScalar> plain_value(const YamlNode& node) const {
    if (node.kind != NodeKind::scalar || !node.plain) return std::nullopt;
    return resolve_plain_scalar(document_.text(node));
  }

  const YamlDocument& document_;
  std::size_t budget_;
};

template <ConfigRecord Record>
Result<void> RecordReader::read(NodeId id, const Path* path, Record& record) {
  constexpr auto& fields = RecordTraits<Record>::fields;
  Result<const YamlNode*> visited = visit(id, path);
  if (!visited) return Failure{visited.error()};
  const YamlNode& node = *visited.value();

  std::array<bool, fields.size()> seen{};
  if (node.kind == NodeKind::mapping) {
    const std::span<const NodeId> entries = document_.children(node);
    for (std::size_t i = 0; i < entries.size(); i += 2) {
      Result<const YamlNode*> key_node = visit(entries[i], path, &node);
      if (!key_node) return Failure{key_node.error()};
      const YamlNode& key = *key_node.value();
      if (key.kind != NodeKind::scalar) return invalid_type(key, path, "field identifier");
      const std::string_view name = document_.text(key);
      std::size_t field = 0;
      while (field < fields.size() && fields[field].name != name) ++field;
      if (field < fields.size()) {
        if (seen[field]) return fail(node, path, "duplicate field `" + std::string(name) + "`");
        seen[field] = true;
      }
      if (i + 1 >= entries.size()) return break_failure();  // the text broke off after the key
      if (field == fields.size()) continue;                 // an unknown key: skipped with its value
      const Path child{path, fields[field].name, 0};
      if (Result<void> read = fields[field].read(*this, entries[i + 1], &child, record); !read) return read;
    }
    if (!node.complete) return break_failure();
  } else if (!has_no_value(node)) {
    return invalid_type(node, path, RecordTraits<Record>::name);
  }
  for (std::size_t field = 0; field < fields.size(); ++field) {
    if (fields[field].required && !seen[field]) {
      return fail(node, path, "missing field `" + std::string(fields[field].name) + "`");
    }
  }
  return {};
}

template <typename Item>
Result<void> RecordReader::read(NodeId id, const Path* path, std::vector<Item>& items) {
  Result<const YamlNode*> visited = visit(id, path);
  if (!visited) return Failure{visited.error()};
  const YamlNode& node = *visited.value();
  if (node.kind != NodeKind::sequence) {
    if (has_no_value(node)) return {};
    return invalid_type(node, path, "a sequence");
  }
  const std::span<const NodeId> children = document_.children(node);
  for (std::size_t index = 0; index < children.size(); ++index) {
    const Path child{path, {}, index};
    Item item{};
    if (Result<void> read = this->read(children[index], &child, item); !read) return read;
    items.push_back(std::move(item));
  }
  if (!node.complete) return break_failure();
  return {};
}

Result<void> RecordReader::read(NodeId id, const Path* path, bool& value) {
  Result<const YamlNode*> visited = visit(id, path);
  if (!visited) return Failure{visited.error()};
  const YamlNode& node = *visited.value();
  if (node.kind == NodeKind::scalar && node.plain) {
    if (std::optional<bool> word = parse_bool_word(document_.text(node))) {
      value = *word;
      return {};
    }
  }
  return invalid_type(node, path, "a boolean");
}

Result<void> RecordReader::read(NodeId id, const Path* path, std::uint64_t& value) {
  Result<const YamlNode*> visited = visit(id, path);
  if (!visited) return Failure{visited.error()};
  const YamlNode& node = *visited.value();
  const std::optional<PlainScalar> plain = plain_value(node);
  if (plain && plain->kind == PlainScalar::Kind::integer && !plain->negative &&
      plain->magnitude <= std::numeric_limits<std::uint64_t>::max()) {
    value = static_cast<std::uint64_t>(plain->magnitude);
    return {};
  }
  return invalid_type(node, path, "u64");
}

Result<void> RecordReader::read(NodeId id, const Path* path, double& value) {
  Result<const YamlNode*> visited = visit(id, path);
  if (!visited) return Failure{visited.error()};
  return read_float(*visited.value(), path, value);
}

Result<void> RecordReader::read(NodeId id, const Path* path, std::optional<double>& value) {
  Result<const YamlNode*> visited = visit(id, path);
  if (!visited) return Failure{visited.error()};
  const YamlNode& node = *visited.value();
  if (const std::optional<PlainScalar> plain = plain_value(node); plain && plain->kind == PlainScalar::Kind::null) {
    value.reset();
    return {};
  }
  double number = 0.0;
  if (Result<void> read = read_float(node, path, number); !read) return read;
  value = number;
  return {};
}

Result<void> RecordReader::read_float(const YamlNode& node, const Path* path, double& value) const {
  if (const std::optional<PlainScalar> plain = plain_value(node)) {
    if (plain->kind == PlainScalar::Kind::floating) {
      value = plain->floating;
      return {};
    }
    if (plain->kind == PlainScalar::Kind::integer) {
      // Rounded to the nearest double, as a decimal text of the same integer would be.
      const double magnitude = static_cast<double>(plain->magnitude);
      value = plain->negative ? -magnitude : magnitude;
      return {};
    }
  }
  return invalid_type(node, path, "f64");
}

Result<void> RecordReader::read(NodeId id, const Path* path, std::string& value) {
  Result<const YamlNode*> visited = visit(id, path);
  if (!visited) return Failure{visited.error()};
  const YamlNode& node = *visited.value();
  if (node.kind != NodeKind::scalar) return invalid_type(node, path, "a string");
  value.assign(document_.text(node));
  return {};
}

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <typename T>
struct MemberTraits;
template <typename Record, typename Type>
struct MemberTraits<Type Record::*> {
  using RecordType = Record;
  using FieldType = Type;
};

template <auto Member>
Result<void> read_member(RecordReader& reader, NodeId node, const Path* path,
                         typename MemberTraits<decltype(Member)>::RecordType& record) {
  return reader.read(node, path, record.*Member);
}

// A field whose key is `name`, stored in `Member`; only optional members may be left out.
template <auto Member>
constexpr Field<typename MemberTraits<decltype(Member)>::RecordType> field(std::string_view name) {
  return {name, !kIsOptional<typename MemberTraits<decltype(Member)>::FieldType>, &read_member<Member>};
}

template <>
struct RecordTraits<Config> {
  static constexpr std::string_view name = "struct Config";
  static constexpr std::array fields{field<&Config::processor>("processor"), field<&Config::filters>("filters"),
                                     field<&Config::detectors>("detectors"), field<&Config::triggers>("triggers")};
};

template <>
struct RecordTraits<SignalProcessorConfig> {
  static constexpr std::string_view name = "struct SignalProcessorConfig";
  static constexpr std::array fields{
      field<&SignalProcessorConfig::verbose>("verbose"), field<&SignalProcessorConfig::fs>("fs"),
      field<&SignalProcessorConfig::channel>("channel"),
      field<&SignalProcessorConfig::enable_debug_logging>("enable_debug_logging")};
};

template <>
struct RecordTraits<FiltersConfig> {
  static constexpr std::string_view name = "struct FiltersConfig";
  static constexpr std::array fields{field<&FiltersConfig::bandpass_filters>("bandpass_filters")};
};

template <>
struct RecordTraits<BandPassFilterConfig> {
  static constexpr std::string_view name = "struct BandPassFilterConfig";
  static constexpr std::array fields{field<&BandPassFilterConfig::id>("id"),
                                     field<&BandPassFilterConfig::f_low>("f_low"),
                                     field<&BandPassFilterConfig::f_high>("f_high")};
};

template <>
struct RecordTraits<DetectorsConfig> {
  static constexpr std::string_view name = "struct DetectorsConfig";
  static constexpr std::array fields{field<&DetectorsConfig::wave_peak_detectors>("wave_peak_detectors")};
};

template <>
struct RecordTraits<WavePeakDetectorConfig> {
  static constexpr std::string_view name = "struct WavePeakDetectorConfig";
  static constexpr std::array fields{
      field<&WavePeakDetectorConfig::id>("id"),
      field<&WavePeakDetectorConfig::filter_id>("filter_id"),
      field<&WavePeakDetectorConfig::z_score_threshold>("z_score_threshold"),
      field<&WavePeakDetectorConfig::sinusoidness_threshold>("sinusoidness_threshold"),
      field<&WavePeakDetectorConfig::check_sinusoidness>("check_sinusoidness"),
      field<&WavePeakDetectorConfig::wave_polarity>("wave_polarity"),
      field<&WavePeakDetectorConfig::min_wave_length_ms>("min_wave_length_ms"),
      field<&WavePeakDetectorConfig::max_wave_length_ms>("max_wave_length_ms")};
};

template <>
struct RecordTraits<TriggersConfig> {
  static constexpr std::string_view name = "struct TriggersConfig";
  static constexpr std::array fields{field<&TriggersConfig::pulse_triggers>("pulse_triggers")};
};

template <>
struct RecordTraits<PulseTriggerConfig> {
  static constexpr std::string_view name = "struct PulseTriggerConfig";
  static constexpr std::array fields{
      field<&PulseTriggerConfig::id>("id"),
      field<&PulseTriggerConfig::activation_detector_id>("activation_detector_id"),
      field<&PulseTriggerConfig::inhibition_detector_id>("inhibition_detector_id"),
      field<&PulseTriggerConfig::inhibition_cooldown_ms>("inhibition_cooldown_ms"),
      field<&PulseTriggerConfig::pulse_cooldown_ms>("pulse_cooldown_ms")};
};

}  // namespace

Result<Config> parse_config(std::string_view text) {
  YamlDocumentReader reader(text);
  Result<YamlDocument> document = reader.first_document();
  if (!document) return Failure{document.error()};
  RecordReader records(document.value());
  if (!document.value().root) return records.break_failure();

  Config config;
  if (Result<void> read = records.read(*document.value().root, nullptr, config); !read) return Failure{read.error()};
  // A break after the root's end (junk after a complete flow mapping) still fails the text.
  if (document.value().break_message) return records.break_failure();
  if (reader.more_documents_follow()) {
    return Failure{"deserializing from YAML containing more than one document is not supported"};
  }
  return config;
}

}  // namespace tidewell
