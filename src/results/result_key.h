// Result key texts, interned for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidewell {

// A handle to a key text such as "filters:f1:filtered_sample". Texts are interned: equal
// texts give the same handle, so keys compare and hash by identity instead of by their
// bytes, and the per-sample path never touches the text. Interned texts are never
// released: result maps and every copy handed out (to hosts, to the logger thread) may
// refer to them until the process ends. Interning is thread-safe.
class ResultKey {
 public:
  // The handle for `text`, interning it on first use.
  static ResultKey intern(std::string_view text);
  // How many keys have been interned so far: every id is below it.
  static std::uint32_t count();

  std::string_view text() const { return key_->text; }
  // Dense number of the key in intern order, from 0; used to index per-key tables.
  std::uint32_t id() const { return key_->id; }

  friend bool operator==(ResultKey a, ResultKey b) { return a.key_ == b.key_; }

 private:
  // Visible here so that id() and text() inline into the per-sample path.
  struct Interned {
    std::string text;
    std::uint32_t id;
  };
  explicit ResultKey(const Interned* key) : key_(key) {}
  const Interned* key_;
};

// Joins a section, an id and a value name with colons: "detectors:" + id + ":detected".
ResultKey component_key(std::string_view section, std::string_view id, std::string_view name);

// The four keys the engine writes first on every sample.
struct GlobalKeys {
  ResultKey index;
  ResultKey raw_sample;
  ResultKey channel;
  ResultKey timestamp_ms;
};
const GlobalKeys& global_keys();

}  // namespace tidewell
