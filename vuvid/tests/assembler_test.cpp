/*
 * Checks error messages, the reporting of builder errors as source label numbers and offsets, item
 * spans, and a successful program's tables.
 */
#include "assembler/assembler.hpp"

#include <gtest/gtest.h>

namespace vuvid {
namespace {

using K = AsmError::Kind;

TEST(Assembler, DisplayTexts) {
  struct Case {
    AsmError e;
    std::string text;
  };
  auto make = [](K kind, uint64_t value, uint64_t extra = 0) {
    AsmError e;
    e.kind = kind;
    e.value = value;
    e.extra = extra;
    return e;
  };
  // FixupOutOfBounds pads to four hex digits but keeps wider values; the LabelRedefined text
  // ignores extra.
  const Case cases[] = {
      {make(K::TooManyTargets, 65537), "too many TARGETs: 65537 (max 65536)"},
      {make(K::FixupOutOfBounds, 26, 9), "jump fixup site 0x001a is out of buffer bounds (buffer length 9)"},
      {make(K::FixupOutOfBounds, 0x12345, 3), "jump fixup site 0x12345 is out of buffer bounds (buffer length 3)"},
      {make(K::DuplicateLabel, 4), "label 4 was placed more than once"},
      {make(K::ForeignLabel, 70000), "label 70000 was not created by this builder"},
      {make(K::UndefinedLabel, 65535), "undefined label '.65535'"},
      {make(K::UnusedLabel, 3), "label '.3' is defined but never used"},
      {make(K::LabelRedefined, 2, 10), "label '.2' is defined more than once"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(Assembler, BuilderErrorsReportSourceLabelNumbers) {
  // Builder label indices follow first mention (.9 is index 0), not numbers.
  auto r = assemble_str("JUMP .9\n.40:\nJUMP .40\n.5:\n.9:\nHALT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::UnusedLabel);
  EXPECT_EQ(r.error().value, 5u);
  ASSERT_TRUE(r.error().span);
  EXPECT_EQ(r.error().span->offset, 22u);

  // `JUMPI .4` at offset 12 is the first use of the undefined `.4`; the later JUMP does not move
  // the span.
  r = assemble_str(".1:\nJUMP .1\nJUMPI .4\nJUMP .4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "undefined label '.4'");
  EXPECT_EQ(r.error().span->offset, 12u);
  EXPECT_EQ(r.error().source_name, "<input>");
}

TEST(Assembler, ItemErrorsCarryTheItemSpan) {
  // `LOAD 5` at offset 6 has an integer where a register is needed; the span stops before the
  // comment.
  auto r = assemble_str("NOP\n  LOAD 5 ; x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::OperandKind);
  EXPECT_EQ(r.error().span, (Span{6, 6}));
  EXPECT_EQ(*r.error().source, "NOP\n  LOAD 5 ; x");

  // The second `.3:`, at offset 4, is rejected, with extra naming the first at 0.
  r = assemble_str(".3:\n.3:");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::LabelRedefined);
  EXPECT_EQ(r.error().extra, 0u);
  EXPECT_EQ(r.error().span->offset, 4u);
}

TEST(Assembler, ProgramTablesComeFromFinalCode) {
  auto p = assemble_str("INPUT r1\n.8:\nOUTPUT r1\nJUMPI .8\nOUTPUT r2");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, (std::vector<uint8_t>{0x0E, 0x01, 0x00, 0x0F, 0x01, 0x02, 0x00, 0x0F, 0x02}));
  EXPECT_EQ(p->targets, (std::vector<size_t>{2}));
  EXPECT_EQ(p->input_count, 1);
  EXPECT_EQ(p->output_count, 2);
}

}  // namespace
}  // namespace vuvid
