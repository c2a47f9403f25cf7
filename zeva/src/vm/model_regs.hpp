#pragma once
// Register access and small checks shared by the model and penalty handlers.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vm/handlers.hpp"
#include "vm/metering.hpp"

namespace zeva::model_ops {

inline std::unexpected<VmError> fail(VmError e) { return std::unexpected(std::move(e)); }

inline bool in_range(int64_t i, uint64_t len) { return i >= 0 && static_cast<uint64_t>(i) < len; }

// Pops `n` values into `out`, top first; the values popped before an
// underflow stay popped.
template <size_t N>
std::expected<void, VmError> pop_n(Vm& vm, size_t pos, int64_t (&out)[N]) {
  for (size_t k = 0; k < N; ++k) {
    auto v = vm.pop(pos);
    if (!v) return std::unexpected(v.error());
    out[k] = *v;
  }
  return {};
}

// A model register; an unset one reports got "unset".
inline std::expected<TnmxModel*, VmError> model_reg(Vm& vm, uint8_t reg) {
  if (TnmxModel* m = vm.registers[reg].as_model()) return m;
  return std::unexpected(wrong_kind(vm, reg, kind_name(RegKind::Model)));
}

inline std::expected<TnmxSample*, VmError> sample_reg(Vm& vm, uint8_t reg) {
  if (TnmxSample* s = vm.registers[reg].as_sample()) return s;
  return std::unexpected(wrong_kind(vm, reg, kind_name(RegKind::Sample)));
}

// Exactly one of the two is set.
struct ModelOrSample {
  TnmxModel* model;
  TnmxSample* sample;
  uint64_t len() const { return model ? model->size() : sample->length(); }
  uint64_t rows() const { return model ? model->rows() : sample->rows(); }
  uint64_t cols() const { return model ? model->cols() : sample->cols(); }
  int64_t cell_value(uint64_t n) const { return model ? model->cell_value(n) : sample->cell_value(n); }
};

inline std::expected<ModelOrSample, VmError> model_or_sample_reg(Vm& vm, uint8_t reg) {
  RegVal& r = vm.registers[reg];
  if (TnmxModel* m = r.as_model()) return ModelOrSample{m, nullptr};
  if (TnmxSample* s = r.as_sample()) return ModelOrSample{nullptr, s};
  return std::unexpected(wrong_kind(vm, reg, KIND_MODEL_OR_SAMPLE));
}

// The penalty opcodes' form: an unset register is a wrong kind.
inline std::expected<const VecInt*, VmError> vec_int_reg(Vm& vm, uint8_t reg) {
  if (const VecInt* v = vm.registers[reg].as_vec_int()) return v;
  return std::unexpected(wrong_kind(vm, reg, kind_name(RegKind::VecInt)));
}

// SLACK's form: an unset register is UnsetRegister.
inline std::expected<VecInt*, VmError> require_vec_int(Vm& vm, uint8_t reg, size_t pos) {
  RegVal& r = vm.registers[reg];
  if (VecInt* v = r.as_vec_int()) return v;
  if (r.is_unset()) return std::unexpected(VmError::unset_register(pos, reg));
  return std::unexpected(wrong_kind(vm, reg, kind_name(RegKind::VecInt)));
}

// 8 * n bytes for n new variables; a byte count beyond 64 bits fails at once,
// whatever the limit.
inline std::expected<void, VmError> charge_variables(Vm& vm, uint64_t n, size_t pos) {
  uint64_t bytes;
  if (__builtin_mul_overflow(n, VARIABLE_BYTES, &bytes)) {
    return std::unexpected(VmError::memory_limit_exceeded(pos, UINT64_MAX, vm.memory_used, vm.memory_limit));
  }
  return charge_memory(vm, bytes, pos);
}

// Number of significant bits of x > 0; 0 otherwise.
inline uint64_t bit_length(int64_t x) {
  return x > 0 ? 64 - static_cast<uint64_t>(__builtin_clzll(static_cast<uint64_t>(x))) : 0;
}

inline int64_t cap_i64(uint64_t v) {
  return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

// Models and samples made by programs stay below 2^32 variables.
inline constexpr uint64_t MAX_VARIABLES = uint64_t{1} << 32;

}  // namespace zeva::model_ops
