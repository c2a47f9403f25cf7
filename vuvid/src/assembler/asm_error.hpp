#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "parser/parse_error.hpp"

namespace vuvid {

struct AsmError {
  enum class Kind : uint8_t {
    Parse,
    UnknownMnemonic,
    OperandCount,
    OperandKind,
    UndefinedLabel,
    LabelRedefined,
    UnusedLabel,
    TooManyTargets,
    FixupOutOfBounds,
    DuplicateLabel,
    ForeignLabel,
  };
  Kind kind = Kind::Parse;
  ParseError parse;          // Parse
  std::string mnemonic;      // UnknownMnemonic, OperandCount, OperandKind
  std::string operand_name;  // OperandKind
  std::string kind_text;     // OperandKind
  uint64_t expected = 0;     // OperandCount
  uint64_t given = 0;        // OperandCount
  // Source label number (UndefinedLabel, LabelRedefined, UnusedLabel), placed
  // count (TooManyTargets), site (FixupOutOfBounds) or builder label index.
  uint64_t value = 0;
  uint64_t extra = 0;  // LabelRedefined: first definition offset; FixupOutOfBounds: code length

  std::string source_name;
  std::shared_ptr<const std::string> source;
  std::optional<Span> span;  // the item an error was raised for

  std::string display() const;
};

}  // namespace vuvid
