/*
 * Tests the model layer by building Domain and TnmxModel values directly and comparing results or
 * std::expected errors against tables of cases. It covers domain texts and membership, term
 * storage and removal, checked adds, energy evaluation, grid dimension checks and saturating copy
 * costs. Quadratic terms are stored under an unordered index pair, and a term whose value reaches
 * zero is no longer counted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vm/model.hpp"

namespace {

using zeva::Domain;
using zeva::ModelError;
using zeva::TnmxModel;

// integer(k) holds 0 through k-1, so integer(INT64_MAX) shows INT64_MAX - 1 as its top and rejects
// INT64_MAX itself.
TEST(Domain, TextsAndMembership) {
  struct Case {
    Domain d;
    const char* name;
    const char* display;
    const char* variant;
    std::vector<int64_t> in, out;
  };
  const Case cases[] = {
      {Domain::binary(), "binary", "binary {0, 1}", "Binary", {0, 1}, {-1, 2, INT64_MIN}},
      {Domain::spin(), "spin", "spin {-1, +1}", "Spin", {-1, 1}, {0, 2, -2}},
      {Domain::integer(3), "integer", "integer {0, ..., 2}", "Integer(3)", {0, 2}, {3, -1}},
      {Domain::integer(2), "integer", "integer {0, ..., 1}", "Integer(2)", {0, 1}, {2}},
      {Domain::integer(INT64_MAX),
       "integer",
       "integer {0, ..., 9223372036854775806}",
       "Integer(9223372036854775807)",
       {INT64_MAX - 1},
       {INT64_MAX}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.name(), c.name);
    EXPECT_EQ(c.d.display(), c.display);
    EXPECT_EQ(c.d.variant_text(), c.variant);
    // The display text and value are streamed into the failure message, so a failing case shows
    // which domain and value broke.
    for (int64_t v : c.in) EXPECT_TRUE(c.d.contains(v)) << c.display << " " << v;
    for (int64_t v : c.out) EXPECT_FALSE(c.d.contains(v)) << c.display << " " << v;
  }
}

// set_quad(7, 2) and get_quad(2, 7) reach the same term. 4 + 1 gives 5, and adding -5 brings it to
// 0, which drops the term from the count; linear terms behave the same.
TEST(Model, QuadKeysAreUnorderedPairs) {
  TnmxModel m(Domain::binary(), 8);
  m.set_quad(7, 2, 4);
  EXPECT_EQ(m.get_quad(2, 7), 4);
  ASSERT_TRUE(m.add_quad(2, 7, 1));
  EXPECT_EQ(m.get_quad(7, 2), 5);
  ASSERT_EQ(m.quad_count(), 1u);
  // The stored key puts the smaller index first, so (7, 2) is kept as i = 2, j = 7.
  EXPECT_EQ(m.quadratic().begin()->i, 2u);
  EXPECT_EQ(m.quadratic().begin()->j, 7u);
  ASSERT_TRUE(m.add_quad(7, 2, -5));
  EXPECT_EQ(m.quad_count(), 0u);
  ASSERT_TRUE(m.add_linear(3, 5));
  ASSERT_TRUE(m.add_linear(3, -5));
  EXPECT_EQ(m.linear_count(), 0u);
  // Setting a zero value creates no term.
  m.set_linear(3, 0);
  EXPECT_EQ(m.linear_count(), 0u);
}

// A checked add that would overflow returns the overflow error and leaves the stored value
// unchanged, as shown for INT64_MAX + 1 and INT64_MIN + -1.
TEST(Model, FailedAddKeepsTerm) {
  TnmxModel m(Domain::binary(), 2);
  m.set_linear(0, INT64_MAX);
  EXPECT_EQ(m.add_linear(0, 1), std::unexpected(ModelError::overflow()));
  EXPECT_EQ(m.get_linear(0), INT64_MAX);
  m.set_quad(0, 1, INT64_MIN);
  EXPECT_EQ(m.add_quad(1, 0, -1), std::unexpected(ModelError::overflow()));
  EXPECT_EQ(m.get_quad(0, 1), INT64_MIN);
}

// size is the model size, values the sample, and want the energy or the error expected from
// energy().
struct EnergyCase {
  const char* what;
  uint64_t size;
  std::vector<std::pair<uint64_t, int64_t>> linear;
  std::vector<std::tuple<uint64_t, uint64_t, int64_t>> quad;
  std::vector<int64_t> values;
  std::expected<int64_t, ModelError> want;
};

// Worked cases: "linear and quad" gives 1·1 + (-2)·1 + 3·1·1 = 2; "spin values" gives 2·(-1) +
// 5·(-1)·1 = -7; a diagonal term squares its value, 1·3·3 = 9. A short sample reports (model size,
// sample length); a term past the sample reports its index + 1 (i before j), saturating at
// UINT64_MAX. The earlier term's error wins whether it is an overflow or a mismatch, and a zero
// value keeps any coefficient from overflowing.
TEST(Model, Energy) {
  const auto mismatch = [](uint64_t a, uint64_t b) { return std::unexpected(ModelError::size_mismatch(a, b)); };
  const auto overflow = std::unexpected(ModelError::overflow());
  const EnergyCase cases[] = {
      {"linear and quad", 3, {{0, 1}, {2, -2}}, {{0, 1, 3}}, {1, 1, 1}, 2},
      {"short sample", 3, {{0, 1}}, {}, {1, 1}, mismatch(3, 2)},
      {"diagonal squares", 5, {}, {{4, 4, 1}}, {0, 0, 0, 0, 3}, 9},
      {"spin values", 2, {{0, 2}}, {{0, 1, 5}}, {-1, 1}, -7},
      {"linear beyond sample", 2, {{5, 1}}, {}, {0, 0}, mismatch(2, 6)},
      {"quad i beyond", 2, {}, {{3, 9, 1}}, {0, 0}, mismatch(2, 4)},
      {"quad j beyond", 2, {}, {{1, 9, 1}}, {0, 0}, mismatch(2, 10)},
      {"index 2^64-1 saturates", 2, {{UINT64_MAX, 1}}, {}, {0, 0}, mismatch(2, UINT64_MAX)},
      {"linear product overflows", 1, {{0, INT64_MAX}}, {}, {2}, overflow},
      {"sum overflows", 2, {{0, INT64_MAX}, {1, 1}}, {}, {1, 1}, overflow},
      // Intermediate sums may leave the range only if a later term brings them back: they may not.
      {"transient overflow is fatal", 3, {{0, INT64_MAX}, {1, 1}, {2, -5}}, {}, {1, 1, 1}, overflow},
      {"linear overflow before later mismatch", 2, {{0, INT64_MAX}, {7, 1}}, {}, {2, 0}, overflow},
      {"mismatch before later overflow", 2, {{0, 1}}, {{0, 8, 1}, {1, 1, INT64_MAX}}, {1, 2}, mismatch(2, 9)},
      {"quad first product overflows", 2, {}, {{0, 1, INT64_MIN}}, {-1, 0}, overflow},
      {"quad second product overflows", 2, {}, {{0, 1, INT64_MAX}}, {1, 2}, overflow},
      {"zero values never overflow", 2, {{0, INT64_MAX}}, {{0, 1, INT64_MIN}}, {0, 0}, 0},
      {"empty", 0, {}, {}, {}, 0},
  };
  // Every case uses the binary domain, even the spin-valued sample, so these expectations do not
  // depend on domain membership.
  for (const auto& c : cases) {
    TnmxModel m(Domain::binary(), c.size);
    for (auto [i, v] : c.linear) m.set_linear(i, v);
    for (auto [i, j, v] : c.quad) m.set_quad(i, j, v);
    EXPECT_EQ(m.energy(c.values), c.want) << c.what;
  }
}

// A case fails when either dimension is zero, when rows × cols exceeds size, or when the product
// overflows (2^32 · 2^32, UINT64_MAX · 2). The error reports both dimensions as int64_t, with
// UINT64_MAX rows shown as INT64_MAX; UINT64_MAX × 1 fits exactly.
TEST(Grid, Dims) {
  struct Case {
    uint64_t rows, cols, size;
    bool ok;
    int64_t rep_rows, rep_cols;
  };
  const Case cases[] = {
      {2, 3, 6, true, 0, 0},
      {2, 3, 7, true, 0, 0},
      {2, 3, 5, false, 2, 3},
      {0, 3, 6, false, 0, 3},
      {2, 0, 6, false, 2, 0},
      {0, 0, 0, false, 0, 0},
      {1ull << 32, 1ull << 32, UINT64_MAX, false, 1ll << 32, 1ll << 32},
      {UINT64_MAX, 1, UINT64_MAX, true, 0, 0},
      {UINT64_MAX, 2, UINT64_MAX, false, INT64_MAX, 2},
  };
  for (const auto& c : cases) {
    auto g = zeva::grid_dims(c.rows, c.cols, c.size);
    ASSERT_EQ(g.has_value(), c.ok) << c.rows << "x" << c.cols << " size " << c.size;
    if (!c.ok) {
      EXPECT_EQ(g.error().rows, c.rep_rows);
      EXPECT_EQ(g.error().cols, c.rep_cols);
    }
  }
}

TEST(Cost, CopyCostsSaturate) {
  TnmxModel m(Domain::spin(), 10);
  m.set_linear(0, 1);
  m.set_quad(0, 1, 1);
  m.set_quad(1, 2, 1);
  EXPECT_EQ(m.copy_cost().bytes, 80u + 32u + 96u);
  EXPECT_EQ(m.copy_cost().steps, 39u);
  // A model with UINT64_MAX / 4 variables would need more bytes than uint64_t holds, so the cost
  // saturates at UINT64_MAX.
  EXPECT_EQ(TnmxModel(Domain::binary(), UINT64_MAX / 4).copy_cost().bytes, UINT64_MAX);
  // filled() fills every slot with -1 in the spin domain; three values give 24 bytes and 3 steps.
  auto s = zeva::TnmxSample::filled(Domain::spin(), 3);
  EXPECT_EQ(std::vector<int64_t>(s.values().begin(), s.values().end()), (std::vector<int64_t>{-1, -1, -1}));
  EXPECT_EQ(s.copy_cost().bytes, 24u);
  EXPECT_EQ(s.copy_cost().steps, 3u);
  // pairs(n) counts unordered pairs, so pairs(4) = 4·3/2 = 6, and 0 or 1 give none; for UINT64_MAX
  // the expected result is INT64_MAX.
  EXPECT_EQ(zeva::pairs(0), 0u);
  EXPECT_EQ(zeva::pairs(1), 0u);
  EXPECT_EQ(zeva::pairs(4), 6u);
  EXPECT_EQ(zeva::pairs(UINT64_MAX), static_cast<uint64_t>(INT64_MAX));
}

}  // namespace
