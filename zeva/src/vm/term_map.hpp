#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zeva {

// One stored coefficient. Linear maps use j = 0.
struct Term {
  uint64_t i;
  uint64_t j;
  int64_t coef;
};

// Sparse ordered map (i, j) -> nonzero coefficient.
//
// Terms live in sorted chunks of bounded length, each shared copy-on-write:
// copying a map copies only the chunk pointers, and a write clones at most
// the one chunk it touches. Ascending insertion fills chunks completely, so
// the usual build order (programs walk indices upwards) never splits. Chunks
// are held by plain pointers with an intrusive count so that inserting one
// in the middle is a memmove, not a walk of smart-pointer moves.
class TermMap {
 public:
  struct Chunk {
    std::atomic<uint64_t> refs{1};
    std::vector<Term> terms;  // sorted by (i, j), never empty, no zero coef
  };

  class const_iterator {
   public:
    const_iterator() = default;
    const Term& operator*() const { return (*chunks_)[chunk_]->terms[pos_]; }
    const Term* operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++pos_ == (*chunks_)[chunk_]->terms.size()) {
        ++chunk_;
        pos_ = 0;
      }
      return *this;
    }
    bool operator==(const const_iterator& o) const { return chunk_ == o.chunk_ && pos_ == o.pos_; }

   private:
    friend class TermMap;
    const_iterator(const std::vector<Chunk*>* chunks, size_t chunk, size_t pos)
        : chunks_(chunks), chunk_(chunk), pos_(pos) {}
    const std::vector<Chunk*>* chunks_ = nullptr;
    size_t chunk_ = 0;
    size_t pos_ = 0;
  };

  TermMap() = default;
  TermMap(const TermMap& o);
  TermMap(TermMap&& o) noexcept;
  TermMap& operator=(const TermMap& o);
  TermMap& operator=(TermMap&& o) noexcept;
  ~TermMap();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  int64_t get(uint64_t i, uint64_t j) const;
  // v = 0 removes the key.
  void set(uint64_t i, uint64_t j, int64_t v);
  // Adds d to the coefficient (absent = 0); a zero result removes the key.
  // Returns false and changes nothing when the sum overflows.
  bool add(uint64_t i, uint64_t j, int64_t d);
  void clear();

  const_iterator begin() const { return const_iterator(&chunks_, 0, 0); }
  const_iterator end() const { return const_iterator(&chunks_, chunks_.size(), 0); }
  // Chunks in key order, for loops that want plain arrays.
  const std::vector<Chunk*>& chunks() const { return chunks_; }

  friend bool operator==(const TermMap& a, const TermMap& b);

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  struct Slot {
    size_t chunk;
    size_t pos;
    bool found;
  };
  Slot locate(uint64_t i, uint64_t j) const;
  Slot locate_from_hint(uint64_t i, uint64_t j);
  Slot locate_in(size_t chunk, uint64_t i, uint64_t j) const;
  std::vector<Term>& writable(size_t chunk);
  void insert_chunk(size_t at, Chunk* chunk);
  void insert_at(const Slot& slot, uint64_t i, uint64_t j, int64_t v);
  void split(size_t chunk);
  void erase_at(const Slot& slot);
  void release_all() noexcept;

  std::vector<Chunk*> chunks_;
  // Largest key of each chunk, kept beside the pointers so the chunk search
  // stays in one contiguous array.
  std::vector<Key> last_;
  size_t count_ = 0;
  size_t hint_ = 0;  // chunk of the last write; only writers read it
};

}  // namespace zeva
