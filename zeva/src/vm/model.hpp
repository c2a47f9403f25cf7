#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vm/term_map.hpp"

namespace zeva {

// ---- accounting ----------------------------------------------------------------

inline constexpr uint64_t VARIABLE_BYTES = 8;      // one variable of a new model
inline constexpr uint64_t SAMPLE_VALUE_BYTES = 8;  // one value of a sample
inline constexpr uint64_t SAMPLE_VALUE_STEPS = 1;
inline constexpr uint64_t LINEAR_TERM_BYTES = 32;
inline constexpr uint64_t QUAD_TERM_BYTES = 48;
inline constexpr uint64_t TERM_STEPS = 13;  // per linear or quadratic term
inline constexpr uint64_t VEC_INT_ELEMENT_BYTES = 16;

// Budget arithmetic saturates at 2^64 - 1.
inline constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
// n (n - 1) / 2 with a saturating product, so an overflow gives 2^63 - 1.
inline constexpr uint64_t pairs(uint64_t n) { return n == 0 ? 0 : saturating_mul(n, n - 1) / 2; }

struct Cost {
  uint64_t bytes = 0;
  uint64_t steps = 0;
};

// ---- domain ----------------------------------------------------------------------

class Domain {
 public:
  enum class Kind : uint8_t { Binary, Spin, Integer };

  constexpr Domain() = default;
  static constexpr Domain binary() { return Domain(Kind::Binary, 0); }
  static constexpr Domain spin() { return Domain(Kind::Spin, 0); }
  // k >= 2; callers check it (InvalidIntegerK / the host's ValueError).
  static constexpr Domain integer(int64_t k) { return Domain(Kind::Integer, k); }

  constexpr Kind kind() const { return kind_; }
  constexpr int64_t k() const { return k_; }  // 0 unless Integer

  std::string_view name() const;     // "binary", "spin", "integer"
  std::string display() const;       // "binary {0, 1}", "integer {0, ..., 4}"
  std::string variant_text() const;  // "Binary", "Spin", "Integer(5)"
  bool contains(int64_t v) const;
  // The value new samples are filled with.
  constexpr int64_t fill_value() const { return kind_ == Kind::Spin ? -1 : 0; }

  friend constexpr bool operator==(const Domain&, const Domain&) = default;

 private:
  constexpr Domain(Kind kind, int64_t k) : kind_(kind), k_(k) {}
  Kind kind_ = Kind::Binary;
  int64_t k_ = 0;
};

// ---- errors of model operations ----------------------------------------------------

// Raised without a position; the calling opcode attaches its own.
struct ModelError {
  enum class Kind : uint8_t { ArithmeticOverflow, SizeMismatch };
  Kind kind = Kind::ArithmeticOverflow;
  uint64_t model_size = 0;  // SizeMismatch only
  uint64_t sample_len = 0;  // SizeMismatch only

  static ModelError overflow() { return {}; }
  static ModelError size_mismatch(uint64_t model_size, uint64_t sample_len) {
    return {Kind::SizeMismatch, model_size, sample_len};
  }
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

// ---- grid ---------------------------------------------------------------------------

struct GridDims {
  uint64_t rows;
  uint64_t cols;
};
// The values InvalidGridDimensions reports, each capped at 2^63 - 1.
struct GridError {
  int64_t rows;
  int64_t cols;
};
// Valid when rows, cols != 0 and rows * cols fits 64 bits and is <= size.
std::expected<GridDims, GridError> grid_dims(uint64_t rows, uint64_t cols, uint64_t size);

// ---- model ----------------------------------------------------------------------------

class TnmxModel {
 public:
  TnmxModel() = default;
  TnmxModel(Domain domain, uint64_t size, uint64_t rows = 0, uint64_t cols = 0)
      : domain_(domain), size_(size), rows_(rows), cols_(cols) {}

  const Domain& domain() const { return domain_; }
  uint64_t size() const { return size_; }
  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  // Sizes only grow; the grid is left as it is.
  void grow_to(uint64_t size) {
    if (size > size_) size_ = size;
  }
  void set_grid(uint64_t rows, uint64_t cols) {
    rows_ = rows;
    cols_ = cols;
  }
  std::expected<GridDims, GridError> grid() const { return grid_dims(rows_, cols_, size_); }

  int64_t get_linear(uint64_t i) const { return linear_.get(i, 0); }
  void set_linear(uint64_t i, int64_t v) { linear_.set(i, 0, v); }
  std::expected<void, ModelError> add_linear(uint64_t i, int64_t d);

  // Pairs are stored as (min, max); both orders name one term.
  int64_t get_quad(uint64_t i, uint64_t j) const;
  void set_quad(uint64_t i, uint64_t j, int64_t v);
  std::expected<void, ModelError> add_quad(uint64_t i, uint64_t j, int64_t d);

  // Linear terms carry j = 0; both iterate in ascending key order.
  const TermMap& linear() const { return linear_; }
  const TermMap& quadratic() const { return quadratic_; }
  size_t linear_count() const { return linear_.size(); }
  size_t quad_count() const { return quadratic_.size(); }

  // Cell value of a grid cell: the linear coefficient of variable n.
  int64_t cell_value(uint64_t n) const { return get_linear(n); }

  std::expected<int64_t, ModelError> energy(std::span<const int64_t> values) const;

  // What copying this model costs against the budgets.
  Cost copy_cost() const;

  friend bool operator==(const TnmxModel&, const TnmxModel&) = default;

 private:
  Domain domain_;
  uint64_t size_ = 0;
  uint64_t rows_ = 0;
  uint64_t cols_ = 0;
  TermMap linear_;
  TermMap quadratic_;
};

// ---- sample ---------------------------------------------------------------------------

// Every value lies in the domain; writers check with Domain::contains first.
class TnmxSample {
 public:
  TnmxSample() = default;
  TnmxSample(Domain domain, std::vector<int64_t> values, uint64_t rows = 0, uint64_t cols = 0)
      : domain_(domain), values_(std::move(values)), rows_(rows), cols_(cols) {}
  // n values, all the domain's fill value.
  static TnmxSample filled(Domain domain, uint64_t n) {
    return TnmxSample(domain, std::vector<int64_t>(n, domain.fill_value()));
  }

  const Domain& domain() const { return domain_; }
  std::span<const int64_t> values() const { return values_; }
  uint64_t length() const { return values_.size(); }
  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  void set_grid(uint64_t rows, uint64_t cols) {
    rows_ = rows;
    cols_ = cols;
  }
  std::expected<GridDims, GridError> grid() const { return grid_dims(rows_, cols_, length()); }

  int64_t value(uint64_t i) const { return values_[i]; }
  void set_value(uint64_t i, int64_t v) { values_[i] = v; }
  // 0 beyond the values.
  int64_t cell_value(uint64_t n) const { return n < values_.size() ? values_[n] : 0; }

  Cost copy_cost() const;

  friend bool operator==(const TnmxSample&, const TnmxSample&) = default;

 private:
  Domain domain_;
  std::vector<int64_t> values_;
  uint64_t rows_ = 0;
  uint64_t cols_ = 0;
};

}  // namespace zeva
