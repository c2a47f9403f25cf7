#include <algorithm>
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

// What the loop keeps in registers. `steps` mirrors `vm.steps`: it is written
// back before anything out of line reads it, and read again afterwards.
struct Hot {
  const uint8_t* code;
  size_t size;
  size_t pc;
  uint64_t steps;
};

class Runner {
 public:
  Runner(Vm& vm, const Program& program) : vm_(vm), program_(program) {}

  std::expected<void, VmError> run() {
    Hot h{program_.code.data(), program_.code.size(), 0, 0};
    uint64_t count = 0;
    const uint64_t limit = vm_.step_limit;
    // Budgets bound every allocation, but a raised budget can still ask the host
    // for more than it has; that must end the run, not the process.
    try {
      while (h.pc < h.size) {
        if (h.steps < limit) [[likely]] {
          ++h.steps;
        } else {
          vm_.steps = h.steps;
          if (auto c = charge_base_step(vm_); !c) {
            vm_.instructions = count;
            return c;
          }
          h.steps = vm_.steps;
        }
        ++count;
        Step s;
        switch (h.code[h.pc]) {
#define ZEVA_OP(name, byte, ...) \
  case byte: s = execute<Opcode::name>(h); break;
#include "bytecode/opcodes.def"
#undef ZEVA_OP
          default: s = fail(VmError::bad_opcode(h.pc, h.code[h.pc])); break;
        }
        if (s == Step::Stop) [[unlikely]] {
          vm_.steps = h.steps;
          vm_.instructions = count;
          return std::move(result_);
        }
      }
    } catch (const std::bad_alloc&) {
      return out_of_memory(h.pc, h.steps, count);
    } catch (const std::length_error&) {
      return out_of_memory(h.pc, h.steps, count);
    }
    vm_.steps = h.steps;
    vm_.instructions = count;
    return {};
  }

 private:
  // Charges only ever grow `steps`, so whichever copy is larger is current,
  // wherever the allocation failed.
  std::unexpected<VmError> out_of_memory(size_t pc, uint64_t steps, uint64_t count) {
    vm_.steps = std::max(vm_.steps, steps);
    vm_.instructions = count;
    return std::unexpected(VmError::host_out_of_memory(pc));
  }

  template <Opcode OP>
  [[gnu::always_inline]] Step execute(Hot& h) {
    constexpr OpInfo oi = OP_INFO[order(OP)];
    if (h.size - h.pc - 1 < oi.operand_bytes) [[unlikely]]
      return fail(VmError::truncated_instruction(h.pc));
    Instruction ins;
    ins.op = OP;
    decode_operands<oi.layout, oi.operand_bytes>(h.code + h.pc + 1, ins);
    const size_t pos = h.pc;
    h.pc += 1 + oi.operand_bytes;
    constexpr Handler handler = HANDLERS[order(OP)];
    if constexpr (!INLINE_HANDLER<OP>) vm_.steps = h.steps;
    HandlerResult r = handler(vm_, ins, pos);
    if constexpr (!INLINE_HANDLER<OP>) h.steps = vm_.steps;
    if (!r) [[unlikely]]
      return fail(std::move(r.error()));
    switch (r->kind) {
      case Flow::Kind::Continue: return Step::Next;
      case Flow::Kind::Halt: result_ = {}; return Step::Stop;
      case Flow::Kind::Jump:
        if (r->arg >= program_.targets.size()) [[unlikely]]
          return fail(VmError::invalid_label(pos, static_cast<uint16_t>(r->arg)));
        return go_to(h, program_.targets[r->arg], pos);
      case Flow::Kind::JumpAbs: return go_to(h, r->arg, pos);
      case Flow::Kind::EnterLoop: return enter_loop(pos, h.pc);
      case Flow::Kind::SkipLoop: {
        vm_.steps = h.steps;
        const std::optional<size_t> after = skip(pos, h.pc);
        h.steps = vm_.steps;
        if (!after) return Step::Stop;
        h.pc = *after;
        return Step::Next;
      }
    }
    return Step::Next;
  }

  [[gnu::always_inline]] Step go_to(Hot& h, uint64_t offset, size_t pos) {
    if (offset > h.size) [[unlikely]]
      return fail(VmError::bad_jump_target(pos, offset));
    h.pc = static_cast<size_t>(offset);
    return Step::Next;
  }

  [[gnu::noinline]] Step fail(VmError e) {
    result_ = std::unexpected(std::move(e));
    return Step::Stop;
  }

  std::nullopt_t stop(VmError e) {
    fail(std::move(e));
    return std::nullopt;
  }

  Step enter_loop(size_t pos, size_t body) {
    if (vm_.loop_stack.size() >= LOOP_STACK_LIMIT) {
      vm_.entering = LoopFrame{};
      return fail(VmError::loop_stack_overflow(pos));
    }
    vm_.entering.body = body;
    vm_.loop_stack.push_back(std::move(vm_.entering));
    vm_.entering = LoopFrame{};
    return Step::Next;
  }

  // Passes over a zero-pass loop's body up to its matching NEXT; skipped items
  // pay a step each (on `vm.steps`) but are not counted as instructions.
  // Returns the offset after that NEXT, or nothing once the run has failed.
  std::optional<size_t> skip(size_t open_pos, size_t pc) {
    const uint8_t* code = program_.code.data();
    const size_t size = program_.code.size();
    size_t depth = 1;
    for (;;) {
      if (pc >= size) return stop(VmError::unmatched_loop(open_pos));
      if (auto c = charge_base_step(vm_); !c) return stop(std::move(c.error()));
      const uint8_t idx = OP_BY_BYTE[code[pc]];
      if (idx == OPCODE_COUNT || size - pc - 1 < OP_INFO[idx].operand_bytes) return stop(undecodable(code, pc));
      const Opcode op = OP_INFO[idx].op;
      pc += 1 + OP_INFO[idx].operand_bytes;
      if (op == Opcode::RANGE || op == Opcode::ITER) {
        ++depth;
      } else if (op == Opcode::NEXT && --depth == 0) {
        return pc;
      }
    }
  }

  Vm& vm_;
  const Program& program_;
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
