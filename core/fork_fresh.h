// A process-local record that a forked child makes afresh in its fork handler.  The handler must
// not allocate: another thread of the parent may have held the allocator's lock at the fork (an
// instrumented allocator does not release it in the child), so the child's record is built in
// storage set aside for it.  The parent's copy is left as it was, locks and all: it belongs to
// threads that the child does not have.
#pragma once

#include <new>

namespace zorp {

// Makes `record` point to a new T (whose constructor allocates nothing) in T's reserved storage.
template <typename T> void MakeAfreshInChild(T *&record) {
    alignas(T) static unsigned char storage[sizeof(T)];
    record = new (storage) T;
}

} // namespace zorp
