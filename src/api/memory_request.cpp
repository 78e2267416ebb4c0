#include "api/memory_request.hpp"

#include "api/request_readers.hpp"

#include <nlohmann/json.hpp>

namespace ormelk::api {
namespace {

using nlohmann::json;

// Reads the first JSON value of the body and stops at its end. Only the top
// object's "force" member is looked at.
class ForceReader : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(false, false); }
  bool boolean(bool value) override { return scalar(true, value); }
  bool number_integer(number_integer_t) override { return scalar(false, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(false, false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false, false); }
  bool string(string_t&) override { return scalar(false, false); }
  bool binary(binary_t&) override { return scalar(false, false); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    pending_force_ = name == "force";
    if (pending_force_ && force_) return fail();  // "force" given twice
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

  // The outcome once parsing stopped: set only for a complete top object.
  std::optional<bool> result() const {
    if (failed_ || !complete_) return std::nullopt;
    return force_.value_or(false);
  }

 private:
  bool scalar(bool is_bool, bool value) {
    if (depth_ == 0) return fail();  // the body is not an object
    if (depth_ == 1 && pending_force_) {
      pending_force_ = false;
      if (!is_bool) return fail();
      force_ = value;
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return fail();
    if (depth_ == 1 && pending_force_) return fail();
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 0) {
      complete_ = true;
      return false;  // stop here: what follows is not examined
    }
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  int depth_ = 0;
  bool pending_force_ = false;
  bool complete_ = false;
  bool failed_ = false;
  std::optional<bool> force_;
};

}  // namespace

std::optional<bool> read_memory_extraction_force(std::optional<std::string_view> content_type,
                                                 std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) return std::nullopt;
  ForceReader reader;
  json::sax_parse(body, &reader, json::input_format_t::json, /*strict=*/false);
  return reader.result();
}

}  // namespace ormelk::api
