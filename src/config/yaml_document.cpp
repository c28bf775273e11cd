#include "config/yaml_document.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

namespace tidewell {
namespace {

constexpr std::string_view kStringTag = "tag:yaml.org,2002:str";

// One libyaml event, deleted when it goes out of scope.
struct Event {
  yaml_event_t raw;
  Event() { std::memset(&raw, 0, sizeof raw); }
  ~Event() { yaml_event_delete(&raw); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

TextMark mark_of(const yaml_mark_t& mark) { return TextMark{mark.line, mark.column}; }

std::string_view text_of(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// libyaml's problem and context, each with its position when it has one.
std::string syntax_message(const yaml_parser_t& parser) {
  std::string message;
  if (parser.problem != nullptr) {
    message = parser.problem;
  } else {
    message = parser.error == YAML_MEMORY_ERROR ? "cannot allocate memory" : "unknown YAML error";
  }
  const yaml_mark_t& problem = parser.problem_mark;
  if (problem.line != 0 || problem.column != 0) {
    message += position_suffix(mark_of(problem));
  } else if (parser.problem_offset != 0) {
    message += " at position " + std::to_string(parser.problem_offset);
  }
  if (parser.context != nullptr) {
    message += ", ";
    message += parser.context;
    const yaml_mark_t& context = parser.context_mark;
    const bool has_position = context.line != 0 || context.column != 0;
    const bool elsewhere = context.line != problem.line || context.column != problem.column;
    if (has_position && elsewhere) message += position_suffix(mark_of(context));
  }
  return message;
}

// Builds the node tree from the events of one document.
class TreeBuilder {
 public:
  explicit TreeBuilder(YamlDocument& document) : document_(document) {}

  void scalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    YamlNode node;
    node.kind = NodeKind::scalar;
    node.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE && text_of(scalar.tag) != kStringTag;
    node.start = mark_of(event.start_mark);
    node.begin = document_.texts.size();
    node.size = scalar.length;
    document_.texts.append(reinterpret_cast<const char*>(scalar.value), scalar.length);
    document_.weight += scalar.length;
    add(node, scalar.anchor);
  }

  // False when the alias names no anchor defined before it; the document then breaks off.
  bool alias(const yaml_event_t& event) {
    const auto found = anchors_.find(std::string(text_of(event.data.alias.anchor)));
    if (found == anchors_.end()) {
      break_off("unknown anchor" + position_suffix(mark_of(event.start_mark)));
      return false;
    }
    attach(found->second);
    return true;
  }

  // False when the collection would nest too deep; the document then breaks off.
  bool open(const yaml_event_t& event, NodeKind kind, const yaml_char_t* anchor) {
    if (open_.size() >= kMaxYamlNesting) {
      break_off("nesting deeper than " + std::to_string(kMaxYamlNesting) + " levels" +
                position_suffix(mark_of(event.start_mark)));
      return false;
    }
    YamlNode node;
    node.kind = kind;
    node.complete = false;
    node.start = mark_of(event.start_mark);
    const NodeId id = add(node, anchor);
    open_.push_back(Open{id, {}});
    return true;
  }

  void close() { close_innermost(true); }

  void break_off(std::string message) {
    while (!open_.empty()) close_innermost(false);
    document_.break_message = std::move(message);
  }

 private:
  struct Open {
    NodeId node;
    std::vector<NodeId> children;
  };

  NodeId add(const YamlNode& node, const yaml_char_t* anchor) {
    const NodeId id = document_.nodes.size();
    document_.nodes.push_back(node);
    // A later anchor of the same name hides the earlier one for the aliases after it.
    if (anchor != nullptr) anchors_[std::string(text_of(anchor))] = id;
    attach(id);
    return id;
  }

  void attach(NodeId id) {
    if (!open_.empty()) {
      open_.back().children.push_back(id);
    } else if (!document_.root) {
      document_.root = id;
    }
  }

  void close_innermost(bool complete) {
    if (open_.empty()) return;
    Open& top = open_.back();
    YamlNode& node = document_.nodes[top.node];
    node.begin = document_.links.size();
    node.size = top.children.size();
    node.complete = complete;
    document_.links.insert(document_.links.end(), top.children.begin(), top.children.end());
    open_.pop_back();
  }

  YamlDocument& document_;
  std::vector<Open> open_;
  std::unordered_map<std::string, NodeId> anchors_;
};

}  // namespace

std::string position_suffix(TextMark mark) {
  if (mark.line == 0 && mark.column == 0) return {};
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

YamlDocumentReader::YamlDocumentReader(std::string_view text) {
  yaml_parser_initialize(&parser_);
  // The text is UTF-8 by contract: bytes that look like a UTF-16 byte-order mark must not switch
  // libyaml to UTF-16. A UTF-8 byte-order mark is left to libyaml's detection, which skips it.
  if (!text.starts_with("\xEF\xBB\xBF")) yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

YamlDocumentReader::~YamlDocumentReader() { yaml_parser_delete(&parser_); }

Result<YamlDocument> YamlDocumentReader::first_document() {
  YamlDocument document;
  TreeBuilder builder(document);
  bool in_document = false;
  for (;;) {
    Event event;
    if (yaml_parser_parse(&parser_, &event.raw) == 0) {
      builder.break_off(syntax_message(parser_));
      return document;
    }
    ++document.weight;
    const yaml_event_t& raw = event.raw;
    switch (raw.type) {
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_DOCUMENT_START_EVENT:
        in_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        return document;
      case YAML_NO_EVENT:
      case YAML_STREAM_END_EVENT:
        // The end of the text; inside a document libyaml reports a document end first, so
        // this is only defensive there.
        if (!in_document) return Failure{"EOF while parsing a value"};
        builder.break_off("EOF while parsing a value");
        return document;
      case YAML_ALIAS_EVENT:
        if (!builder.alias(raw)) return document;
        break;
      case YAML_SCALAR_EVENT:
        builder.scalar(raw);
        break;
      case YAML_SEQUENCE_START_EVENT:
        if (!builder.open(raw, NodeKind::sequence, raw.data.sequence_start.anchor)) return document;
        break;
      case YAML_MAPPING_START_EVENT:
        if (!builder.open(raw, NodeKind::mapping, raw.data.mapping_start.anchor)) return document;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        builder.close();
        break;
    }
  }
}

bool YamlDocumentReader::more_documents_follow() {
  Event event;
  // libyaml takes text after a "..." line for the start of a document and fails on it when it
  // lacks a "---": that is still a second document.
  if (yaml_parser_parse(&parser_, &event.raw) == 0) return true;
  return event.raw.type != YAML_STREAM_END_EVENT && event.raw.type != YAML_NO_EVENT;
}

}  // namespace tidewell
