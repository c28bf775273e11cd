// The first YAML document of a text as a small tree of nodes, read from libyaml's events.
//
// Aliases are not copied: an alias is a second link to its anchor's node, so the tree is a
// graph whose size is that of the text, however often a file repeats a node through aliases.
// All nodes live in flat arrays, so neither building nor destroying a deeply nested tree
// recurses.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tidewell {

// Collections nested deeper than this end the reading: no sensible configuration comes near
// it, and it caps what a hostile file can make libyaml and this reader keep in memory.
inline constexpr std::size_t kMaxYamlNesting = 128;

// A place in the text, counted from 0 as libyaml counts.
struct TextMark {
  std::size_t line = 0;
  std::size_t column = 0;
};

// " at line {line} column {column}" counted from 1, or nothing at the very start of the text.
std::string position_suffix(TextMark mark);

enum class NodeKind : std::uint8_t { scalar, sequence, mapping };

struct YamlNode {
  NodeKind kind = NodeKind::scalar;
  // A scalar written without quotes, not as a block scalar and without an explicit !!str tag.
  bool plain = false;
  // A collection whose end was read; false when the text broke off inside it.
  bool complete = true;
  TextMark start;
  // Scalars: a range of YamlDocument::texts. Collections: a range of YamlDocument::links (a
  // sequence's items; a mapping's keys and values alternating).
  std::size_t begin = 0;
  std::size_t size = 0;
};

using NodeId = std::size_t;

struct YamlDocument {
  std::vector<YamlNode> nodes;
  std::vector<NodeId> links;
  std::string texts;
  std::optional<NodeId> root;
  // Set when the text broke off (syntax error, unknown anchor, nesting limit) before the
  // document ended: what was read before stays usable, and whoever reaches the break reports
  // this message, so failures come out in the order of the text.
  std::optional<std::string> break_message;
  // Events read plus scalar bytes: the size of the document as if no alias were expanded.
  std::size_t weight = 0;

  std::string_view text(const YamlNode& node) const { return std::string_view(texts).substr(node.begin, node.size); }
  std::span<const NodeId> children(const YamlNode& node) const {
    return std::span<const NodeId>(links).subspan(node.begin, node.size);
  }
};

// Reads the documents of one text in turn. Owns its libyaml parser.
class YamlDocumentReader {
 public:
  explicit YamlDocumentReader(std::string_view text);
  ~YamlDocumentReader();
  YamlDocumentReader(const YamlDocumentReader&) = delete;
  YamlDocumentReader& operator=(const YamlDocumentReader&) = delete;

  // The first document, possibly broken off (see YamlDocument::break_message); fails with
  // "EOF while parsing a value" when the text holds no document at all.
  Result<YamlDocument> first_document();

  // After first_document: whether anything but the end of the text follows: a "---" line, or
  // any text after a "..." line or after the root node (which libyaml can only read as the
  // start of another document).
  bool more_documents_follow();

 private:
  yaml_parser_t parser_;
};

}  // namespace tidewell
