/*
 * Checks item offsets and lengths, error spans and source copies, expected-list wording, and very
 * long inputs.
 */
#include "parser/parser.hpp"

#include <gtest/gtest.h>

#include "parser/grammar.hpp"

namespace vuvid {
namespace {

using OK = AsmOperand::Kind;

TEST(Parser, ItemsCarryOffsetsInSourceOrder) {
  // `.7` is at 2, `jump` at 6, `LOAD` at 23 after the CRLF and tab, `.2` at 31 with a blank before
  // ':', and `slack` at 36 spanning 11 bytes.
  const std::string src = "  .7: jump .7 ; loop\r\n\tLOAD r1\n.2 :\nslack r1 r2";
  auto items = parse_source(src, "<input>");
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ(std::get<LabelItem>((*items)[0]), (LabelItem{7, 2}));
  EXPECT_EQ(std::get<InstructionItem>((*items)[1]), (InstructionItem{"JUMP", {{OK::Label, 7}}, 6, 7}));
  EXPECT_EQ(std::get<InstructionItem>((*items)[2]), (InstructionItem{"LOAD", {{OK::Register, 1}}, 23, 7}));
  EXPECT_EQ(std::get<LabelItem>((*items)[3]), (LabelItem{2, 31}));
  EXPECT_EQ(std::get<InstructionItem>((*items)[4]),
            (InstructionItem{"SLACK", {{OK::Register, 1}, {OK::Register, 2}}, 36, 11}));
}

TEST(Parser, ErrorsCarrySpansAndSource) {
  struct Case {
    std::string src;
    Span span;
  };
  // Syntax errors span one byte at the furthest offset, while value errors span their token; in
  // the third case the overflowing integer is met before r300.
  const Case cases[] = {
      {"HALT x", {5, 1}},
      {"5", {0, 1}},
      {"HALT\nPUSH 99999999999999999999 r300", {10, 20}},
      {"LOAD r300", {5, 4}},
      {"NOP\n.70000:", {4, 6}},
  };
  for (const Case& c : cases) {
    auto r = parse_source(c.src, "name");
    ASSERT_FALSE(r) << c.src;
    EXPECT_EQ(r.error().span, c.span) << c.src;
    EXPECT_EQ(r.error().source_name, "name");
    EXPECT_EQ(*r.error().source, c.src);
  }
}

TEST(Parser, ExpectedListJoining) {
  EXPECT_EQ(join_expected({Rule::EOI}), "EOI");
  EXPECT_EQ(join_expected({Rule::EOI, Rule::operand}), "EOI or operand");
  EXPECT_EQ(join_expected({Rule::EOI, Rule::label_id, Rule::mnemonic, Rule::label_def}),
            "EOI, label_id, mnemonic, or label_def");
}

// 200000 operands and 200000 blank lines pass because the matcher loops instead of recursing per
// item.
TEST(Parser, LongInputsNeedNoRecursionDepth) {
  std::string src = "ADD";
  for (int i = 0; i < 200000; ++i) src += " r1";
  src += "\n";
  for (int i = 0; i < 200000; ++i) src += "\n";
  auto items = parse_source(src, "<input>");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(std::get<InstructionItem>((*items)[0]).operands.size(), 200000u);
}

}  // namespace
}  // namespace vuvid
