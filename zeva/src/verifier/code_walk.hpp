#pragma once

#include <cstdint>
#include <span>

#include "bytecode/instruction.hpp"

namespace zeva {

// The verifier's own pass over instruction bytes: it decodes only what the
// analyses look at (the opcode, register operands and jump labels; immediates
// stay zero) and stops at the first byte that does not decode, as the
// instruction walker does. Calls f(pc, instruction) for each instruction of
// code[start, end); f returns false to stop.
template <class F>
void walk_code(std::span<const uint8_t> code, uint64_t start, uint64_t end, F&& f) {
  if (end > code.size()) end = code.size();
  uint64_t pc = start;
  while (pc < end) {
    const uint8_t index = OP_BY_BYTE[code[pc]];
    if (index == OPCODE_COUNT) return;
    const OpInfo& oi = OP_INFO[index];
    const uint64_t next = pc + 1 + oi.operand_bytes;
    if (next > end) return;
    Instruction ins;
    ins.op = oi.op;
    switch (oi.layout) {
      case OperandLayout::Reg3: ins.regs[2] = code[pc + 3]; [[fallthrough]];
      case OperandLayout::Reg2: ins.regs[1] = code[pc + 2]; [[fallthrough]];
      case OperandLayout::Reg1: ins.regs[0] = code[pc + 1]; break;
      case OperandLayout::Label1: ins.label = code[pc + 1]; break;
      case OperandLayout::Label2: ins.label = static_cast<uint16_t>(code[pc + 1] << 8 | code[pc + 2]); break;
      default: break;
    }
    if (!f(pc, ins)) return;
    pc = next;
  }
}

}  // namespace zeva
