// Storage for pending asynchronous operations and the allocators that hand it out, so that
// starting an operation allocates nothing in steady state.
#pragma once

#include <cstddef>
#include <new>

namespace murkwire {

// Room for one operation of up to Size bytes at a time; one started while the room is taken
// goes to the heap. An operation that outgrew the room fails to compile rather than quietly
// allocating.
template <size_t Size>
struct OpMemory {
  alignas(std::max_align_t) unsigned char bytes[Size];
  bool inUse = false;
};

template <class T, size_t Size>
struct OpAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = OpAllocator<U, Size>;
  };
  OpMemory<Size>* mem;

  explicit OpAllocator(OpMemory<Size>* m) : mem(m) {}
  template <class U>
  OpAllocator(const OpAllocator<U, Size>& o) : mem(o.mem) {}

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= Size && alignof(T) <= alignof(std::max_align_t));
    size_t size = n * sizeof(T);
    if (!mem->inUse && size <= Size) {
      mem->inUse = true;
      return reinterpret_cast<T*>(mem->bytes);
    }
    return static_cast<T*>(::operator new(size, std::align_val_t(alignof(T))));
  }
  void deallocate(T* p, size_t n) {
    if (reinterpret_cast<unsigned char*>(p) == mem->bytes) {
      mem->inUse = false;
      return;
    }
    ::operator delete(p, n * sizeof(T), std::align_val_t(alignof(T)));
  }
  template <class U>
  bool operator==(const OpAllocator<U, Size>& o) const {
    return mem == o.mem;
  }
};

// Blocks for operations that are pending, kept by the thread that last freed them: a
// connection holds the memory of an operation only while that operation is under way, and an
// operation started after one of the same size class ended on this thread reuses its block.
// Sizes are rounded up to a class of opBlockGrain bytes; each thread keeps at most
// opBlocksKept blocks of each class, and frees the rest. Any thread may free a block that
// another took.
inline constexpr size_t opBlockGrain = 64;
inline constexpr size_t opBlockMax = 512;
inline constexpr size_t opBlocksKept = 64;
void* takeOpBlock(size_t size);
void giveOpBlock(void* p, size_t size);

// An allocator of takeOpBlock's blocks. An operation larger than the largest class fails to
// compile rather than quietly going to the heap.
template <class T>
struct PooledOpAllocator {
  using value_type = T;
  PooledOpAllocator() = default;
  template <class U>
  PooledOpAllocator(const PooledOpAllocator<U>&) {}

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= opBlockMax && alignof(T) <= alignof(std::max_align_t));
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(takeOpBlock(sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) return ::operator delete(p);
    giveOpBlock(p, sizeof(T));
  }
  template <class U>
  bool operator==(const PooledOpAllocator<U>&) const {
    return true;
  }
};

}  // namespace murkwire
