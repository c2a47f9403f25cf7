#include "vm/term_map.hpp"

#include <algorithm>

namespace zeva {
namespace {

// Long enough that chunk handles stay few, short enough that an insert's
// shift stays within a few cache lines' worth of memmove.
constexpr size_t CHUNK_CAP = 256;

using Key = std::pair<uint64_t, uint64_t>;

bool term_less(const Term& t, const Key& k) { return t.i < k.first || (t.i == k.first && t.j < k.second); }

}  // namespace

TermMap::Slot TermMap::locate(uint64_t i, uint64_t j) const {
  const Key key{i, j};
  size_t c = std::lower_bound(last_.begin(), last_.end(), key) - last_.begin();
  if (c == chunks_.size()) {
    // Beyond every key: the end of the last chunk.
    return c == 0 ? Slot{0, 0, false} : Slot{c - 1, chunks_[c - 1]->terms.size(), false};
  }
  const auto& terms = chunks_[c]->terms;
  size_t p = std::lower_bound(terms.begin(), terms.end(), key, term_less) - terms.begin();
  return Slot{c, p, terms[p].i == i && terms[p].j == j};
}

std::vector<Term>& TermMap::writable(size_t chunk) {
  auto& handle = chunks_[chunk];
  if (handle.use_count() > 1) handle = std::make_shared<Chunk>(*handle);
  return handle->terms;
}

int64_t TermMap::get(uint64_t i, uint64_t j) const {
  if (chunks_.empty()) return 0;
  Slot s = locate(i, j);
  return s.found ? chunks_[s.chunk]->terms[s.pos].coef : 0;
}

void TermMap::insert_at(const Slot& slot, uint64_t i, uint64_t j, int64_t v) {
  const Term term{i, j, v};
  if (chunks_.empty()) {
    auto chunk = std::make_shared<Chunk>();
    chunk->terms.push_back(term);
    chunks_.push_back(std::move(chunk));
    last_.emplace_back(i, j);
    count_ = 1;
    return;
  }
  size_t c = slot.chunk;
  size_t p = slot.pos;
  if (chunks_[c]->terms.size() >= CHUNK_CAP) {
    if (c + 1 == chunks_.size() && p == chunks_[c]->terms.size()) {
      // Ascending builds open a fresh chunk instead of splitting a full one.
      auto chunk = std::make_shared<Chunk>();
      chunk->terms.reserve(CHUNK_CAP);
      chunk->terms.push_back(term);
      chunks_.push_back(std::move(chunk));
      last_.emplace_back(i, j);
      ++count_;
      return;
    }
    // Split before inserting so that no chunk ever outgrows its capacity.
    split(c);
    const size_t half = chunks_[c]->terms.size();
    if (p > half) {
      ++c;
      p -= half;
    }
  }
  auto& terms = writable(c);
  terms.insert(terms.begin() + static_cast<ptrdiff_t>(p), term);
  last_[c] = Key{terms.back().i, terms.back().j};
  ++count_;
}

void TermMap::split(size_t c) {
  auto& terms = writable(c);
  const size_t half = terms.size() / 2;
  auto upper = std::make_shared<Chunk>();
  upper->terms.reserve(CHUNK_CAP);
  upper->terms.assign(terms.begin() + static_cast<ptrdiff_t>(half), terms.end());
  terms.resize(half);
  last_[c] = Key{terms.back().i, terms.back().j};
  last_.insert(last_.begin() + static_cast<ptrdiff_t>(c + 1), Key{upper->terms.back().i, upper->terms.back().j});
  chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(c + 1), std::move(upper));
}

void TermMap::erase_at(const Slot& slot) {
  auto& terms = writable(slot.chunk);
  terms.erase(terms.begin() + static_cast<ptrdiff_t>(slot.pos));
  --count_;
  if (terms.empty()) {
    chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(slot.chunk));
    last_.erase(last_.begin() + static_cast<ptrdiff_t>(slot.chunk));
  } else {
    last_[slot.chunk] = Key{terms.back().i, terms.back().j};
  }
}

void TermMap::set(uint64_t i, uint64_t j, int64_t v) {
  Slot s = locate(i, j);
  if (s.found) {
    if (v == 0) {
      erase_at(s);
    } else {
      writable(s.chunk)[s.pos].coef = v;
    }
  } else if (v != 0) {
    insert_at(s, i, j, v);
  }
}

bool TermMap::add(uint64_t i, uint64_t j, int64_t d) {
  Slot s = locate(i, j);
  if (!s.found) {
    if (d != 0) insert_at(s, i, j, d);
    return true;
  }
  int64_t sum;
  if (__builtin_add_overflow(chunks_[s.chunk]->terms[s.pos].coef, d, &sum)) return false;
  if (sum == 0) {
    erase_at(s);
  } else if (d != 0) {
    writable(s.chunk)[s.pos].coef = sum;
  }
  return true;
}

void TermMap::clear() {
  chunks_.clear();
  last_.clear();
  count_ = 0;
}

bool operator==(const TermMap& a, const TermMap& b) {
  if (a.count_ != b.count_) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
    if (ia->i != ib->i || ia->j != ib->j || ia->coef != ib->coef) return false;
  }
  return true;
}

}  // namespace zeva
