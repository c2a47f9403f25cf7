/*
 * Implements TermMap's chunked storage. A lookup binary-searches last_, the largest key of each
 * chunk, to pick the only chunk that can hold the key, then searches inside that chunk. set and
 * add locate through the write hint, then insert, overwrite or erase. Every change to a chunk goes
 * through writable(), which clones a chunk still shared with another map. Inserts split a full
 * chunk or open a fresh one at the tail, and erasing a chunk's last term drops the chunk, keeping
 * last_ and count_ in step.
 */
#include "vm/term_map.hpp"

#include <algorithm>
#include <memory>

namespace zeva {
namespace {

// Long enough that chunk pointers stay few, short enough that an insert's
// shift stays within a few kilobytes of memmove.
constexpr size_t CHUNK_CAP = 256;

using Chunk = TermMap::Chunk;

// Lexicographic on (i, j), for lower_bound between a stored Term and a key.
bool term_less(const Term& t, const std::pair<uint64_t, uint64_t>& k) {
  return t.i < k.first || (t.i == k.first && t.j < k.second);
}

void release(Chunk* c) noexcept {
  // Only the holder that drops the count from 1 to 0 deletes the chunk.
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

// Grows by doubling but never past the cap: a chunk splits before it would.
void make_room(std::vector<Term>& terms) {
  // Capacity goes 4, 8, 16 and so on up to 256, then stays at CHUNK_CAP.
  if (terms.size() == terms.capacity()) terms.reserve(std::min(CHUNK_CAP, std::max<size_t>(4, 2 * terms.size())));
}

}  // namespace

TermMap::TermMap(const TermMap& o) : chunks_(o.chunks_), last_(o.last_), count_(o.count_), hint_(o.hint_) {
  // A copy shares every chunk, and each shared chunk gains one reference.
  for (Chunk* c : chunks_) c->refs.fetch_add(1, std::memory_order_relaxed);
}

TermMap::TermMap(TermMap&& o) noexcept
    : chunks_(std::move(o.chunks_)), last_(std::move(o.last_)), count_(o.count_), hint_(o.hint_) {
  // The moved-from map is left empty and usable.
  o.chunks_.clear();
  o.last_.clear();
  o.count_ = 0;
}

TermMap& TermMap::operator=(const TermMap& o) {
  // If building the copy throws, *this has not been touched yet.
  if (this != &o) *this = TermMap(o);
  return *this;
}

TermMap& TermMap::operator=(TermMap&& o) noexcept {
  if (this != &o) {
    // Drops this map's references before taking over o's chunks.
    release_all();
    chunks_ = std::move(o.chunks_);
    last_ = std::move(o.last_);
    count_ = o.count_;
    hint_ = o.hint_;
    o.chunks_.clear();
    o.last_.clear();
    o.count_ = 0;
  }
  return *this;
}

TermMap::~TermMap() { release_all(); }

void TermMap::release_all() noexcept {
  for (Chunk* c : chunks_) release(c);
  chunks_.clear();
  last_.clear();
  count_ = 0;
}

void TermMap::clear() { release_all(); }

TermMap::Slot TermMap::locate(uint64_t i, uint64_t j) const {
  // Picks the first chunk whose largest key is at least (i, j). When the key is above all of them,
  // c equals the chunk count.
  const size_t c = std::lower_bound(last_.begin(), last_.end(), Key{i, j}) - last_.begin();
  return locate_in(c, i, j);
}

TermMap::Slot TermMap::locate_from_hint(uint64_t i, uint64_t j) {
  // Writers tend to walk keys upwards: try the chunk of the previous write,
  // and the one after it, before searching all of them.
  const Key key{i, j};
  size_t h = hint_;
  // A key above the hint chunk's largest key may belong to the next chunk.
  if (h < last_.size() && last_[h] < key) ++h;
  // Accepts h only when the key is above the previous chunk's largest key and at most this chunk's
  // largest key, which is the same chunk a full search would find.
  if (h < last_.size() && key <= last_[h] && (h == 0 || last_[h - 1] < key)) {
    hint_ = h;
    return locate_in(h, i, j);
  }
  // Keys above every chunk go straight to the tail without a search, and the hint is left as it
  // is.
  if (!last_.empty() && last_.back() < key) return locate_in(last_.size(), i, j);
  hint_ = std::lower_bound(last_.begin(), last_.end(), key) - last_.begin();
  return locate_in(hint_, i, j);
}

TermMap::Slot TermMap::locate_in(size_t c, uint64_t i, uint64_t j) const {
  if (c == chunks_.size()) {
    // Beyond every key: the end of the last chunk.
    return c == 0 ? Slot{0, 0, false} : Slot{c - 1, chunks_[c - 1]->terms.size(), false};
  }
  const auto& terms = chunks_[c]->terms;
  const size_t p = std::lower_bound(terms.begin(), terms.end(), Key{i, j}, term_less) - terms.begin();
  // terms[p] is in range: the key is at most this chunk's largest key, so lower_bound stops before
  // the end.
  return Slot{c, p, terms[p].i == i && terms[p].j == j};
}

std::vector<Term>& TermMap::writable(size_t chunk) {
  Chunk*& c = chunks_[chunk];
  // A count above 1 means another map shares the chunk. The clone is held by unique_ptr until the
  // copy succeeds, and only then is this map's reference dropped.
  if (c->refs.load(std::memory_order_acquire) != 1) {
    auto copy = std::make_unique<Chunk>();
    copy->terms = c->terms;
    release(c);
    c = copy.release();
  }
  return c->terms;
}

int64_t TermMap::get(uint64_t i, uint64_t j) const {
  if (chunks_.empty()) return 0;
  const Slot s = locate(i, j);
  // Zero coefficients are never stored, so an absent key reads as 0.
  return s.found ? chunks_[s.chunk]->terms[s.pos].coef : 0;
}

// Takes ownership of a nonempty chunk and places it at index `at`.
void TermMap::insert_chunk(size_t at, Chunk* chunk) {
  std::unique_ptr<Chunk> owned(chunk);
  // Capacity is grown before any change, so a failed allocation deletes the chunk through owned
  // and leaves both vectors as they were.
  if (chunks_.size() == chunks_.capacity()) chunks_.reserve(2 * chunks_.size() + 1);
  if (last_.size() == last_.capacity()) last_.reserve(2 * last_.size() + 1);
  // Nothing below can fail: both vectors have room.
  const Term& back = chunk->terms.back();
  chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(at), owned.release());
  last_.insert(last_.begin() + static_cast<ptrdiff_t>(at), Key{back.i, back.j});
}

void TermMap::insert_at(const Slot& slot, uint64_t i, uint64_t j, int64_t v) {
  const Term term{i, j, v};
  size_t c = slot.chunk;
  size_t p = slot.pos;
  const bool at_tail = chunks_.empty() || (c + 1 == chunks_.size() && p == chunks_[c]->terms.size());
  // A write past the last term opens a new chunk when the map is empty or the last chunk is full.
  // The first chunk reserves room for one term and later ones reserve CHUNK_CAP.
  if (at_tail && (chunks_.empty() || chunks_[c]->terms.size() >= CHUNK_CAP)) {
    // Ascending builds open a fresh chunk instead of splitting a full one,
    // and are likely to fill it.
    auto chunk = std::make_unique<Chunk>();
    chunk->terms.reserve(chunks_.empty() ? 1 : CHUNK_CAP);
    chunk->terms.push_back(term);
    insert_chunk(chunks_.size(), chunk.release());
    ++count_;
    return;
  }
  if (chunks_[c]->terms.size() >= CHUNK_CAP) {
    // Split before inserting so that no chunk ever outgrows its capacity.
    split(c);
    const size_t half = chunks_[c]->terms.size();
    // After a full chunk of 256 splits, positions up to 128 stay in the lower half. Position 200
    // moves to chunk c + 1 at position 72.
    if (p > half) {
      ++c;
      p -= half;
    }
  }
  auto& terms = writable(c);
  make_room(terms);
  terms.insert(terms.begin() + static_cast<ptrdiff_t>(p), term);
  // The inserted term may now be the chunk's largest.
  last_[c] = Key{terms.back().i, terms.back().j};
  ++count_;
}

void TermMap::split(size_t c) {
  auto& terms = writable(c);
  // A 256-term chunk becomes two chunks of 128 terms.
  const size_t half = terms.size() / 2;
  auto upper = std::make_unique<Chunk>();
  upper->terms.reserve(CHUNK_CAP);
  upper->terms.assign(terms.begin() + static_cast<ptrdiff_t>(half), terms.end());
  // The new chunk is linked in before the lower half is cut, so a failed allocation leaves the map
  // intact.
  insert_chunk(c + 1, upper.release());
  terms.resize(half);
  last_[c] = Key{terms.back().i, terms.back().j};
}

void TermMap::erase_at(const Slot& slot) {
  auto& terms = writable(slot.chunk);
  terms.erase(terms.begin() + static_cast<ptrdiff_t>(slot.pos));
  --count_;
  // Chunks are never empty, so the emptied chunk and its entry in last_ go together.
  if (terms.empty()) {
    release(chunks_[slot.chunk]);
    chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(slot.chunk));
    last_.erase(last_.begin() + static_cast<ptrdiff_t>(slot.chunk));
  } else {
    last_[slot.chunk] = Key{terms.back().i, terms.back().j};
  }
}

void TermMap::set(uint64_t i, uint64_t j, int64_t v) {
  const Slot s = locate_from_hint(i, j);
  if (s.found) {
    // Storing 0 means removal, keeping the rule that no zero coefficient is stored.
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
  const Slot s = locate_from_hint(i, j);
  if (!s.found) {
    if (d != 0) insert_at(s, i, j, d);
    return true;
  }
  int64_t sum;
  // On overflow nothing has been written, so the map is unchanged.
  if (__builtin_add_overflow(chunks_[s.chunk]->terms[s.pos].coef, d, &sum)) return false;
  if (sum == 0) {
    erase_at(s);
  } else if (d != 0) {
    writable(s.chunk)[s.pos].coef = sum;
  }
  return true;
}

bool operator==(const TermMap& a, const TermMap& b) {
  // With equal counts, both iterators run out together, so ia never passes a's end.
  if (a.count_ != b.count_) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
    if (ia->i != ib->i || ia->j != ib->j || ia->coef != ib->coef) return false;
  }
  return true;
}

}  // namespace zeva
