#include "cloud/lenient_json.hpp"

#include "cloud/strict_json.hpp"

namespace tovana::cloud {

namespace {

// Checks a text without building anything: a deep text is refused at the first level past the
// limit, before a generic document would hold a node for every level.
class DepthCheck {
 public:
  using json = nlohmann::json;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return ++depth_ <= strict_json::kMaxDepth; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return ++depth_ <= strict_json::kMaxDepth; }
  bool end_array() { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  std::size_t depth_ = 0;
};

}  // namespace

bool is_json(std::string_view text) {
  DepthCheck check;
  return nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
}

nlohmann::json lenient_json(std::string_view text) {
  if (!is_json(text)) return nullptr;
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace tovana::cloud
