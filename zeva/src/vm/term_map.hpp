#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
// copying a map copies only the chunk handles, and a write clones at most the
// one chunk it touches. Ascending insertion fills chunks completely, so the
// usual build order (programs walk indices upwards) never splits.
class TermMap {
 public:
  struct Chunk {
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
    const_iterator(const std::vector<std::shared_ptr<Chunk>>* chunks, size_t chunk, size_t pos)
        : chunks_(chunks), chunk_(chunk), pos_(pos) {}
    const std::vector<std::shared_ptr<Chunk>>* chunks_ = nullptr;
    size_t chunk_ = 0;
    size_t pos_ = 0;
  };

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
  const std::vector<std::shared_ptr<Chunk>>& chunks() const { return chunks_; }

  friend bool operator==(const TermMap& a, const TermMap& b);

 private:
  struct Slot {
    size_t chunk;
    size_t pos;
    bool found;
  };
  Slot locate(uint64_t i, uint64_t j) const;
  std::vector<Term>& writable(size_t chunk);
  void insert_at(const Slot& slot, uint64_t i, uint64_t j, int64_t v);
  void split(size_t chunk);
  void erase_at(const Slot& slot);

  std::vector<std::shared_ptr<Chunk>> chunks_;
  // Largest key of each chunk, kept beside the handles so the chunk search
  // stays in one contiguous array.
  std::vector<std::pair<uint64_t, uint64_t>> last_;
  size_t count_ = 0;
};

}  // namespace zeva
