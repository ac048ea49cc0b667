// The metrics' one way of running their loops with the widest vectors the processor has: the
// macros every metric unit with such loops uses, defined here alone. No state, no threads.
//
// SHARPSIFT_WIDE_VECTORS before a function compiles it twice, for AVX2 and for the baseline
// instruction set, and the loader picks the one the processor can run (as libjpeg-turbo and
// OpenCV do for theirs). Both do the same operations in the same order on the same values (AVX2
// alone brings no fused multiply-adds), so they give the same results bit for bit. The helpers
// such a function calls are made SHARPSIFT_ALWAYS_INLINE (a lambda: SHARPSIFT_LAMBDA_INLINE), so
// that they are inlined into each version and compiled with it.
//
// Where there is nothing to choose, the macros leave the function as it is: a build for AVX2
// already (-mavx2 or above), compilers other than GCC and Clang (MSVC), and systems without the
// loader's resolvers (other than Linux). ThreadSanitizer's runtime is not up yet when the dynamic
// loader runs the resolvers that pick a version (the test programs crashed before main), so a
// ThreadSanitizer build keeps the plain one too.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define SHARPSIFT_PLAIN_VECTORS_ONLY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SHARPSIFT_PLAIN_VECTORS_ONLY 1
#endif
#endif

#if defined(__x86_64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__AVX2__) && \
    !defined(SHARPSIFT_PLAIN_VECTORS_ONLY)
#define SHARPSIFT_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define SHARPSIFT_WIDE_VECTORS
#endif

#if defined(__GNUC__) || defined(__clang__)
#define SHARPSIFT_ALWAYS_INLINE [[gnu::always_inline]] inline
#define SHARPSIFT_LAMBDA_INLINE __attribute__((always_inline))
#else
#define SHARPSIFT_ALWAYS_INLINE inline
#define SHARPSIFT_LAMBDA_INLINE
#endif

// Before a loop whose rows the compiler can't tell apart (more of them than it checks at run
// time before using vector code): they never overlap.
#if defined(__GNUC__) && !defined(__clang__)
#define SHARPSIFT_DISTINCT_ROWS _Pragma("GCC ivdep")
#else
#define SHARPSIFT_DISTINCT_ROWS
#endif
