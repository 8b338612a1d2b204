// The ETW event record: what the capture facility delivers for one ETW event.
// A plain value; the capture loop owns it once it is taken from the queue.
#ifndef SORIX_AGENT_INTERNAL_ETW_RECORD_H_
#define SORIX_AGENT_INTERNAL_ETW_RECORD_H_

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "agent/internal/base/time.h"

namespace sorix::etw {

// Property value as the facility renders it: scalar properties are text
// (numbers in decimal, hexadecimal-typed numbers with "0x"), arrays are lists
// of texts, structured properties ("Structures") are lists of maps.
using TextList = std::vector<std::string>;
using StructList = std::vector<std::map<std::string, std::string>>;
using Value = std::variant<std::string, TextList, StructList>;

// Property name to value, kept as one array of entries in name order. An
// event has a handful to a few dozen properties: one block of memory, read
// front to back, is found faster than nodes of a tree, above all by the
// capture thread, which reads records that another thread made (figures in
// bench/README.md).
//
// It works as a std::map with the same key order: iteration goes by name,
// and an insert leaves an entry already there as it is. Inserting takes
// time in proportion to the entries after the new one.
class PropertyMap {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  PropertyMap() = default;
  PropertyMap(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) insert(value_type(e));
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_type size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_type n) { entries_.reserve(n); }

  iterator find(std::string_view name) {
    return begin() + (std::as_const(*this).find(name) - entries_.cbegin());
  }
  const_iterator find(std::string_view name) const {
    // Small maps are scanned (string_view's == looks at the lengths
    // first); larger ones are searched by halves.
    if (entries_.size() <= kScanMax) {
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (std::string_view(it->first) == name) return it;
      }
      return entries_.end();
    }
    auto it = lowerBound(name);
    return it != entries_.end() && it->first == name ? it : entries_.end();
  }
  bool contains(std::string_view name) const { return find(name) != end(); }

  // The value of `name`, or nullptr when there is none: a property an event
  // lacks is an ordinary case, not an error.
  const Value* get(std::string_view name) const {
    auto it = find(name);
    return it == end() ? nullptr : &it->second;
  }

  // Inserts `e` unless its name is there; then `e` is left as it was. The
  // iterator is to the entry of that name.
  std::pair<iterator, bool> insert(value_type&& e) {
    if (entries_.empty() || entries_.back().first < e.first) {
      entries_.push_back(std::move(e));
      return {entries_.end() - 1, true};
    }
    auto it = lowerBound(e.first);
    if (it != entries_.end() && it->first == e.first) return {it, false};
    return {entries_.insert(it, std::move(e)), true};
  }
  template <typename K, typename V>
  std::pair<iterator, bool> emplace(K&& name, V&& value) {
    return try_emplace(std::string(std::forward<K>(name)),
                       std::forward<V>(value));
  }
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string name, Args&&... args) {
    auto it = lowerBound(name);
    if (it != entries_.end() && it->first == name) return {it, false};
    return {
        entries_.emplace(it, std::piecewise_construct,
                         std::forward_as_tuple(std::move(name)),
                         std::forward_as_tuple(std::forward<Args>(args)...)),
        true};
  }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(std::string name, V&& value) {
    auto put = try_emplace(std::move(name));
    put.first->second = std::forward<V>(value);
    return put;
  }
  Value& operator[](std::string name) {
    return try_emplace(std::move(name)).first->second;
  }

  iterator erase(const_iterator it) { return entries_.erase(it); }

  friend bool operator==(const PropertyMap&, const PropertyMap&) = default;

 private:
  static constexpr size_type kScanMax = 16;

  iterator lowerBound(std::string_view name) {
    return begin() +
           (std::as_const(*this).lowerBound(name) - entries_.cbegin());
  }
  const_iterator lowerBound(std::string_view name) const {
    return std::lower_bound(
        entries_.begin(), entries_.end(), name,
        [](const value_type& e, std::string_view n) { return e.first < n; });
  }

  std::vector<value_type> entries_;
};

struct Record {
  std::string provider;   // name under which the provider is registered
  std::uint16_t id = 0;   // event ID
  std::uint32_t pid = 0;  // header process ID: who logged the event
  std::optional<base::Time> created;  // header timestamp; unset when absent
  // All properties go into userData when the event's template marks its data
  // as user data, otherwise into eventData. Either map may be absent.
  std::optional<PropertyMap> eventData;
  std::optional<PropertyMap> userData;
};

}  // namespace sorix::etw

#endif  // SORIX_AGENT_INTERNAL_ETW_RECORD_H_
