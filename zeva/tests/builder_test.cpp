/*
 * Tests Builder, which collects instructions, labels and jumps and turns them into a Program of
 * code bytes plus a targets table of byte offsets. Each place() emits a one-byte TARGET, and each
 * jump is counted at its wide size (opcode plus a two-byte label) until finish() runs. finish()
 * then narrows a jump to a one-byte label operand when its label number is below 256 and moves
 * later code and target offsets to match. The tests check the resulting bytes by decoding them,
 * and they pin which BuildError finish reports when several apply.
 */
#include "bytecode/builder.hpp"

#include <gtest/gtest.h>

namespace zeva {
namespace {

using Bytes = std::vector<uint8_t>;
using K = BuildError::Kind;

Instruction op(Opcode o) {
  Instruction i;
  i.op = o;
  return i;
}

// An empty builder gives a Program equal to a default one: no code and no targets.
TEST(Builder, EmptyFinishesIntoEmptyProgram) {
  auto p = Builder{}.finish();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Program{});
}

TEST(Builder, SingleJumpNarrowsToOneByteOperand) {
  Builder b;
  size_t l = b.new_label();
  ASSERT_TRUE(b.place(l));
  b.jump(false, l);
  // Before finish the jump counts at full width: 1 TARGET byte plus 3 jump bytes makes 4.
  EXPECT_EQ(b.code_size(), 4u);
  auto p = std::move(b).finish();
  ASSERT_TRUE(p);
  // After finish: TARGET 0x00, then JUMP1 0x01 with the one-byte label 0, which is 3 bytes.
  EXPECT_EQ(p->code, (Bytes{0x00, 0x01, 0x00}));
  EXPECT_EQ(p->targets, (std::vector<size_t>{0}));
}

TEST(Builder, SeveralNarrowedJumpsShiftLaterCodeAndTargets) {
  // HALT; JUMPI .b; TARGET a; JUMP .a; NOP; TARGET b; JUMP .b; HALT
  Builder b;
  size_t a = b.new_label(), c = b.new_label();
  b.emit(op(Opcode::HALT));
  b.jump(true, c);
  ASSERT_TRUE(b.place(a));
  b.jump(false, a);
  b.emit(op(Opcode::NOP));
  ASSERT_TRUE(b.place(c));
  b.jump(false, c);
  b.emit(op(Opcode::HALT));
  auto p = std::move(b).finish();
  ASSERT_TRUE(p);
  // HALT at 0, JUMPI1 label 1 at 1–2, TARGET a at 3, JUMP1 label 0 at 4–5, NOP at 6, TARGET b at
  // 7, JUMP1 label 1 at 8–9, HALT at 10. Wide jumps would have put the targets at 4 and 9, so
  // narrowing moved a back by one byte and b back by two.
  EXPECT_EQ(p->code, (Bytes{0xFF, 0x02, 0x01, 0x00, 0x01, 0x00, 0xF0, 0x00, 0x01, 0x01, 0xFF}));
  EXPECT_EQ(p->targets, (std::vector<size_t>{3, 7}));
}

TEST(Builder, JumpsBeyondTarget255StayWide) {
  Builder b;
  std::vector<size_t> labels;
  for (int i = 0; i < 300; ++i) {
    labels.push_back(b.new_label());
    ASSERT_TRUE(b.place(labels.back()));
  }
  for (size_t l : labels) b.jump(l % 2 == 1, l);
  auto p = std::move(b).finish();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->targets.size(), 300u);
  EXPECT_EQ(p->targets[299], 299u);
  // The 300 TARGET bytes occupy offsets 0..299, so the first jump starts at 300.
  size_t pc = 300;
  for (size_t i = 0; i < 300; ++i) {
    auto d = decode_instruction(std::span(p->code).subspan(pc));
    ASSERT_TRUE(d);
    const bool cond = i % 2 == 1;
    // Label numbers 0..255 fit one byte; from 256 on the jump keeps its two-byte form; odd labels
    // use the conditional opcode.
    const Opcode want = i < 256 ? (cond ? Opcode::JUMPI1 : Opcode::JUMP1) : (cond ? Opcode::JUMPI2 : Opcode::JUMP2);
    EXPECT_EQ(d->instruction.op, want) << i;
    EXPECT_EQ(d->instruction.label, i);
    pc += d->length;
  }
  // Decoding ends exactly at the end of the code, so no jump was split or left with stray bytes.
  EXPECT_EQ(pc, p->code.size());
  // Target 299 wide, big-endian.
  EXPECT_EQ(Bytes(p->code.end() - 3, p->code.end()), (Bytes{0x04, 0x01, 0x2B}));
}

// A placed label that no jump uses passes when it is the first TARGET at offset 0; in the second
// builder it sits at offset 1 after HALT and is reported as UnusedLabel.
TEST(Builder, UnusedLabelOnlyAllowedAtOffsetZero) {
  Builder ok;
  ASSERT_TRUE(ok.place(ok.new_label()));
  ok.emit(op(Opcode::HALT));
  EXPECT_TRUE(std::move(ok).finish());

  Builder bad;
  bad.emit(op(Opcode::HALT));
  size_t l = bad.new_label();
  ASSERT_TRUE(bad.place(l));
  EXPECT_EQ(std::move(bad).finish().error(), (BuildError{K::UnusedLabel, l}));
}

TEST(Builder, EmittedTargetIsNotNumberedByBuilder) {
  Builder b;
  b.emit(op(Opcode::TARGET));
  size_t l = b.new_label();
  ASSERT_TRUE(b.place(l));
  b.jump(false, l);
  auto p = std::move(b).finish();
  ASSERT_TRUE(p);
  // Both TARGETs appear in targets (offsets 0 and 1), yet the builder numbers its own label 0, so
  // the jump's one-byte operand is 0.
  EXPECT_EQ(p->code, (Bytes{0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(p->targets, (std::vector<size_t>{0, 1}));
}

// The expected width is the fewest bytes whose signed range holds the value: n bytes cover
// -2^(8n-1)..2^(8n-1)-1, so 127 fits one byte but 128 needs two.
TEST(Builder, PushIntPicksNarrowestWidth) {
  struct Case {
    int64_t value;
    int width;
  };
  const Case cases[] = {
      {0, 1},
      {127, 1},
      {-128, 1},
      {128, 2},
      {-129, 2},
      {32767, 2},
      {-32768, 2},
      {32768, 3},
      {8388607, 3},
      {-8388608, 3},
      {8388608, 4},
      {2147483647, 4},
      {-2147483648LL, 4},
      {2147483648LL, 5},
      {549755813887LL, 5},
      {-549755813888LL, 5},
      {549755813888LL, 6},
      {140737488355327LL, 6},
      {-140737488355328LL, 6},
      {140737488355328LL, 7},
      {36028797018963967LL, 7},
      {-36028797018963968LL, 7},
      {36028797018963968LL, 8},
      {INT64_MAX, 8},
      {INT64_MIN, 8},
  };
  for (const Case& c : cases) {
    Builder b;
    b.push_int(c.value);
    auto p = std::move(b).finish();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->code.size(), static_cast<size_t>(1 + c.width)) << c.value;
    auto d = decode_instruction(p->code);
    ASSERT_TRUE(d);
    // Width w maps to opcode PUSH1 + w - 1, which relies on PUSH1..PUSH8 having consecutive
    // order() values.
    EXPECT_EQ(d->instruction.op, static_cast<Opcode>(order(Opcode::PUSH1) + c.width - 1)) << c.value;
    EXPECT_EQ(d->instruction.imm, c.value);
  }
}

TEST(Builder, Errors) {
  {
    Builder b;
    size_t l = b.new_label();
    ASSERT_TRUE(b.place(l));
    // place rejects a second placement of a label and a label number never handed out, and neither
    // failed call emits anything, so code_size stays at the first TARGET's 1 byte.
    EXPECT_EQ(b.place(l).error(), (BuildError{K::DuplicateLabel, l}));
    EXPECT_EQ(b.place(7).error(), (BuildError{K::ForeignLabel, 7}));
    EXPECT_EQ(b.code_size(), 1u);
  }
  {
    // Undefined wins over unused, even with other labels created first.
    Builder b;
    b.emit(op(Opcode::NOP));
    ASSERT_TRUE(b.place(b.new_label()));
    size_t never = b.new_label();
    b.jump(true, never);
    EXPECT_EQ(std::move(b).finish().error(), (BuildError{K::UndefinedLabel, never}));
  }
  {
    Builder b;
    b.jump(false, 3);  // index the builder never handed out
    EXPECT_EQ(std::move(b).finish().error(), (BuildError{K::UndefinedLabel, 3}));
  }
  {
    Builder b;
    // With no jumps at all, UnusedLabel for label 1 is reported before any count check; label 0 at
    // offset 0 is exempt.
    for (size_t i = 0; i < MAX_TARGETS + 1; ++i) ASSERT_TRUE(b.place(b.new_label()));
    EXPECT_EQ(std::move(b).finish().error(), (BuildError{K::UnusedLabel, 1}));
  }
  {
    Builder b;
    for (size_t i = 0; i < MAX_TARGETS + 1; ++i) {
      size_t l = b.new_label();
      ASSERT_TRUE(b.place(l));
      if (i > 0) b.jump(false, l);
    }
    // Every label except the first is used, so only the count fails, and it is reported as the
    // number of targets, MAX_TARGETS + 1.
    EXPECT_EQ(std::move(b).finish().error(), (BuildError{K::TooManyTargets, MAX_TARGETS + 1}));
  }
}

}  // namespace
}  // namespace zeva
