// Storage for one pending asynchronous operation and the allocator that hands it out, so that
// starting an operation allocates nothing.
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

}  // namespace murkwire
