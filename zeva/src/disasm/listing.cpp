/*
 * Renders a Program as a text listing, one line per instruction or undecodable byte. Each line
 * shows the hex offset, an optional ".N:" target name in a fixed-width column, the mnemonic padded
 * to eight characters, and the operands. Jump operands print as ".N", so they read as the target's
 * name. An undecodable byte prints as ".byte" and moves on by one byte, as the walker does.
 */
#include "disasm/listing.hpp"

#include "bytecode/instruction.hpp"
#include "common/text.hpp"

namespace zeva {

namespace {

constexpr size_t MNEMONIC_WIDTH = 8;

void append_operands(const Instruction& ins, std::string& out) {
  const OpInfo& oi = info(ins.op);
  switch (oi.layout) {
    case OperandLayout::None: break;
    case OperandLayout::Reg1:
    case OperandLayout::Reg2:
    case OperandLayout::Reg3:
      for (size_t i = 0; i < oi.operand_count; ++i) {
        if (i > 0) out += ", ";
        // Registers print as rN, separated by commas.
        out += 'r';
        StructText::append_int(out, ins.regs[i]);
      }
      break;
    case OperandLayout::Label1:
    case OperandLayout::Label2:
      out += '.';
      StructText::append_int(out, ins.label);
      break;
    default: StructText::append_int(out, ins.imm); break;
  }
}

}  // namespace

void write_listing(const Program& program, std::string& out) {
  const auto& targets = program.targets;
  // Target offsets ascend, so one cursor finds each line's name in order.
  const size_t width = targets.empty() ? 0 : 2 + to_decimal(static_cast<uint64_t>(targets.size() - 1)).size();
  size_t next_target = 0;
  std::span<const uint8_t> code(program.code);
  size_t pc = 0;
  while (pc < code.size()) {
    out += "  0x";
    // to_hex pads to at least 4 digits; longer offsets make the line wider.
    out += to_hex(pc, 4);
    out += ":  ";
    if (width > 0) {
      while (next_target < targets.size() && targets[next_target] < pc) ++next_target;
      size_t used = 0;
      if (next_target < targets.size() && targets[next_target] == pc) {
        const size_t before = out.size();
        out += '.';
        StructText::append_int(out, next_target);
        out += ':';
        used = out.size() - before;
      }
      // Pads so the mnemonics line up: name plus spaces always fill width + 2 columns. For
      // example, ".3:" with width 4 gets 3 spaces.
      out.append(width - used + 2, ' ');
    }
    auto d = decode_instruction(code.subspan(pc));
    if (!d) {
      out += ".byte    0x";
      out += to_hex(code[pc], 2);
      out += '\n';
      pc += 1;
      continue;
    }
    const std::string_view m = mnemonic(d->instruction.op);
    out += m;
    if (m.size() < MNEMONIC_WIDTH) out.append(MNEMONIC_WIDTH - m.size(), ' ');
    append_operands(d->instruction, out);
    out += '\n';
    pc += d->length;
  }
}

}  // namespace zeva
