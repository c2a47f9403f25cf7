#include <new>
#include <optional>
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

// The operands after the opcode byte at `p`; the layout is known per opcode at
// compile time, so each dispatch case decodes without a further branch.
template <OperandLayout L, size_t N>
[[gnu::always_inline]] inline void decode_operands(const uint8_t* p, Instruction& ins) {
  if constexpr (L == OperandLayout::Reg1 || L == OperandLayout::Reg2 || L == OperandLayout::Reg3) {
    for (size_t i = 0; i < N; ++i) ins.regs[i] = p[i];
  } else if constexpr (L == OperandLayout::Label1) {
    ins.label = p[0];
  } else if constexpr (L == OperandLayout::Label2) {
    ins.label = static_cast<uint16_t>(p[0] << 8 | p[1]);
  } else if constexpr (N > 0) {
    uint64_t v = 0;
    for (size_t i = 0; i < N; ++i) v = v << 8 | p[i];
    constexpr unsigned shift = static_cast<unsigned>(64 - 8 * N);
    ins.imm = shift == 0 ? static_cast<int64_t>(v) : static_cast<int64_t>(v << shift) >> shift;
  }
}

VmError undecodable(const uint8_t* code, size_t pc) {
  const uint8_t byte = code[pc];
  return is_opcode_byte(byte) ? VmError::truncated_instruction(pc) : VmError::bad_opcode(pc, byte);
}

enum class Step : uint8_t { Next, Stop };

// The hot state of one run lives in locals of `run`; this bundles the rest.
// `steps` mirrors `vm.steps` and is written back before anything reads it.
class Runner {
 public:
  Runner(Vm& vm, const Program& program)
      : vm_(vm), program_(program), code_(program.code.data()), size_(program.code.size()) {}

  std::expected<void, VmError> run() {
    size_t pc = 0;
    uint64_t steps = 0;
    uint64_t count = 0;
    const uint64_t limit = vm_.step_limit;
    // Budgets bound every allocation, but a raised budget can still ask the host
    // for more than it has; that must end the run, not the process. Only
    // out-of-line handlers allocate, and they leave `vm.steps` current.
    try {
      for (;;) {
        if (pc >= size_) break;
        if (steps < limit) [[likely]] {
          ++steps;
        } else {
          vm_.steps = steps;
          if (auto c = charge_base_step(vm_); !c) {
            vm_.instructions = count;
            return c;
          }
          steps = vm_.steps;
        }
        ++count;
        Step s;
        switch (code_[pc]) {
#define ZEVA_OP(name, byte, ...) \
  case byte: s = execute<Opcode::name>(pc, steps); break;
#include "bytecode/opcodes.def"
#undef ZEVA_OP
          default: s = fail(VmError::bad_opcode(pc, code_[pc])); break;
        }
        if (s == Step::Stop) [[unlikely]] {
          vm_.steps = steps;
          vm_.instructions = count;
          return std::move(result_);
        }
      }
    } catch (const std::bad_alloc&) {
      vm_.instructions = count;
      return std::unexpected(VmError::host_out_of_memory(pc));
    } catch (const std::length_error&) {
      vm_.instructions = count;
      return std::unexpected(VmError::host_out_of_memory(pc));
    }
    vm_.steps = steps;
    vm_.instructions = count;
    return {};
  }

 private:
  template <Opcode OP>
  [[gnu::always_inline]] Step execute(size_t& pc, uint64_t& steps) {
    constexpr OpInfo oi = OP_INFO[order(OP)];
    if (size_ - pc - 1 < oi.operand_bytes) [[unlikely]]
      return fail(VmError::truncated_instruction(pc));
    Instruction ins;
    ins.op = OP;
    decode_operands<oi.layout, oi.operand_bytes>(code_ + pc + 1, ins);
    const size_t pos = pc;
    pc += 1 + oi.operand_bytes;
    constexpr Handler handler = HANDLERS[order(OP)];
    if constexpr (!INLINE_HANDLER<OP>) vm_.steps = steps;
    HandlerResult r = handler(vm_, ins, pos);
    if constexpr (!INLINE_HANDLER<OP>) steps = vm_.steps;
    if (!r) [[unlikely]]
      return fail(std::move(r.error()));
    switch (r->kind) {
      case Flow::Kind::Continue: return Step::Next;
      case Flow::Kind::Halt: result_ = {}; return Step::Stop;
      case Flow::Kind::Jump:
        if (r->arg >= program_.targets.size()) [[unlikely]]
          return fail(VmError::invalid_label(pos, static_cast<uint16_t>(r->arg)));
        return go_to(program_.targets[r->arg], pos, pc);
      case Flow::Kind::JumpAbs: return go_to(r->arg, pos, pc);
      case Flow::Kind::EnterLoop: return enter_loop(pos, pc);
      case Flow::Kind::SkipLoop: {
        vm_.steps = steps;
        const std::optional<size_t> after = skip(pos, pc);
        steps = vm_.steps;
        if (!after) return Step::Stop;
        pc = *after;
        return Step::Next;
      }
    }
    return Step::Next;
  }

  Step fail(VmError e) {
    result_ = std::unexpected(std::move(e));
    return Step::Stop;
  }

  Step go_to(uint64_t offset, size_t pos, size_t& pc) {
    if (offset > size_) [[unlikely]]
      return fail(VmError::bad_jump_target(pos, offset));
    pc = static_cast<size_t>(offset);
    return Step::Next;
  }

  Step enter_loop(size_t pos, size_t pc) {
    if (vm_.loop_stack.size() >= LOOP_STACK_LIMIT) {
      vm_.entering = LoopFrame{};
      return fail(VmError::loop_stack_overflow(pos));
    }
    vm_.entering.body = pc;
    vm_.loop_stack.push_back(std::move(vm_.entering));
    vm_.entering = LoopFrame{};
    return Step::Next;
  }

  // Passes over a zero-pass loop's body up to its matching NEXT; skipped items
  // pay a step each (on `vm.steps`) but are not counted as instructions.
  // Returns the offset after that NEXT, or nothing once the run has failed.
  std::optional<size_t> skip(size_t open_pos, size_t pc) {
    size_t depth = 1;
    for (;;) {
      if (pc >= size_) return stop(VmError::unmatched_loop(open_pos));
      if (auto c = charge_base_step(vm_); !c) return stop(std::move(c.error()));
      const uint8_t idx = OP_BY_BYTE[code_[pc]];
      if (idx == OPCODE_COUNT || size_ - pc - 1 < OP_INFO[idx].operand_bytes) return stop(undecodable(code_, pc));
      const Opcode op = OP_INFO[idx].op;
      pc += 1 + OP_INFO[idx].operand_bytes;
      if (op == Opcode::RANGE || op == Opcode::ITER) {
        ++depth;
      } else if (op == Opcode::NEXT && --depth == 0) {
        return pc;
      }
    }
  }

  std::nullopt_t stop(VmError e) {
    fail(std::move(e));
    return std::nullopt;
  }

  Vm& vm_;
  const Program& program_;
  const uint8_t* code_;
  size_t size_;
  std::expected<void, VmError> result_;
};

}  // namespace

std::expected<void, VmError> Vm::run(const Program& program) {
  steps = 0;
  instructions = 0;
  memory_used = 0;
  return Runner(*this, program).run();
}

}  // namespace zeva
