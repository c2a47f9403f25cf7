// Term storage measurement: the chunked copy-on-write TermMap against a plain
// std::map, on the access patterns the penalty opcodes produce.
//
//   g++ -std=c++23 -O2 -I zeva/src bench/bench_term_map.cpp zeva/src/vm/term_map.cpp -o /tmp/bench_term_map
//   /tmp/bench_term_map [n]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "vm/term_map.hpp"

namespace {

// std::map baseline with the same add, get, size and each interface as ChunkTerms, so every
// templated pass below runs unchanged on both.
struct MapTerms {
  std::map<std::pair<uint64_t, uint64_t>, int64_t> m;
  bool add(uint64_t i, uint64_t j, int64_t d) {
    // try_emplace inserts a zero coefficient only when (i, j) is new, so one lookup serves both
    // the insert and the update.
    auto [it, inserted] = m.try_emplace({i, j}, 0);
    int64_t s;
    // On overflow the entry keeps its old value and the call reports false. A newly inserted entry
    // starts at 0, so it cannot overflow here.
    if (__builtin_add_overflow(it->second, d, &s)) return false;
    // A sum of zero removes the key, so the map never holds zero coefficients; adding 2 and then
    // -2 to a new key leaves size() unchanged.
    if (s == 0)
      m.erase(it);
    else
      it->second = s;
    return true;
  }
  int64_t get(uint64_t i, uint64_t j) const {
    auto it = m.find({i, j});
    return it == m.end() ? 0 : it->second;
  }
  size_t size() const { return m.size(); }
  template <class F>
  void each(F f) const {
    for (const auto& [k, c] : m) f(k.first, k.second, c);
  }
};

struct ChunkTerms {
  zeva::TermMap m;
  bool add(uint64_t i, uint64_t j, int64_t d) { return m.add(i, j, d); }
  int64_t get(uint64_t i, uint64_t j) const { return m.get(i, j); }
  size_t size() const { return m.size(); }
  template <class F>
  void each(F f) const {
    // Visits terms chunk by chunk, in the order chunks() yields them.
    for (const auto& c : m.chunks())
      for (const auto& t : c->terms) f(t.i, t.j, t.coef);
  }
};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// One-hot rows then one-hot columns over an n x n grid: rows arrive in key
// order, columns interleave with everything already stored.
template <class T>
void onehot_grid(T& t, uint64_t n) {
  // Each row adds n(n-1)/2 pairs, and row keys never collide with column keys. For n = 3 that
  // gives 9 + 9 = 18 terms; in general there are n²(n-1) terms, which is 1,713,600 at the default
  // n = 120.
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t a = 0; a < n; ++a)
      for (uint64_t b = a + 1; b < n; ++b) t.add(r * n + a, r * n + b, 2);
  for (uint64_t c = 0; c < n; ++c)
    for (uint64_t a = 0; a < n; ++a)
      for (uint64_t b = a + 1; b < n; ++b) t.add(a * n + c, b * n + c, 2);
}

template <class T>
void random_adds(T& t, uint64_t count) {
  // Fixed seed, so both structures receive the same xorshift sequence; the modulo keeps both keys
  // in 0..99999.
  uint64_t x = 88172645463325252ull;
  for (uint64_t k = 0; k < count; ++k) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    t.add(x % 100000, (x >> 20) % 100000, 1);
  }
}

template <class T>
int64_t evaluate(const T& t, const std::vector<int64_t>& v) {
  int64_t e = 0;
  // With every value 1, as run passes them, e is the plain sum of all coefficients.
  t.each([&](uint64_t i, uint64_t j, int64_t c) { e += c * v[i] * v[j]; });
  return e;
}

template <class T>
void run(const char* name, uint64_t n) {
  T grid;
  double t0 = now();
  onehot_grid(grid, n);
  double t1 = now();
  T copy = grid;
  double t2 = now();
  copy.add(n, n + 1, 7);  // one write after the copy
  double t3 = now();
  std::vector<int64_t> values(n * n, 1);
  // volatile keeps the evaluation from being discarded as unused.
  volatile int64_t e = evaluate(grid, values);
  double t4 = now();
  T rnd;
  // A quarter as many unit adds as the grid holds, spread over a much wider key range.
  random_adds(rnd, grid.size() / 4);
  double t5 = now();
  int64_t probe = 0;
  // Probes about every seventh index. Summing the results and printing probe keeps the lookups
  // from being optimised away.
  for (uint64_t k = 0; k < grid.size(); k += 7) probe += grid.get(k % (n * n), (k * 31) % (n * n));
  double t6 = now();
  (void)e;
  // The "copy+1 write" column is t3 - t1, so it includes the copy time as well as the first write
  // into the copy.
  std::printf(
      "%-8s terms %9zu  build %7.1f ns/term  copy %8.3f ms  copy+1 write %8.3f ms  energy %5.2f ns/term  "
      "random add %6.1f ns  lookup %5.1f ns (%lld)\n",
      name, grid.size(), (t1 - t0) / double(grid.size()) * 1e9, (t2 - t1) * 1e3, (t3 - t1) * 1e3,
      (t4 - t3) / double(grid.size()) * 1e9, (t5 - t4) / double(grid.size() / 4) * 1e9,
      (t6 - t5) / double(grid.size() / 7) * 1e9, static_cast<long long>(probe));
}

}  // namespace

int main(int argc, char** argv) {
  // The grid side n defaults to 120 when no argument is given.
  uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 120;
  run<MapTerms>("std::map", n);
  run<ChunkTerms>("chunked", n);
}
