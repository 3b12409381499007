// A record of each thread's own on the heap, freed when the thread ends, reached through a
// thread-local pointer of the initial-exec model: a load and no call on every use.  The library
// may be loaded at run time, so it keeps its static TLS small, and a thread_local that has a
// destructor would be reached through a guard of the general model (a __tls_get_addr call).
#pragma once

#include <memory>

namespace zorp {

template <typename T>
class ThreadHeap {
public:
    // The calling thread's record, made (value-initialized) on its first use.
    static T &Get() {
        if (t_record == nullptr) Make();
        return *t_record;
    }
    // The calling thread's record, or null before its first Get.
    static T *IfMade() { return t_record; }

private:
    // Frees the record when the thread ends; IfMade from another thread-local's destructor after
    // that finds none.
    struct Release {
        void operator()(T *record) const {
            t_record = nullptr;
            delete record;
        }
    };
    static void Make() {
        t_owner.reset(new T{});
        t_record = t_owner.get();
    }
    static inline thread_local T *t_record __attribute__((tls_model("initial-exec"))) = nullptr;
    static inline thread_local std::unique_ptr<T, Release> t_owner;
};

} // namespace zorp
