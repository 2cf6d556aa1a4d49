#pragma once

// A hint for the processor inside a short busy wait: it lowers the loop's
// power draw and frees the core for its sibling thread. Not a wait, not a
// barrier of the memory model; the loop's atomic loads still do that work.
// Plain C too: the lock's take is written in C.
#ifdef __cplusplus
static inline void spinHint() noexcept {
#else
static inline void spinHint(void) {
#endif
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    __asm__ __volatile__("yield" ::: "memory");
#else
// No hint on this processor: keep the compiler from folding the loop.
__asm__ __volatile__("" ::: "memory");
#endif
}
