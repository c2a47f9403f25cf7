/*
 * Tests the instruction decoder across all 256 byte values, its exact error texts, operand
 * decoding with encode round trips, and InstructionWalker. Each opcode byte decodes to an
 * instruction whose length is 1 plus its operand bytes, and it round-trips through opcode_byte and
 * its mnemonic; every other byte fails with UnknownOpcode. The walker reports bytes that cannot be
 * decoded as items of their own instead of stopping, and it attaches ".N" labels taken from a
 * targets table.
 */
#include "bytecode/instruction.hpp"

#include <gtest/gtest.h>

#include "bytecode/program.hpp"

namespace zeva {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Decode, EveryByteValueDecodesOrFails) {
  int opcodes = 0;
  for (int b = 0; b < 256; ++b) {
    auto op = opcode_from_byte(static_cast<uint8_t>(b));
    Bytes bytes(10, 0);
    bytes[0] = static_cast<uint8_t>(b);
    auto d = decode_instruction(bytes);
    if (!op) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().structured(), "UnknownOpcode { byte: " + std::to_string(b) + " }");
      EXPECT_FALSE(is_opcode_byte(static_cast<uint8_t>(b)));
      continue;
    }
    ++opcodes;
    ASSERT_TRUE(d.has_value()) << b;
    EXPECT_EQ(d->instruction.op, *op);
    EXPECT_EQ(d->length, 1u + operand_bytes(*op));
    EXPECT_EQ(opcode_byte(*op), b);
    // Mnemonic lookup must return the same opcode; it is exact and case-sensitive, as the
    // lower-case "vec" check below shows.
    EXPECT_EQ(opcode_from_mnemonic(mnemonic(*op)), op);
    // One byte short of the operands always fails.
    if (operand_bytes(*op) > 0) {
      // Cutting one byte from the decoded length shows that the decoder needs exactly
      // operand_bytes operand bytes, no fewer.
      auto t = decode_instruction(std::span(bytes).first(d->length - 1));
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().kind, InstructionDecodeError::Kind::TruncatedOperand);
    }
  }
  // 93 of the 256 byte values are opcodes; 0x0D is one of the gaps.
  EXPECT_EQ(opcodes, 93);
  EXPECT_FALSE(opcode_from_byte(0x0D));
  EXPECT_EQ(opcode_from_mnemonic("VEC"), Opcode::VEC);
  EXPECT_EQ(opcode_from_mnemonic("VECI"), Opcode::VECI);
  EXPECT_FALSE(opcode_from_mnemonic("vec"));
}

struct ErrCase {
  Bytes bytes;
  const char* text;
};

TEST(Decode, ErrorTexts) {
  // Register operands are checked one byte at a time, and only the first missing one is reported.
  // For example, 0x74 followed by two of its three register bytes gives needed 1, available 0, not
  // needed 3, available 2.
  const ErrCase cases[] = {
      {{}, "EmptyInput"},
      {{0x0D}, "UnknownOpcode { byte: 13 }"},
      {{0x03}, "TruncatedOperand { opcode: 3, needed: 2, available: 0 }"},
      {{0x03, 0x01}, "TruncatedOperand { opcode: 3, needed: 2, available: 1 }"},
      {{0x18, 1, 2, 3, 4}, "TruncatedOperand { opcode: 24, needed: 8, available: 4 }"},
      {{0x0A}, "TruncatedOperand { opcode: 10, needed: 1, available: 0 }"},
      {{0x74, 1, 2}, "TruncatedOperand { opcode: 116, needed: 1, available: 0 }"},
      {{0x74, 1}, "TruncatedOperand { opcode: 116, needed: 1, available: 0 }"},
      {{0x54, 1}, "TruncatedOperand { opcode: 84, needed: 1, available: 0 }"},
      {{0x7F, 1}, "TruncatedOperand { opcode: 127, needed: 1, available: 0 }"},
  };
  for (const auto& c : cases) {
    auto d = decode_instruction(c.bytes);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().structured(), c.text);
  }
}

TEST(Decode, OperandValues) {
  struct Case {
    Bytes bytes;
    int64_t imm;
  };
  // Immediates are big-endian two's complement at the push's width: 0x12 FF FE is -2, 0x13 00 01
  // 00 is 256, and 0x18 80 00.. is INT64_MIN.
  const Case pushes[] = {
      {{0x11, 0xFF}, -1},
      {{0x11, 0x7F}, 127},
      {{0x12, 0xFF, 0xFE}, -2},
      {{0x13, 0x00, 0x01, 0x00}, 256},
      {{0x13, 0xFF, 0xFF, 0xFF}, -1},
      {{0x18, 0x80, 0, 0, 0, 0, 0, 0, 0}, INT64_MIN},
      {{0x18, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX},
  };
  for (const auto& c : pushes) {
    auto d = decode_instruction(c.bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->instruction.imm, c.imm);
    Bytes again;
    // Re-encoding must give back the exact input bytes, so the decoded immediate keeps the
    // original width's opcode.
    encode_instruction(d->instruction, again);
    EXPECT_EQ(again, c.bytes);
  }
  // Label operands are unsigned big-endian: 0x01 0x02 is 258, and a one-byte 0xFF is 255, not -1.
  EXPECT_EQ(decode_instruction(Bytes{0x03, 0x01, 0x02})->instruction.label, 258);
  EXPECT_EQ(decode_instruction(Bytes{0x01, 0xFF})->instruction.label, 255);
  // The byte after the three registers is not consumed, so the length stays 4.
  auto eq = decode_instruction(Bytes{0x74, 7, 8, 9, 0xFF});
  ASSERT_TRUE(eq.has_value());
  EXPECT_EQ(eq->length, 4u);
  EXPECT_EQ(eq->instruction.regs, (std::array<uint8_t, 3>{7, 8, 9}));
}

TEST(Walker, YieldsUndecodableAndLabels) {
  Bytes code{0x0D, 0x10};
  InstructionWalker w(code);
  auto a = w.next();
  // An unknown byte becomes an Undecodable item at its own pc, with truncated false, and the walk
  // resumes at the next byte.
  EXPECT_EQ(a.kind, WalkItem::Kind::Undecodable);
  EXPECT_EQ(a.pc, 0u);
  EXPECT_EQ(a.byte, 13);
  EXPECT_FALSE(a.truncated);
  auto b = w.next();
  EXPECT_EQ(b.kind, WalkItem::Kind::Decoded);
  EXPECT_EQ(b.pc, 1u);
  EXPECT_EQ(b.instruction.op, Opcode::POP);
  EXPECT_EQ(w.next().kind, WalkItem::Kind::End);
  // After End, further next() calls keep returning End.
  EXPECT_EQ(w.next().kind, WalkItem::Kind::End);
  EXPECT_EQ(count_instructions(code), 2u);

  Bytes lone{0x11};
  InstructionWalker w2(lone);
  auto c = w2.next();
  EXPECT_EQ(c.kind, WalkItem::Kind::Undecodable);
  // A PUSH1 with no operand byte is Undecodable with truncated set, reports its opcode byte, and
  // still counts as one instruction.
  EXPECT_TRUE(c.truncated);
  EXPECT_EQ(c.byte, 17);
  EXPECT_EQ(w2.next().kind, WalkItem::Kind::End);
  EXPECT_EQ(count_instructions(lone), 1u);
  EXPECT_EQ(count_instructions({}), 0u);

  // TARGET; PUSH1 1; TARGET, with a truncated opcode on a labelled offset.
  Bytes labelled{0x00, 0x11, 0x01, 0x00, 0x12};
  std::vector<size_t> targets{0, 3};
  auto map = label_map_from_targets(targets);
  InstructionWalker w3(labelled, &map);
  EXPECT_EQ(w3.next().label, ".0");
  EXPECT_EQ(w3.next().label, std::nullopt);
  EXPECT_EQ(w3.next().label, ".1");
  auto t = w3.next();
  EXPECT_EQ(t.kind, WalkItem::Kind::Undecodable);
  // The truncated PUSH2 is at offset 4, which is not in targets, so it carries no label.
  EXPECT_EQ(t.label, std::nullopt);
}

}  // namespace
}  // namespace zeva
