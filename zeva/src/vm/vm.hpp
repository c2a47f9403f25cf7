#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "bytecode/program.hpp"
#include "vm/model.hpp"
#include "vm/vm_error.hpp"

namespace zeva {

inline constexpr size_t STACK_LIMIT = 8192;
inline constexpr size_t LOOP_STACK_LIMIT = 8192;
inline constexpr size_t REGISTER_COUNT = 256;
inline constexpr uint64_t DEFAULT_STEP_LIMIT = 10000000;
inline constexpr uint64_t DEFAULT_MEMORY_LIMIT = 1073741824;

// Variant order is the kind order: Unset, Int, VecInt, VecTnmx, Model, Sample.
enum class RegKind : uint8_t { Unset, Int, VecInt, VecTnmx, Model, Sample };

std::string_view kind_name(RegKind kind);
// Expected-kind texts that name more than one kind.
inline constexpr std::string_view KIND_VEC = "vec";
inline constexpr std::string_view KIND_MODEL_OR_SAMPLE = "model|sample";

using VecInt = std::vector<int64_t>;
using VecTnmx = std::vector<TnmxModel>;

// What a register, calldata slot or output slot holds. Copying copies the
// whole payload; no two holders ever share storage.
struct RegVal {
  std::variant<std::monostate, int64_t, VecInt, VecTnmx, TnmxModel, TnmxSample> value;

  RegVal() = default;
  static RegVal of_int(int64_t v) { return RegVal(v); }
  static RegVal of_vec_int(VecInt v) { return RegVal(std::move(v)); }
  static RegVal of_vec_tnmx(VecTnmx v) { return RegVal(std::move(v)); }
  static RegVal of_model(TnmxModel m) { return RegVal(std::move(m)); }
  static RegVal of_sample(TnmxSample s) { return RegVal(std::move(s)); }

  // The common register write; an int over an int skips the variant's reset.
  void set_int(int64_t v) {
    if (int64_t* i = as_int()) [[likely]]
      *i = v;
    else
      value.emplace<int64_t>(v);
  }

  RegKind kind() const { return static_cast<RegKind>(value.index()); }
  std::string_view kind_name() const { return zeva::kind_name(kind()); }
  bool is_unset() const { return value.index() == 0; }

  int64_t* as_int() { return std::get_if<int64_t>(&value); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&value); }
  VecInt* as_vec_int() { return std::get_if<VecInt>(&value); }
  const VecInt* as_vec_int() const { return std::get_if<VecInt>(&value); }
  VecTnmx* as_vec_tnmx() { return std::get_if<VecTnmx>(&value); }
  const VecTnmx* as_vec_tnmx() const { return std::get_if<VecTnmx>(&value); }
  TnmxModel* as_model() { return std::get_if<TnmxModel>(&value); }
  const TnmxModel* as_model() const { return std::get_if<TnmxModel>(&value); }
  TnmxSample* as_sample() { return std::get_if<TnmxSample>(&value); }
  const TnmxSample* as_sample() const { return std::get_if<TnmxSample>(&value); }

  // What copying this value charges (saturating): see the copy-cost table.
  Cost copy_cost() const;

  bool operator==(const RegVal&) const = default;

 private:
  using Storage = std::variant<std::monostate, int64_t, VecInt, VecTnmx, TnmxModel, TnmxSample>;
  explicit RegVal(Storage v) : value(std::move(v)) {}
};

struct LoopFrame {
  enum class Kind : uint8_t { Range, IntSlice, ModelSlice };
  Kind kind = Kind::Range;
  size_t body = 0;      // offset just after the opening RANGE or ITER
  int64_t current = 0;  // Range
  int64_t end = 0;      // Range, exclusive
  int64_t start = 0;    // slices: source index of items[0]
  size_t index = 0;     // slices: position within the items
  VecInt ints;          // IntSlice: private copy
  VecTnmx models;       // ModelSlice: private copy

  size_t item_count() const { return kind == Kind::IntSlice ? ints.size() : models.size(); }
  bool operator==(const LoopFrame&) const = default;
};

class Vm {
 public:
  Vm();

  // ---- host operations --------------------------------------------------------
  void set_calldata(std::vector<RegVal> values) { calldata = std::move(values); }
  void set_output_slots(size_t n) { outputs.assign(n, RegVal{}); }
  void set_step_limit(uint64_t v) { step_limit = v; }
  void set_unlimited_steps() { step_limit = UINT64_MAX; }
  void set_memory_limit(uint64_t v) { memory_limit = v; }
  std::expected<void, VmError> run(const Program& program);
  // Clears all state except the two budgets.
  void reset();

  // ---- stack discipline shared by every handler --------------------------------
  std::expected<int64_t, VmError> pop(size_t pos) {
    if (stack.empty()) return std::unexpected(VmError::stack_underflow(pos));
    const int64_t v = stack.back();
    stack.pop_back();
    return v;
  }
  std::expected<void, VmError> push(int64_t v, size_t pos) {
    if (stack.size() >= STACK_LIMIT) return std::unexpected(VmError::stack_overflow(pos));
    stack.push_back(v);
    return {};
  }

  // ---- state ---------------------------------------------------------------------
  std::vector<int64_t> stack;  // bottom first
  std::array<RegVal, REGISTER_COUNT> registers;
  std::vector<LoopFrame> loop_stack;  // innermost last
  std::vector<RegVal> calldata;
  std::vector<RegVal> outputs;
  uint64_t step_limit = DEFAULT_STEP_LIMIT;
  uint64_t steps = 0;
  uint64_t instructions = 0;
  uint64_t memory_limit = DEFAULT_MEMORY_LIMIT;
  uint64_t memory_used = 0;
  // The frame a RANGE or ITER handler opens; the run loop takes it on EnterLoop.
  LoopFrame entering;
};

}  // namespace zeva
