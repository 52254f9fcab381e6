// SPDX-License-Identifier: Apache-2.0
#include "reply_check.h"

#include <cstddef>
#include <new>
#include <nlohmann/json.hpp>

namespace robopost {
namespace {

using Json = nlohmann::json;

constexpr long kFirstRefusingStatus = 400;
constexpr std::string_view kRefused = "the service refused the message: HTTP ";

// A SAX handler that keeps nothing of the body but the top-level errcode:
// the text of the last one when it is a number other than 0. It stops the
// parse (returns false) at a top-level value that is not an object.
class ErrcodeFinder {
 public:
  // The refusing errcode's text; nullopt when there is none (zero, not a
  // number, absent).
  const std::optional<std::string>& refusing() const { return refusing_; }

  bool null() { return value(std::nullopt); }
  bool boolean(bool) { return value(std::nullopt); }
  bool number_integer(Json::number_integer_t number) {
    return integer(number == 0, number);
  }
  bool number_unsigned(Json::number_unsigned_t number) {
    return integer(number == 0, number);
  }
  // A JSON integer has one spelling, so its value gives back its text; a
  // float is kept as written. The parser writes its point in the locale's
  // form, put back here.
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    if (depth_ != 1 || !afterErrcode_) return value(std::nullopt);
    std::string written = text;
    for (char& c : written) {
      if (!isNumberCharacter(c)) c = '.';
    }
    // Zero when no digit before the exponent is other than 0 (1e-400 is
    // not zero, though a double reads it so).
    std::string_view mantissa(written);
    mantissa = mantissa.substr(0, mantissa.find_first_of("eE"));
    bool zero = mantissa.find_first_of("123456789") == std::string_view::npos;
    return value(zero ? std::nullopt : std::optional(std::move(written)));
  }
  bool string(Json::string_t&) { return value(std::nullopt); }
  bool binary(Json::binary_t&) { return value(std::nullopt); }
  bool start_object(std::size_t) {
    if (depth_ > 0) value(std::nullopt);
    ++depth_;
    return true;
  }
  bool key(Json::string_t& name) {
    if (depth_ == 1) afterErrcode_ = name == "errcode";
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;
    value(std::nullopt);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) {
    return false;
  }

 private:
  static bool isNumberCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' ||
           c == 'E';
  }

  template <typename Number>
  bool integer(bool zero, Number number) {
    if (depth_ != 1 || !afterErrcode_ || zero) return value(std::nullopt);
    return value(std::to_string(number));
  }

  // A value in the document: at the top level nothing more is wanted
  // (not an object); as the value of a top-level errcode it decides.
  bool value(std::optional<std::string> refusing) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && afterErrcode_) refusing_ = std::move(refusing);
    if (depth_ == 1) afterErrcode_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool afterErrcode_ = false;  // the value about to come is errcode's
  std::optional<std::string> refusing_;
};

}  // namespace

std::optional<std::string> replyRefusal(long status, std::string_view body) {
  std::optional<std::string> errcode;
  try {
    ErrcodeFinder finder;
    // The parser takes a NUL byte for the end of its input; JSON has no
    // place for one, so a body that holds one is not JSON.
    if (body.find('\0') == std::string_view::npos &&
        Json::sax_parse(body.data(), body.data() + body.size(), &finder)) {
      errcode = finder.refusing();
    }
  } catch (const std::bad_alloc&) {
    return "the service's reply could not be checked: out of memory";
  }
  std::string line(kRefused);
  line += std::to_string(status);
  if (errcode) return line + ", errcode " + *errcode;
  if (status >= kFirstRefusingStatus) return line;
  return std::nullopt;
}

}  // namespace robopost
