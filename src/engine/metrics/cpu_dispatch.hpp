// The metrics' one way of running their loops with the widest vectors the processor has: the
// macros every metric unit with such loops uses, defined here alone. No state but one flag read
// once (cpu_has_avx2), safe from any thread.
//
// A loop is compiled twice, for AVX2 and for the baseline instruction set, and the version the
// processor can run is the one that runs (as libjpeg-turbo and OpenCV do for theirs). Both do the
// same operations in the same order on the same values (AVX2 alone brings no fused multiply-adds),
// so they give the same results bit for bit. The helpers such a loop calls are made
// SHARPSIFT_ALWAYS_INLINE (a lambda: SHARPSIFT_LAMBDA_INLINE), so that they are inlined into each
// version and compiled with it. Two forms:
//  - SHARPSIFT_WIDE_VECTORS before a function: the compiler makes both versions and the loader
//    picks one when the program starts (focus's passes over an image).
//  - SHARPSIFT_AVX2 before a function that calls an always-inlined loop: that copy is compiled for
//    AVX2, and the caller runs it when cpu_has_avx2() (prime_fft's short multiply loops, called
//    once per sequence: measured 2 to 3 % faster this way than as clones). Both only where
//    SHARPSIFT_AVX2_VARIANTS is defined.
//
// Where there is nothing to choose, the macros leave the function as it is: a build for AVX2
// already (-mavx2 or above), compilers other than GCC and Clang (MSVC), processors other than
// x86-64. The loader's choice also needs Linux (its resolvers); and ThreadSanitizer's runtime is
// not up yet when the dynamic loader runs them (the test programs crashed before main), so a
// ThreadSanitizer build keeps the plain version there.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__AVX2__)
#define SHARPSIFT_AVX2_VARIANTS 1
#define SHARPSIFT_AVX2 __attribute__((target("avx2")))
#endif

#if defined(__SANITIZE_THREAD__)
#define SHARPSIFT_PLAIN_VECTORS_ONLY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SHARPSIFT_PLAIN_VECTORS_ONLY 1
#endif
#endif

#if defined(SHARPSIFT_AVX2_VARIANTS) && defined(__linux__) && !defined(SHARPSIFT_PLAIN_VECTORS_ONLY)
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

#ifdef SHARPSIFT_AVX2_VARIANTS
namespace sharpsift {

// Whether this processor runs AVX2 code (asked once).
inline bool cpu_has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace sharpsift
#endif
