#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vuvid {

// Rule order sorts the expected lists of syntax errors.
enum class Rule : uint8_t {
  EOI,
  WHITESPACE,
  COMMENT,
  NEWLINE,
  integer,
  register_,
  label_id,
  mnemonic,
  operand,
  label_def,
  instruction,
  line,
  program,
};

std::string_view rule_name(Rule r);

// A leaf of the parse tree. Lines, operands and the program node carry no
// information the walk needs, so only the leaves are kept, in source order.
struct Token {
  enum class Kind : uint8_t { LabelDef, Mnemonic, Register, Integer, LabelRef };
  Kind kind;
  size_t start;
  size_t end;
};

struct GrammarResult {
  bool matched = false;
  std::vector<Token> tokens;   // when matched
  size_t furthest = 0;         // when not matched
  std::vector<Rule> expected;  // sorted, without duplicates
};

GrammarResult match_program(std::string_view source);

// "a", "a or b", "a, b, or c".
std::string join_expected(const std::vector<Rule>& rules);

}  // namespace vuvid
