/*
 * Checks .vuvid source against the line grammar, keeping only leaf tokens in source order. A
 * program is lines ended by LF or CRLF plus a last line without one; a line is an optional `.N:`,
 * an optional mnemonic with operands and an optional `;` comment, with blanks and comments skipped
 * between parts. Each rule goes through rule(), which rewinds position and tokens on failure and
 * feeds track(), so a failed match reports the furthest offset reached and the rules expected
 * there.
 */
#include "parser/grammar.hpp"

#include <algorithm>

namespace vuvid {

std::string_view rule_name(Rule r) {
  switch (r) {
    case Rule::EOI: return "EOI";
    case Rule::WHITESPACE: return "WHITESPACE";
    case Rule::COMMENT: return "COMMENT";
    case Rule::NEWLINE: return "NEWLINE";
    case Rule::integer: return "integer";
    case Rule::register_: return "register";
    case Rule::label_id: return "label_id";
    case Rule::mnemonic: return "mnemonic";
    case Rule::operand: return "operand";
    case Rule::label_def: return "label_def";
    case Rule::instruction: return "instruction";
    case Rule::line: return "line";
    case Rule::program: return "program";
  }
  return {};
}

std::string join_expected(const std::vector<Rule>& rules) {
  std::string out;
  for (size_t i = 0; i < rules.size(); ++i) {
    // Two names take " or "; three or more use ", " with ", or " before the last.
    if (i > 0) out += rules.size() == 2 ? " or " : (i + 1 == rules.size() ? ", or " : ", ");
    out += rule_name(rules[i]);
  }
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Recursive descent that behaves as the PEG grammar would, including the
// furthest-failure bookkeeping: each failing non-silent rule is offered to the
// record at its start position; a rule whose body recorded exactly one failure
// there lets that failure stand for it.
class Matcher {
 public:
  explicit Matcher(std::string_view s) : s_(s) {}

  GrammarResult run() {
    GrammarResult r;
    if (program()) {
      r.matched = true;
      r.tokens = std::move(tokens_);
      return r;
    }
    // The expected list is ordered by Rule value and deduplicated, so repeated attempts at one
    // offset appear once.
    std::sort(attempts_.begin(), attempts_.end());
    attempts_.erase(std::unique(attempts_.begin(), attempts_.end()), attempts_.end());
    r.furthest = attempt_pos_;
    r.expected = std::move(attempts_);
    return r;
  }

 private:
  // Past the end reads as '\0', which no character test accepts, so lookahead needs no bounds
  // checks.
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  template <class Body>
  bool rule(Rule r, Body&& body) {
    const size_t start = pos_;
    // Failures already recorded at the furthest offset are counted so track() can tell what this
    // body added.
    const size_t before = start == attempt_pos_ ? attempts_.size() : 0;
    const size_t mark = tokens_.size();
    if (body()) return true;
    pos_ = start;
    tokens_.resize(mark);
    track(r, start, before);
    return false;
  }

  // For `HALT x`, register, integer and label_id each fail at offset 5, then operand replaces
  // those three with itself because its body added more than one; a body that added exactly one
  // lets it stand. Failures behind the furthest offset are ignored and ones beyond it reset the
  // list; EOI later adds itself, giving "EOI or operand".
  void track(Rule r, size_t p, size_t before) {
    const size_t now = p == attempt_pos_ ? attempts_.size() : 0;
    if (now == before + 1) return;
    if (p == attempt_pos_) {
      attempts_.resize(before);
    } else if (p > attempt_pos_) {
      attempts_.clear();
      attempt_pos_ = p;
    } else {
      return;
    }
    attempts_.push_back(r);
  }

  bool leaf(Token::Kind kind, size_t start, size_t end) {
    // Empty matches fail, so every token covers at least one byte.
    if (end == start) return false;
    tokens_.push_back({kind, start, end});
    pos_ = end;
    return true;
  }

  // Implicit skipping: blanks, then comments each followed by blanks.
  void skip() {
    while (is_blank(at(pos_))) ++pos_;
    while (comment()) {
      while (is_blank(at(pos_))) ++pos_;
    }
  }

  // Runs up to, not including, an LF or CRLF, so a lone CR stays inside the comment. Like blanks
  // and newlines it is not a rule(), so COMMENT, WHITESPACE and NEWLINE never enter the expected
  // list.
  bool comment() {
    if (at(pos_) != ';') return false;
    size_t p = pos_ + 1;
    while (p < s_.size() && s_[p] != '\n' && !(s_[p] == '\r' && at(p + 1) == '\n')) ++p;
    pos_ = p;
    return true;
  }

  bool newline() {
    if (at(pos_) == '\n') {
      pos_ += 1;
      return true;
    }
    if (at(pos_) == '\r' && at(pos_ + 1) == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  bool integer() {
    return rule(Rule::integer, [&] {
      size_t p = pos_;
      if (at(p) == '-' || at(p) == '+') ++p;
      size_t end = p;
      // `0x` starts hex only when a hex digit follows; otherwise the `0` is read as decimal.
      // Length is unbounded and the parser checks the range.
      if (at(p) == '0' && at(p + 1) == 'x' && is_hex(at(p + 2))) {
        end = p + 2;
        while (is_hex(at(end))) ++end;
      } else {
        while (is_digit(at(end))) ++end;
        if (end == p) return false;
      }
      return leaf(Token::Kind::Integer, pos_, end);
    });
  }

  bool register_() {
    return rule(Rule::register_, [&] {
      if (at(pos_) != 'r' || !is_digit(at(pos_ + 1))) return false;
      // At most three digits are taken, keeping the register number below 1000.
      size_t end = pos_ + 2;
      while (end < pos_ + 4 && is_digit(at(end))) ++end;
      return leaf(Token::Kind::Register, pos_, end);
    });
  }

  bool label_id() {
    return rule(Rule::label_id, [&] {
      if (at(pos_) != '.' || !is_digit(at(pos_ + 1))) return false;
      size_t end = pos_ + 2;
      while (is_digit(at(end))) ++end;
      return leaf(Token::Kind::LabelRef, pos_, end);
    });
  }

  bool mnemonic() {
    return rule(Rule::mnemonic, [&] {
      if (!is_alpha(at(pos_))) return false;
      size_t end = pos_ + 1;
      while (is_alpha(at(end)) || is_digit(at(end))) ++end;
      return leaf(Token::Kind::Mnemonic, pos_, end);
    });
  }

  bool operand() {
    return rule(Rule::operand, [&] { return register_() || integer() || label_id(); });
  }

  bool label_def() {
    return rule(Rule::label_def, [&] {
      if (!label_id()) return false;
      skip();
      // Blanks may sit between the id and ':', as in `.2 :`; if ':' is missing, rule() drops the
      // id token.
      if (at(pos_) != ':') return false;
      ++pos_;
      tokens_.back().kind = Token::Kind::LabelDef;
      return true;
    });
  }

  bool instruction() {
    return rule(Rule::instruction, [&] {
      if (!mnemonic()) return false;
      skip();
      if (operand()) {
        // Operands repeat in a loop, not by recursion; after a failed try the blanks skipped
        // before it are given back.
        for (;;) {
          const size_t save = pos_;
          skip();
          if (!operand()) {
            pos_ = save;
            break;
          }
        }
      }
      return true;
    });
  }

  bool line() {
    // Every part is optional, so a line always succeeds, possibly empty.
    return rule(Rule::line, [&] {
      label_def();
      skip();
      instruction();
      skip();
      comment();
      return true;
    });
  }

  // Not a rule, so its failure records nothing; it rewinds position and tokens itself.
  bool line_then_newline() {
    const size_t save = pos_;
    const size_t mark = tokens_.size();
    if (line()) {
      skip();
      if (newline()) return true;
    }
    pos_ = save;
    tokens_.resize(mark);
    return false;
  }

  bool eoi() {
    return rule(Rule::EOI, [&] { return pos_ == s_.size(); });
  }

  bool program() {
    return rule(Rule::program, [&] {
      skip();
      if (line_then_newline()) {
        for (;;) {
          const size_t save = pos_;
          skip();
          if (!line_then_newline()) {
            pos_ = save;
            break;
          }
        }
      }
      // The last line needs no newline, and EOI must follow it.
      skip();
      line();
      skip();
      return eoi();
    });
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t attempt_pos_ = 0;
  std::vector<Rule> attempts_;
  std::vector<Token> tokens_;
};

}  // namespace

GrammarResult match_program(std::string_view source) { return Matcher(source).run(); }

}  // namespace vuvid
