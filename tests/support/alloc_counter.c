/* Preloaded by the tests that check the audio thread allocates nothing: counts,
 * per thread, every call that takes or returns memory (malloc and friends,
 * mmap, munmap), and passes it on to glibc. */
#define _GNU_SOURCE
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* glibc's internal names for its allocator: calling malloc from the wrapper would only re-enter
   the wrapper. */
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

/* initial-exec gives the counter a place in static thread storage; a dynamic model may allocate it
   at first use, calling malloc from within malloc. */
static __thread long tCount __attribute__((tls_model("initial-exec")));

/* The count only grows, so a test compares two readings taken on the same thread. */
EXPORT long taktomat_test_thread_allocs(void) { return tCount; }

EXPORT void *malloc(size_t n) {
    tCount++;
    return __libc_malloc(n);
}
EXPORT void *calloc(size_t n, size_t size) {
    tCount++;
    return __libc_calloc(n, size);
}
EXPORT void *realloc(void *p, size_t n) {
    tCount++;
    return __libc_realloc(p, n);
}
EXPORT void free(void *p) {
    /* Freeing null returns no memory, so it is not counted. */
    if (p) {
        tCount++;
    }
    __libc_free(p);
}
EXPORT void *memalign(size_t align, size_t n) {
    tCount++;
    return __libc_memalign(align, n);
}
EXPORT void *aligned_alloc(size_t align, size_t n) {
    tCount++;
    return __libc_memalign(align, n);
}
EXPORT int posix_memalign(void **out, size_t align, size_t n) {
    tCount++;
    void *p = __libc_memalign(align, n);
    if (!p) {
        /* posix_memalign returns its error code, and *out stays untouched on failure. */
        return 12; /* ENOMEM */
    }
    *out = p;
    return 0;
}
EXPORT void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    tCount++;
    /* The raw system call avoids re-entering this wrapper; its -1 on failure becomes MAP_FAILED. */
    return (void *) syscall(SYS_mmap, addr, len, prot, flags, fd, off);
}
EXPORT void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    /* Counted once, inside mmap. */
    return mmap(addr, len, prot, flags, fd, off);
}
EXPORT int munmap(void *addr, size_t len) {
    tCount++;
    return (int) syscall(SYS_munmap, addr, len);
}
