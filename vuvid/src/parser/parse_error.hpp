/*
 * Parse errors: a message, source name and shared source copy, with a Span giving byte offset and
 * length.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vuvid {

struct Span {
  size_t offset = 0;
  size_t length = 0;
  bool operator==(const Span&) const = default;
};

struct ParseError {
  std::string message;
  std::string source_name;
  std::shared_ptr<const std::string> source;
  Span span;

  const std::string& display() const { return message; }
};

}  // namespace vuvid
