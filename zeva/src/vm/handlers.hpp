#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "bytecode/instruction.hpp"
#include "vm/vm.hpp"
#include "vm/vm_error.hpp"

namespace zeva {

// One handler per opcode, in table order; the run loop calls each from a
// switch generated from the opcode table. `pos` is the byte offset of the
// executing instruction.
using Handler = HandlerResult (*)(Vm&, const Instruction&, size_t pos);

#define ZEVA_OP(name, ...) HandlerResult op_##name(Vm& vm, const Instruction& ins, size_t pos);
#include "bytecode/opcodes.def"
#undef ZEVA_OP

// Handlers cheap enough to inline into the run loop are defined in headers with
// ZEVA_INLINE_HANDLER. They never charge a budget, so the loop keeps its step
// counter in a register across them.
template <Opcode>
inline constexpr bool INLINE_HANDLER = false;

#define ZEVA_INLINE_HANDLER(name)                                          \
  template <>                                                              \
  inline constexpr bool INLINE_HANDLER<Opcode::name> = true;               \
  [[gnu::always_inline]] inline HandlerResult op_##name(                   \
      [[maybe_unused]] Vm& vm, [[maybe_unused]] const Instruction& ins,    \
      [[maybe_unused]] size_t pos)

// ---- register access shared by the handlers ---------------------------------------
// Both failure forms of a register kind check: an unset register is either
// UnsetRegister or RegisterType(got "unset"), depending on the opcode.

// The register must hold a value of any kind (UnsetRegister otherwise).
inline std::expected<RegVal*, VmError> require_set(Vm& vm, uint8_t reg, size_t pos) {
  RegVal& r = vm.registers[reg];
  if (r.is_unset()) return std::unexpected(VmError::unset_register(pos, reg));
  return &r;
}

inline VmError wrong_kind(const Vm& vm, uint8_t reg, std::string_view expected) {
  return VmError::register_type(reg, expected, vm.registers[reg].kind_name());
}

}  // namespace zeva

// Definitions of the inline handlers.
#include "vm/ops_control.hpp"
#include "vm/ops_scalar.hpp"
