/*
 * Checks TermMap, a chunked ordered map from (i, j) keys to nonzero int64 coefficients, against
 * std::map as a reference. expect_same walks both in key order and also requires that no chunk is
 * left empty. The tests drive the map with random traffic, ascending and descending builds,
 * overflowing adds, and copies whose chunks are shared.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "vm/term_map.hpp"

namespace {

using zeva::Term;
using zeva::TermMap;
using Reference = std::map<std::pair<uint64_t, uint64_t>, int64_t>;

void expect_same(const TermMap& m, const Reference& ref) {
  ASSERT_EQ(m.size(), ref.size());
  auto it = m.begin();
  for (const auto& [key, coef] : ref) {
    ASSERT_FALSE(it == m.end());
    EXPECT_EQ(it->i, key.first);
    EXPECT_EQ(it->j, key.second);
    EXPECT_EQ(it->coef, coef);
    ++it;
  }
  EXPECT_TRUE(it == m.end());
  for (const auto& chunk : m.chunks()) EXPECT_FALSE(chunk->terms.empty());
}

// Random set/add/remove traffic over a small key space, so chunks split,
// empty out and refill, checked against an ordered map after every phase.
TEST(TermMap, MatchesOrderedMapUnderRandomTraffic) {
  std::mt19937_64 rng(7);
  TermMap m;
  Reference ref;
  for (int phase = 0; phase < 6; ++phase) {
    for (int n = 0; n < 20000; ++n) {
      uint64_t i = rng() % 200, j = rng() % 40;
      int64_t v = static_cast<int64_t>(rng() % 7) - 3;
      switch (rng() % 3) {
        case 0:
          m.set(i, j, v);
          // Setting 0 removes the key, so the reference erases it too.
          if (v == 0)
            ref.erase({i, j});
          else
            ref[{i, j}] = v;
          break;
        default: {
          ASSERT_TRUE(m.add(i, j, v));
          // A sum of 0 removes the key. Coefficients stay far from the int64 limits under this
          // traffic, so every add must succeed.
          int64_t s = (ref.count({i, j}) ? ref[{i, j}] : 0) + v;
          if (s == 0)
            ref.erase({i, j});
          else
            ref[{i, j}] = s;
        }
      }
    }
    expect_same(m, ref);
    for (int n = 0; n < 200; ++n) {
      // Keys up to 210 and 45 also probe absent keys beyond the written range, which must read 0.
      uint64_t i = rng() % 210, j = rng() % 45;
      auto f = ref.find({i, j});
      EXPECT_EQ(m.get(i, j), f == ref.end() ? 0 : f->second);
    }
  }
}

TEST(TermMap, AscendingAndDescendingBuilds) {
  for (bool ascending : {true, false}) {
    TermMap m;
    Reference ref;
    for (uint64_t n = 0; n < 5000; ++n) {
      // The descending pass runs from 5000 down to 1, so every add inserts a new key at the front
      // rather than the back.
      uint64_t i = ascending ? n : 5000 - n;
      m.add(i, i + 1, static_cast<int64_t>(n + 1));
      ref[{i, i + 1}] = static_cast<int64_t>(n + 1);
    }
    expect_same(m, ref);
  }
}

TEST(TermMap, OverflowingAddChangesNothing) {
  TermMap m;
  m.set(1, 2, INT64_MAX);
  // A failed add returns false and keeps the old value; a later add of INT64_MAX to INT64_MIN
  // succeeds and gives -1.
  EXPECT_FALSE(m.add(1, 2, 1));
  EXPECT_EQ(m.get(1, 2), INT64_MAX);
  m.set(3, 3, INT64_MIN);
  EXPECT_FALSE(m.add(3, 3, -1));
  EXPECT_EQ(m.get(3, 3), INT64_MIN);
  EXPECT_TRUE(m.add(3, 3, INT64_MAX));
  EXPECT_EQ(m.get(3, 3), -1);
  EXPECT_EQ(m.size(), 2u);
}

// Copies share chunks; a write to either side must never show in the other.
TEST(TermMap, CopiesAreIndependent) {
  TermMap a;
  for (uint64_t i = 0; i < 3000; ++i) a.set(i, 0, static_cast<int64_t>(i) + 1);
  // Every write below, on either map, must leave the other map's view of the shared chunks
  // untouched.
  TermMap b = a;
  b.set(10, 0, 0);
  b.add(2999, 0, 5);
  b.set(5000, 0, 9);
  a.add(20, 0, 100);
  EXPECT_EQ(a.get(10, 0), 11);
  EXPECT_EQ(a.get(2999, 0), 3000);
  EXPECT_EQ(a.get(5000, 0), 0);
  EXPECT_EQ(b.get(10, 0), 0);
  EXPECT_EQ(b.get(2999, 0), 3005);
  EXPECT_EQ(b.get(20, 0), 21);
  EXPECT_EQ(a.size(), 3000u);
  EXPECT_EQ(b.size(), 3000u);
  TermMap c = b;
  // Clearing a third copy must not empty b, which it shares chunks with.
  c.clear();
  EXPECT_EQ(b.size(), 3000u);
  EXPECT_FALSE(a == b);
  // Undoing b's four writes makes it equal to a, so == compares contents rather than chunk
  // identity.
  b.set(10, 0, 11);
  b.add(2999, 0, -5);
  b.set(5000, 0, 0);
  b.add(20, 0, 100);
  EXPECT_TRUE(a == b);
}

}  // namespace
