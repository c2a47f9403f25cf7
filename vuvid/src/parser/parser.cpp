/*
 * Turns source text into assembler items in two passes: match_program checks the grammar and
 * yields leaf tokens, then Walker reads them in order, upper-casing mnemonics and converting
 * registers, integers and labels with range checks. A grammar failure becomes "parsing error:
 * expected ..." with a one-byte span at the furthest offset; a walk failure stops at the first bad
 * token and spans that token.
 */
#include "parser/parser.hpp"

#include <cstdint>
#include <optional>

#include "common/text.hpp"
#include "parser/grammar.hpp"

namespace vuvid {

namespace {

// Reads decimal or hexadecimal digits; nullopt when the value exceeds u64.
std::optional<uint64_t> read_magnitude(std::string_view digits, unsigned base) {
  // The digits must already suit the base, as the grammar ensures; any character that is neither a
  // decimal digit nor a lowercase hex letter is read as an uppercase hex digit. Twenty 9s overflow
  // on the multiply.
  uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else
      d = static_cast<unsigned>(c - 'A' + 10);
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

class Walker {
 public:
  Walker(std::string_view source, std::string_view source_name) : source_(source), source_name_(source_name) {}

  // current is set after every emplace_back, so vector growth never leaves it dangling; operand
  // tokens follow a mnemonic in the grammar, so it is set when they arrive.
  std::expected<std::vector<AsmItem>, ParseError> walk(const std::vector<Token>& tokens) {
    std::vector<AsmItem> items;
    InstructionItem* current = nullptr;
    for (const Token& t : tokens) {
      const std::string_view text = source_.substr(t.start, t.end - t.start);
      switch (t.kind) {
        case Token::Kind::LabelDef: {
          auto id = label(t, text);
          if (!id) return std::unexpected(std::move(error_));
          items.emplace_back(LabelItem{*id, t.start});
          current = nullptr;
          break;
        }
        case Token::Kind::Mnemonic: {
          InstructionItem ins;
          ins.mnemonic.assign(text);
          for (char& c : ins.mnemonic)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          ins.offset = t.start;
          ins.length = text.size();
          current = &std::get<InstructionItem>(items.emplace_back(std::move(ins)));
          break;
        }
        default: {
          auto op = operand(t, text);
          if (!op) return std::unexpected(std::move(error_));
          current->operands.push_back(*op);
          // For `jump .7` at 6, the operand ends at 13, giving length 7.
          current->length = t.end - current->offset;
          break;
        }
      }
    }
    return items;
  }

 private:
  std::optional<AsmOperand> operand(const Token& t, std::string_view text) {
    using K = AsmOperand::Kind;
    if (t.kind == Token::Kind::LabelRef) {
      auto id = label(t, text);
      if (!id) return std::nullopt;
      return AsmOperand{K::Label, *id};
    }
    if (t.kind == Token::Kind::Register) {
      // The grammar allows at most three digits, so the read cannot overflow.
      const uint64_t index = *read_magnitude(text.substr(1), 10);  // at most three digits
      if (index > 255) return fail(t, "register index " + zeva::to_decimal(index) + " is out of range [0, 255]");
      return AsmOperand{K::Register, static_cast<int64_t>(index)};
    }
    std::string_view rest = text;
    const bool negative = rest.front() == '-';
    if (rest.front() == '-' || rest.front() == '+') rest.remove_prefix(1);
    const bool hex = rest.starts_with("0x");
    const auto magnitude = hex ? read_magnitude(rest.substr(2), 16) : read_magnitude(rest, 10);
    if (!magnitude) return fail(t, "invalid integer literal '" + std::string(text) + "'");
    // Negative literals may reach 2^63, i64's minimum, through unsigned 0 - magnitude; positive
    // ones must stay below it.
    constexpr uint64_t limit = uint64_t{1} << 63;
    if (negative) {
      if (*magnitude > limit) return fail(t, "integer literal '" + std::string(text) + "' underflows i64");
      return AsmOperand{K::Int, static_cast<int64_t>(0 - *magnitude)};
    }
    if (*magnitude >= limit) return fail(t, "integer literal '" + std::string(text) + "' overflows i64");
    return AsmOperand{K::Int, static_cast<int64_t>(*magnitude)};
  }

  std::optional<uint16_t> label(const Token& t, std::string_view text) {
    const auto n = read_magnitude(text.substr(1), 10);
    // `.70000` fails here, with a span covering the whole token.
    if (!n || *n > 65535) {
      fail(t, "label index '" + std::string(text) + "' is not a valid u16");
      return std::nullopt;
    }
    return static_cast<uint16_t>(*n);
  }

  // Returning nullopt_t lets callers return it as any optional.
  std::nullopt_t fail(const Token& t, std::string message) {
    error_ = ParseError{std::move(message), std::string(source_name_), std::make_shared<const std::string>(source_),
                        Span{t.start, t.end - t.start}};
    return std::nullopt;
  }

  std::string_view source_;
  std::string_view source_name_;
  ParseError error_;
};

}  // namespace

std::expected<std::vector<AsmItem>, ParseError> parse_source(std::string_view source, std::string_view source_name) {
  GrammarResult g = match_program(source);
  // The span is one byte even when the furthest offset is the end of input.
  if (!g.matched) {
    return std::unexpected(ParseError{"parsing error: expected " + join_expected(g.expected), std::string(source_name),
                                      std::make_shared<const std::string>(source), Span{g.furthest, 1}});
  }
  return Walker(source, source_name).walk(g.tokens);
}

}  // namespace vuvid
