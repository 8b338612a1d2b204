// One portable spelling for each compiler-specific construct the agent
// uses, for g++, clang, MSVC and clang-cl. The rest of agent/ says what it
// wants with these names (or with plain C++23: [[likely]],
// std::countr_zero, std::bit_cast) and never with a compiler's own syntax;
// this header and the JSON line's vector kernel are the only places that
// test which compiler or processor they are built for.
#ifndef SORIX_AGENT_INTERNAL_BASE_COMPILER_H_
#define SORIX_AGENT_INTERNAL_BASE_COMPILER_H_

// SORIX_ALWAYS_INLINE: inline this function wherever it is called, for a
// small helper of a hot loop that the optimiser would otherwise keep out of
// line. Used in place of the `inline` keyword.
#if defined(__GNUC__) || defined(__clang__)
#define SORIX_ALWAYS_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define SORIX_ALWAYS_INLINE __forceinline
#else
#define SORIX_ALWAYS_INLINE inline
#endif

// SORIX_UNROLL(n): unroll the loop that follows n times. A hint only: MSVC
// has no such pragma and decides by itself.
#define SORIX_PRAGMA_(x) _Pragma(#x)
#if defined(__clang__)
#define SORIX_UNROLL(n) SORIX_PRAGMA_(unroll n)
#elif defined(__GNUC__)
#define SORIX_UNROLL(n) SORIX_PRAGMA_(GCC unroll n)
#else
#define SORIX_UNROLL(n)
#endif

// SORIX_HAVE_SSE2: 1 when the target has SSE2 and <emmintrin.h> may be
// used: every x86-64 target of every compiler (it is part of the x86-64
// baseline), and 32-bit x86 when built for it. 0 elsewhere (ARM64, ...),
// where code falls back to plain C++.
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64) || \
    (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define SORIX_HAVE_SSE2 1
#else
#define SORIX_HAVE_SSE2 0
#endif

#endif  // SORIX_AGENT_INTERNAL_BASE_COMPILER_H_
