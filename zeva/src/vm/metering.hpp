#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vm/vm.hpp"
#include "vm/vm_error.hpp"

namespace zeva {

// The only way handlers charge budgets. Totals saturate at 2^64 - 1, limits are
// inclusive, and a failed charge changes nothing.
std::expected<void, VmError> charge_steps(Vm& vm, uint64_t n, size_t pos);
std::expected<void, VmError> charge_memory(Vm& vm, uint64_t bytes, size_t pos);
// Memory first, then steps, as every opcode that charges both does.
std::expected<void, VmError> charge(Vm& vm, Cost cost, size_t pos);

// The run loop's one-step charge per fetched item; it carries no position.
inline std::expected<void, VmError> charge_base_step(Vm& vm) {
  uint64_t t;
  if (__builtin_add_overflow(vm.steps, uint64_t{1}, &t)) t = UINT64_MAX;
  if (t > vm.step_limit) [[unlikely]]
    return std::unexpected(VmError::step_limit_exceeded(std::nullopt, 1, vm.steps, vm.step_limit));
  vm.steps = t;
  return {};
}

}  // namespace zeva
