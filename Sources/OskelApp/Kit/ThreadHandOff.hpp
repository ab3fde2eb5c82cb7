#pragma once

// Qt hands work to its pool threads and posted calls to the GUI thread under its own locks, which
// ThreadSanitizer cannot see in Debian's uninstrumented Qt. These marks tell it about those hand-offs,
// so its reports point at our code only; in every other build they are nothing.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace oskel::handoff {

#if defined(__SANITIZE_THREAD__)
inline void release(const void* where) {
    __tsan_release(const_cast<void*>(where));
}
inline void acquire(const void* where) {
    __tsan_acquire(const_cast<void*>(where));
}
#else
inline void release(const void*) {}
inline void acquire(const void*) {}
#endif

} // namespace oskel::handoff
