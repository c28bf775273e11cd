/*
 * Keeps one process-wide table from key text to a heap entry that is never freed, and hands out
 * pointers to those entries as keys. Lookup and insertion share one lock, so two threads that
 * intern the same new text at once get the same entry, and a new text takes the next id.
 */
#include "results/result_key.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tidewell {

namespace {

struct InternTable {
  std::mutex mutex;
  std::unordered_map<std::string_view, const void*> by_text;
  std::uint32_t next_id = 0;
  std::atomic<std::uint32_t> count{0};  // next_id, readable without the lock
};

// Never destroyed: detached logger threads may still read key texts while the process exits.
InternTable& table() {
  static InternTable* instance = new InternTable;
  return *instance;
}

}  // namespace

ResultKey ResultKey::intern(std::string_view text) {
  InternTable& t = table();
  std::lock_guard lock(t.mutex);
  if (auto found = t.by_text.find(text); found != t.by_text.end()) {
    return ResultKey(static_cast<const Interned*>(found->second));
  }
  auto* key = new Interned{std::string(text), t.next_id++};
  // The map's key views the entry's own text, not the caller's, which may be a short-lived local
  // as in component_key.
  t.by_text.emplace(std::string_view(key->text), key);
  t.count.store(t.next_id, std::memory_order_release);
  return ResultKey(key);
}

std::uint32_t ResultKey::count() { return table().count.load(std::memory_order_acquire); }

ResultKey component_key(std::string_view section, std::string_view id, std::string_view name) {
  std::string text;
  // The 2 is for the colons: "triggers", "t1" and "triggered" take 8 + 2 + 9 + 2 = 21 characters.
  text.reserve(section.size() + id.size() + name.size() + 2);
  text.append(section).append(":").append(id).append(":").append(name);
  return ResultKey::intern(text);
}

const GlobalKeys& global_keys() {
  static const GlobalKeys keys{ResultKey::intern("global:index"), ResultKey::intern("global:raw_sample"),
                               ResultKey::intern("global:channel"), ResultKey::intern("global:timestamp_ms")};
  return keys;
}

}  // namespace tidewell
