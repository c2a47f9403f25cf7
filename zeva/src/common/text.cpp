/*
 * Implements StructText's string field and the decimal and hex formatting helpers used by error
 * messages and listings.
 */
#include "common/text.hpp"

namespace zeva {

StructText& StructText::field(std::string_view key, std::string_view text) {
  open(key);
  out_ += '"';
  for (char c : text) {
    // Quotes and backslashes get a leading backslash, so the quoted value stays unambiguous.
    if (c == '"' || c == '\\') out_ += '\\';
    out_ += c;
  }
  out_ += '"';
  return *this;
}

std::string to_decimal(int64_t v) {
  std::string s;
  StructText::append_int(s, v);
  return s;
}

std::string to_decimal(uint64_t v) {
  std::string s;
  StructText::append_int(s, v);
  return s;
}

std::string to_hex(uint64_t v, int width, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[16];
  int n = 0;
  // Digits fill buf from its end. The do-while yields "0" for zero, and 16 digits cover any
  // uint64_t. For example, to_hex(0x1F, 4) gives "001f".
  do {
    buf[15 - n++] = digits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  std::string s(width > n ? static_cast<size_t>(width - n) : 0, '0');
  s.append(buf + 16 - n, static_cast<size_t>(n));
  return s;
}

}  // namespace zeva
