#include "config/parse_config.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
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

template <typename T>
concept ConfigRecord = requires {
  RecordDescription<T>::name;
  RecordDescription<T>::fields;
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
  Result<void> read(NodeId id, const Path* path, std::string& value);
  // A plain null (nothing, "~", "null") holds no value; anything else is read as a T (so a
  // quoted "null" is the text null).
  template <typename T>
  Result<void> read(NodeId id, const Path* path, std::optional<T>& value);

  // The failure of a text that broke off, for the reader that reached the break.
  Failure break_failure() const { return Failure{document_.break_message.value_or("EOF while parsing a value")}; }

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
      case NodeKind::scalar:
        found = describe_scalar(document_.text(node), node.plain);
        break;
      case NodeKind::sequence:
        found = "sequence";
        break;
      case NodeKind::mapping:
        found = "map";
        break;
    }
    return fail(node, path, "invalid type: " + found + ", expected " + std::string(expected));
  }

  Result<void> read_value(const YamlNode& node, const Path* path, bool& value) const;
  Result<void> read_value(const YamlNode& node, const Path* path, double& value) const;
  Result<void> read_value(const YamlNode& node, const Path* path, std::string& value) const;

  // Reads the value of a record's field, given by its position in the record's description.
  template <ConfigRecord Record>
  Result<void> read_field(std::size_t field, NodeId id, const Path* path, Record& record) {
    Result<void> result;
    std::size_t position = 0;
    std::apply(
        [&](const auto&... described) {
          (..., (position++ == field ? void(result = read(id, path, record.*described.member)) : void()));
        },
        RecordDescription<Record>::fields);
    return result;
  }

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
  constexpr auto& fields = RecordDescription<Record>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static constexpr std::array<std::string_view, count> names = std::apply(
      [](const auto&... described) { return std::array<std::string_view, count>{described.name...}; }, fields);
  Result<const YamlNode*> visited = visit(id, path);
  if (!visited) return Failure{visited.error()};
  const YamlNode& node = *visited.value();

  std::array<bool, count> seen{};
  if (node.kind == NodeKind::mapping) {
    const std::span<const NodeId> entries = document_.children(node);
    for (std::size_t i = 0; i < entries.size(); i += 2) {
      Result<const YamlNode*> key_node = visit(entries[i], path, &node);
      if (!key_node) return Failure{key_node.error()};
      const YamlNode& key = *key_node.value();
      if (key.kind != NodeKind::scalar) return invalid_type(key, path, "field identifier");
      const std::string_view name = document_.text(key);
      std::size_t field = 0;
      while (field < count && names[field] != name) ++field;
      if (field < count) {
        if (seen[field]) return fail(node, path, "duplicate field `" + std::string(name) + "`");
        seen[field] = true;
      }
      if (i + 1 >= entries.size()) return break_failure();  // the text broke off after the key
      if (field == count) continue;                         // an unknown key: skipped with its value
      const Path child{path, names[field], 0};
      if (Result<void> read = read_field(field, entries[i + 1], &child, record); !read) return read;
    }
    if (!node.complete) return break_failure();
  } else if (!has_no_value(node)) {
    return invalid_type(node, path, RecordDescription<Record>::name);
  }
  std::optional<std::string_view> missing;  // the first required field not seen
  std::size_t field = 0;
  auto test_required = [&](const auto& described) {
    using FieldType = typename std::remove_cvref_t<decltype(described)>::FieldType;
    if (!missing && !kIsOptional<FieldType> && !described.may_be_absent && !seen[field]) missing = described.name;
    ++field;
  };
  std::apply([&](const auto&... described) { (..., test_required(described)); }, fields);
  if (missing) return fail(node, path, "missing field `" + std::string(*missing) + "`");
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
  return read_value(*visited.value(), path, value);
}

Result<void> RecordReader::read_value(const YamlNode& node, const Path* path, bool& value) const {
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
  return read_value(*visited.value(), path, value);
}

template <typename T>
Result<void> RecordReader::read(NodeId id, const Path* path, std::optional<T>& value) {
  Result<const YamlNode*> visited = visit(id, path);
  if (!visited) return Failure{visited.error()};
  const YamlNode& node = *visited.value();
  if (const std::optional<PlainScalar> plain = plain_value(node); plain && plain->kind == PlainScalar::Kind::null) {
    value.reset();
    return {};
  }
  T read_one{};
  if (Result<void> read = read_value(node, path, read_one); !read) return read;
  value = std::move(read_one);
  return {};
}

Result<void> RecordReader::read_value(const YamlNode& node, const Path* path, double& value) const {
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
  return read_value(*visited.value(), path, value);
}

Result<void> RecordReader::read_value(const YamlNode& node, const Path* path, std::string& value) const {
  if (node.kind != NodeKind::scalar) return invalid_type(node, path, "a string");
  value.assign(document_.text(node));
  return {};
}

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
