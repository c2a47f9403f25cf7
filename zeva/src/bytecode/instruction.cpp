/*
 * Converts between Instruction values and their byte encoding, and walks a code buffer one
 * instruction at a time. Decoding and encoding both follow the opcode's OperandLayout from
 * OP_INFO. The operands are register bytes in order, a one- or two-byte big-endian label, or an
 * n-byte big-endian two's-complement immediate. InstructionWalker feeds decode_instruction
 * successive slices; on a failure it reports that single byte and skips it, so callers keep going
 * past bad bytes.
 */
#include "bytecode/instruction.hpp"

#include "common/text.hpp"

namespace zeva {

std::string InstructionDecodeError::structured() const {
  switch (kind) {
    case Kind::EmptyInput: return "EmptyInput";
    case Kind::UnknownOpcode: return StructText("UnknownOpcode").field("byte", byte).str();
    case Kind::TruncatedOperand:
      return StructText("TruncatedOperand")
          .field("opcode", byte)
          .field("needed", needed)
          .field("available", available)
          .str();
  }
  return {};
}

std::expected<Decoded, InstructionDecodeError> decode_instruction(std::span<const uint8_t> bytes) {
  using K = InstructionDecodeError::Kind;
  if (bytes.empty()) return std::unexpected(InstructionDecodeError{K::EmptyInput});
  const uint8_t b0 = bytes[0];
  auto op = opcode_from_byte(b0);
  if (!op) return std::unexpected(InstructionDecodeError{K::UnknownOpcode, b0});
  const OpInfo& oi = info(*op);
  const size_t rest = bytes.size() - 1;
  Instruction ins;
  ins.op = *op;
  switch (oi.layout) {
    case OperandLayout::None: break;
    case OperandLayout::Reg1:
    case OperandLayout::Reg2:
    case OperandLayout::Reg3:
      // One-byte fields: the first missing one is reported with available 0.
      for (size_t i = 0; i < oi.operand_count; ++i) {
        // Each register field is one byte, so needed is 1. The loop stops at the first missing
        // field, so available is 0.
        if (rest <= i) return std::unexpected(InstructionDecodeError{K::TruncatedOperand, b0, 1, 0});
        ins.regs[i] = bytes[1 + i];
      }
      break;
    case OperandLayout::Label1:
      if (rest < 1) return std::unexpected(InstructionDecodeError{K::TruncatedOperand, b0, 1, rest});
      ins.label = bytes[1];
      break;
    case OperandLayout::Label2:
      if (rest < 2) return std::unexpected(InstructionDecodeError{K::TruncatedOperand, b0, 2, rest});
      // Big-endian: bytes 0x01 0x02 give label 258.
      ins.label = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
      break;
    default: {
      const size_t n = oi.operand_bytes;
      if (rest < n) return std::unexpected(InstructionDecodeError{K::TruncatedOperand, b0, n, rest});
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = v << 8 | bytes[1 + i];
      // Sign-extends from n bytes by shifting the top operand byte up to bit 63 and shifting back
      // arithmetically. For Imm1, 0xFF with shift 56 gives -1, while 0x7F gives 127.
      if (n < 8) {
        const unsigned shift = static_cast<unsigned>(64 - 8 * n);
        ins.imm = static_cast<int64_t>(v << shift) >> shift;
      } else {
        ins.imm = static_cast<int64_t>(v);
      }
      break;
    }
  }
  // The length comes from the layout table, so it is always the opcode byte plus every operand
  // byte of that opcode.
  return Decoded{ins, static_cast<size_t>(1 + oi.operand_bytes)};
}

void encode_instruction(const Instruction& ins, std::vector<uint8_t>& out) {
  const OpInfo& oi = info(ins.op);
  out.push_back(oi.byte);
  switch (oi.layout) {
    case OperandLayout::None: break;
    case OperandLayout::Reg1:
    case OperandLayout::Reg2:
    case OperandLayout::Reg3:
      for (size_t i = 0; i < oi.operand_count; ++i) out.push_back(ins.regs[i]);
      break;
    case OperandLayout::Label1: out.push_back(static_cast<uint8_t>(ins.label)); break;
    case OperandLayout::Label2:
      out.push_back(static_cast<uint8_t>(ins.label >> 8));
      out.push_back(static_cast<uint8_t>(ins.label));
      break;
    default: {
      const auto v = static_cast<uint64_t>(ins.imm);
      // Writes the low operand_bytes bytes of the two's-complement value, most significant first.
      // Any higher bytes are dropped, which push_width avoids for push_int.
      for (int i = oi.operand_bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
      break;
    }
  }
}

LabelMap label_map_from_targets(std::span<const size_t> targets) {
  LabelMap m;
  // Index i in targets becomes the name ".i", the same text the listing prints for jump operands.
  for (size_t i = 0; i < targets.size(); ++i) m.emplace(targets[i], "." + to_decimal(static_cast<uint64_t>(i)));
  return m;
}

WalkItem InstructionWalker::next() {
  WalkItem item;
  if (pos_ >= code_.size()) return item;
  item.pc = pos_;
  auto d = decode_instruction(code_.subspan(pos_));
  // Here pos_ is inside the buffer and the slice is never empty, so a failure means an unknown
  // opcode or missing operands.
  if (!d) {
    item.kind = WalkItem::Kind::Undecodable;
    item.byte = code_[pos_];
    // A byte that is a known opcode can only have failed for lack of operand bytes, so truncated
    // tells that case apart from an unknown opcode.
    item.truncated = is_opcode_byte(item.byte);
    // Advancing one byte lets the walk try the next byte as an opcode.
    pos_ += 1;
    return item;
  }
  item.kind = WalkItem::Kind::Decoded;
  item.instruction = d->instruction;
  if (labels_) {
    if (auto it = labels_->find(pos_); it != labels_->end()) item.label = it->second;
  }
  pos_ += d->length;
  return item;
}

size_t count_instructions(std::span<const uint8_t> code) {
  InstructionWalker w(code);
  size_t n = 0;
  while (w.next().kind != WalkItem::Kind::End) ++n;
  return n;
}

}  // namespace zeva
