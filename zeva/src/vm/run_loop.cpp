#include <new>
#include <stdexcept>

#include "vm/handlers.hpp"
#include "vm/metering.hpp"

namespace zeva {

namespace {

constexpr Handler HANDLERS[] = {
#define ZEVA_OP(name, ...) &op_##name,
#include "bytecode/opcodes.def"
#undef ZEVA_OP
};
static_assert(std::size(HANDLERS) == OPCODE_COUNT);

// One fetch at `pc`. Same outcome as the instruction walker's next item, without
// building a WalkItem per instruction.
struct Fetched {
  Instruction ins;
  uint8_t length;  // 0 when the bytes at pc do not decode
};

inline Fetched fetch(const uint8_t* code, size_t size, size_t pc) {
  Fetched f{};
  const uint8_t idx = OP_BY_BYTE[code[pc]];
  if (idx == OPCODE_COUNT) [[unlikely]]
    return f;
  const OpInfo& oi = OP_INFO[idx];
  const size_t n = oi.operand_bytes;
  if (size - pc - 1 < n) [[unlikely]]
    return f;
  f.ins.op = oi.op;
  const uint8_t* p = code + pc + 1;
  switch (oi.layout) {
    case OperandLayout::None: break;
    case OperandLayout::Reg3: f.ins.regs[2] = p[2]; [[fallthrough]];
    case OperandLayout::Reg2: f.ins.regs[1] = p[1]; [[fallthrough]];
    case OperandLayout::Reg1: f.ins.regs[0] = p[0]; break;
    case OperandLayout::Label1: f.ins.label = p[0]; break;
    case OperandLayout::Label2: f.ins.label = static_cast<uint16_t>(p[0] << 8 | p[1]); break;
    default: {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
      const unsigned shift = static_cast<unsigned>(64 - 8 * n);
      f.ins.imm = shift == 0 ? static_cast<int64_t>(v) : static_cast<int64_t>(v << shift) >> shift;
      break;
    }
  }
  f.length = static_cast<uint8_t>(1 + n);
  return f;
}

VmError undecodable(const uint8_t* code, size_t pc) {
  const uint8_t byte = code[pc];
  return is_opcode_byte(byte) ? VmError::truncated_instruction(pc) : VmError::bad_opcode(pc, byte);
}

class Runner {
 public:
  Runner(Vm& vm, const Program& program)
      : vm_(vm), program_(program), code_(program.code.data()), size_(program.code.size()) {}

  std::expected<void, VmError> run() {
    for (;;) {
      if (pc_ >= size_) return {};
      if (auto c = charge_base_step(vm_); !c) [[unlikely]]
        return c;
      ++vm_.instructions;
      const Fetched f = fetch(code_, size_, pc_);
      if (f.length == 0) [[unlikely]]
        return std::unexpected(undecodable(code_, pc_));
      const size_t pos = pc_;
      pc_ += f.length;
      HandlerResult r = HANDLERS[static_cast<size_t>(f.ins.op)](vm_, f.ins, pos);
      if (!r) [[unlikely]]
        return std::unexpected(std::move(r.error()));
      if (r->kind == Flow::Kind::Continue) [[likely]]
        continue;
      if (r->kind == Flow::Kind::Halt) return {};
      if (auto a = apply(*r, pos); !a) return a;
    }
  }

  size_t pc() const { return pc_; }

 private:
  std::expected<void, VmError> apply(Flow flow, size_t pos) {
    switch (flow.kind) {
      case Flow::Kind::Jump:
        if (flow.arg >= program_.targets.size())
          return std::unexpected(VmError::invalid_label(pos, static_cast<uint16_t>(flow.arg)));
        return go_to(program_.targets[flow.arg], pos);
      case Flow::Kind::JumpAbs: return go_to(flow.arg, pos);
      case Flow::Kind::EnterLoop:
        if (vm_.loop_stack.size() >= LOOP_STACK_LIMIT) {
          vm_.entering = LoopFrame{};
          return std::unexpected(VmError::loop_stack_overflow(pos));
        }
        vm_.entering.body = pc_;
        vm_.loop_stack.push_back(std::move(vm_.entering));
        vm_.entering = LoopFrame{};
        return {};
      case Flow::Kind::SkipLoop: return skip(pos);
      case Flow::Kind::Continue:
      case Flow::Kind::Halt: break;
    }
    return {};
  }

  std::expected<void, VmError> go_to(uint64_t offset, size_t pos) {
    if (offset > size_) return std::unexpected(VmError::bad_jump_target(pos, offset));
    pc_ = static_cast<size_t>(offset);
    return {};
  }

  // Passes over a zero-pass loop's body up to its matching NEXT; skipped items
  // pay a step each but are not counted as instructions.
  std::expected<void, VmError> skip(size_t open_pos) {
    size_t depth = 1;
    for (;;) {
      if (pc_ >= size_) return std::unexpected(VmError::unmatched_loop(open_pos));
      if (auto c = charge_base_step(vm_); !c) return c;
      const Fetched f = fetch(code_, size_, pc_);
      if (f.length == 0) return std::unexpected(undecodable(code_, pc_));
      pc_ += f.length;
      if (f.ins.op == Opcode::RANGE || f.ins.op == Opcode::ITER) {
        ++depth;
      } else if (f.ins.op == Opcode::NEXT && --depth == 0) {
        return {};
      }
    }
  }

  Vm& vm_;
  const Program& program_;
  const uint8_t* code_;
  size_t size_;
  size_t pc_ = 0;
};

}  // namespace

std::expected<void, VmError> Vm::run(const Program& program) {
  steps = 0;
  instructions = 0;
  memory_used = 0;
  Runner runner(*this, program);
  // Budgets bound every allocation, but a raised budget can still ask the host
  // for more than it has; that must end the run, not the process.
  try {
    return runner.run();
  } catch (const std::bad_alloc&) {
    return std::unexpected(VmError::host_out_of_memory(runner.pc()));
  } catch (const std::length_error&) {
    return std::unexpected(VmError::host_out_of_memory(runner.pc()));
  }
}

// ---- control-flow opcodes ----------------------------------------------------------

HandlerResult op_TARGET(Vm&, const Instruction&, size_t) { return Flow::next(); }
HandlerResult op_NOP(Vm& vm, const Instruction& ins, size_t pos) { return op_TARGET(vm, ins, pos); }
HandlerResult op_HALT(Vm&, const Instruction&, size_t) { return Flow::halt(); }
HandlerResult op_JUMP1(Vm&, const Instruction& ins, size_t) { return Flow::jump(ins.label); }
HandlerResult op_JUMP2(Vm&, const Instruction& ins, size_t) { return Flow::jump(ins.label); }

HandlerResult op_JUMPI1(Vm& vm, const Instruction& ins, size_t pos) {
  auto v = vm.pop(pos);
  if (!v) return std::unexpected(v.error());
  return *v != 0 ? Flow::jump(ins.label) : Flow::next();
}
HandlerResult op_JUMPI2(Vm& vm, const Instruction& ins, size_t pos) { return op_JUMPI1(vm, ins, pos); }

}  // namespace zeva
