#include "app/host/call_arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace tovana::app {
namespace {

using Json = nlohmann::ordered_json;

class Builder {
 public:
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("the arguments are not valid JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    if (++keys_.back() > kMaxArgumentKeys) {
      return fail(
          fmt::format("the arguments hold an object of more than {} keys", kMaxArgumentKeys));
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    // Each key is looked for once, here, rather than as it is added.
    const auto& members = *open_.back()->get_ptr<const Json::object_t*>();
    std::vector<std::string_view> names;
    names.reserve(members.size());
    for (const auto& member : members)
      names.emplace_back(member.first);
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
      return fail("the arguments give a key twice in one object");
    }
    return close();
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail("the arguments are not valid JSON");
  }

  Json take() { return std::move(root_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Adds `value` to the innermost open container, or makes it the root; the containers on the
  // stack stay in place, since only the innermost one grows.
  Json* put(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_object()) {
      // Appended without the lookup of ordered_json's insertion, which makes a large object
      // quadratic; repeated keys are found when the object ends.
      auto& members = *parent.get_ptr<Json::object_t*>();
      members.emplace_back(std::move(key_), std::move(value));
      return &members.back().second;
    }
    auto& items = *parent.get_ptr<Json::array_t*>();
    items.push_back(std::move(value));
    return &items.back();
  }

  bool open(Json container) {
    if (open_.size() + 1 > kMaxArgumentDepth) {
      return fail(fmt::format("the arguments nest deeper than {} levels", kMaxArgumentDepth));
    }
    open_.push_back(put(std::move(container)));
    keys_.push_back(0);
    return true;
  }

  bool close() {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  Json root_;
  std::vector<Json*> open_;        // the containers being read, outermost first
  std::vector<std::size_t> keys_;  // how many keys each has so far
  std::string key_;                // the key of the value that comes next
  std::optional<std::string> error_;
};

}  // namespace

tl::expected<Json, std::string> read_call_arguments(std::string_view text) {
  if (text.empty()) return Json::object();
  Builder builder;
  bool ok = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true);
  if (!ok || builder.error()) {
    return tl::make_unexpected(builder.error().value_or("the arguments are not valid JSON"));
  }
  return builder.take();
}

}  // namespace tovana::app
