/*
 * Implements the model and sample value types: naming and membership for domains, grid shape
 * checks, coefficient access with symmetric pair keys, energy with checked arithmetic, and copy
 * costs. Every quadratic accessor turns its pair into (min, max), so get, set and add agree
 * whichever order a caller passes. energy walks the linear terms and then the quadratic ones chunk
 * by chunk. It stops at the first index outside the sample or the first overflow.
 */
#include "vm/model.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace zeva {

std::string_view Domain::name() const {
  switch (kind_) {
    case Kind::Binary: return "binary";
    case Kind::Spin: return "spin";
    case Kind::Integer: break;
  }
  return "integer";
}

std::string Domain::display() const {
  switch (kind_) {
    case Kind::Binary: return "binary {0, 1}";
    case Kind::Spin: return "spin {-1, +1}";
    case Kind::Integer: break;
  }
  return "integer {0, ..., " + to_decimal(k_ - 1) + "}";
}

std::string Domain::variant_text() const {
  switch (kind_) {
    case Kind::Binary: return "Binary";
    case Kind::Spin: return "Spin";
    case Kind::Integer: break;
  }
  return "Integer(" + to_decimal(k_) + ")";
}

bool Domain::contains(int64_t v) const {
  switch (kind_) {
    // The cast turns negatives into huge values, so one comparison accepts exactly 0 and 1; for
    // example -1 becomes 2^64 - 1.
    case Kind::Binary: return static_cast<uint64_t>(v) <= 1;
    case Kind::Spin: return v == -1 || v == 1;
    case Kind::Integer: break;
  }
  return v >= 0 && v < k_;
}

std::expected<GridDims, GridError> grid_dims(uint64_t rows, uint64_t cols, uint64_t size) {
  uint64_t cells;
  // rows * cols may be smaller than size; for example 2 x 3 fits a 7-variable model, but 3 x 3
  // does not.
  if (rows == 0 || cols == 0 || __builtin_mul_overflow(rows, cols, &cells) || cells > size) {
    auto cap = [](uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); };
    return std::unexpected(GridError{cap(rows), cap(cols)});
  }
  return GridDims{rows, cols};
}

std::expected<void, ModelError> TnmxModel::add_linear(uint64_t i, int64_t d) {
  if (!linear_.add(i, 0, d)) return std::unexpected(ModelError::overflow());
  return {};
}

int64_t TnmxModel::get_quad(uint64_t i, uint64_t j) const { return quadratic_.get(std::min(i, j), std::max(i, j)); }

void TnmxModel::set_quad(uint64_t i, uint64_t j, int64_t v) { quadratic_.set(std::min(i, j), std::max(i, j), v); }

std::expected<void, ModelError> TnmxModel::add_quad(uint64_t i, uint64_t j, int64_t d) {
  if (!quadratic_.add(std::min(i, j), std::max(i, j), d)) return std::unexpected(ModelError::overflow());
  return {};
}

std::expected<int64_t, ModelError> TnmxModel::energy(std::span<const int64_t> values) const {
  const uint64_t n = values.size();
  if (n != size_) return std::unexpected(ModelError::size_mismatch(size_, n));
  // A term beyond the sample names the length it would need.
  auto beyond = [n](uint64_t index) { return std::unexpected(ModelError::size_mismatch(n, saturating_add(index, 1))); };
  int64_t total = 0;
  for (const auto& chunk : linear_.chunks()) {
    for (const Term& t : chunk->terms) {
      if (t.i >= n) return beyond(t.i);
      int64_t prod;
      if (__builtin_mul_overflow(t.coef, values[t.i], &prod) || __builtin_add_overflow(total, prod, &total)) {
        return std::unexpected(ModelError::overflow());
      }
    }
  }
  for (const auto& chunk : quadratic_.chunks()) {
    for (const Term& t : chunk->terms) {
      // Pairs are stored with i <= j, so one test covers both in the usual case.
      if (t.j >= n) [[unlikely]]
        return beyond(t.i >= n ? t.i : t.j);
      int64_t prod;
      // Each multiplication and the sum are checked for overflow; for example coef 3 with values 2
      // and -1 adds -6 to the total.
      if (__builtin_mul_overflow(t.coef, values[t.i], &prod) || __builtin_mul_overflow(prod, values[t.j], &prod) ||
          __builtin_add_overflow(total, prod, &total)) {
        return std::unexpected(ModelError::overflow());
      }
    }
  }
  return total;
}

Cost TnmxModel::copy_cost() const {
  const uint64_t l = linear_.size();
  const uint64_t q = quadratic_.size();
  // Each quantity saturates, so an enormous model cannot wrap around to a small charge.
  uint64_t bytes = saturating_mul(VARIABLE_BYTES, size_);
  bytes = saturating_add(bytes, saturating_mul(LINEAR_TERM_BYTES, l));
  bytes = saturating_add(bytes, saturating_mul(QUAD_TERM_BYTES, q));
  // Example: 10 variables, 3 linear and 2 quadratic terms give 80 + 96 + 96 = 272 bytes and 13 * 5
  // = 65 steps.
  return Cost{bytes, saturating_mul(TERM_STEPS, saturating_add(l, q))};
}

Cost TnmxSample::copy_cost() const {
  const uint64_t n = values_.size();
  return Cost{saturating_mul(SAMPLE_VALUE_BYTES, n), saturating_mul(SAMPLE_VALUE_STEPS, n)};
}

}  // namespace zeva
