/*
 * Builds the structured text form of errors and formats integers with std::to_chars.
 */
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zeva {

// Renders the structured error form: `Name { a: 1, b: "x", c: Some(2) }`.
class StructText {
 public:
  // Output starts as the bare name; the first field adds the opening brace and str closes it.
  explicit StructText(std::string_view name) : out_(name) {}

  template <class Int>
  StructText& field(std::string_view key, Int value) {
    open(key);
    append_int(out_, value);
    return *this;
  }
  StructText& field(std::string_view key, std::string_view text);
  // Without this overload, a string literal would match the integer template better than the
  // string_view overload.
  StructText& field(std::string_view key, const char* text) { return field(key, std::string_view(text)); }
  template <class Int>
  StructText& field(std::string_view key, const std::optional<Int>& value) {
    open(key);
    if (value) {
      out_ += "Some(";
      append_int(out_, *value);
      out_ += ')';
    } else {
      out_ += "None";
    }
    return *this;
  }

  // For example, StructText("A").field("b", 1).field("c", "x").str() gives A { b: 1, c: "x" }.
  // With no fields, the result is the name alone.
  std::string str() const { return has_fields_ ? out_ + " }" : out_; }

  template <class Int>
  static void append_int(std::string& out, Int value) {
    // 24 bytes hold any 64-bit integer in decimal, sign included, which is at most 20 characters.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
  }

 private:
  void open(std::string_view key) {
    // The first field opens the brace; each later field is separated by a comma.
    out_ += has_fields_ ? ", " : " { ";
    has_fields_ = true;
    out_ += key;
    out_ += ": ";
  }

  std::string out_;
  bool has_fields_ = false;
};

std::string to_decimal(int64_t v);
std::string to_decimal(uint64_t v);
// Lower- or upper-case hex, zero-padded to at least `width` digits.
std::string to_hex(uint64_t v, int width, bool upper = false);

}  // namespace zeva
