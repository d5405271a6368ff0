// Which vector unit the strip drawing's hand-written paths may use: SSE2 on x86-64; NEON on
// hard-float 32-bit ARM, in functions marked DRAW_VECTOR_FN and only where
// draw_vector_usable() says the core has it (always in a build for NEON cores); the portable
// forms elsewhere. Each path gives the same bytes as the others.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#define DRAW_SSE2 1
#define DRAW_NEON 0
#define DRAW_VECTOR_FN
inline bool draw_vector_usable()
{
    return true;
}
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
#include <arm_neon.h>
#include <sys/auxv.h>
#define DRAW_SSE2 0
#define DRAW_NEON 1
#if defined(__ARM_NEON)
#define DRAW_VECTOR_FN
inline bool draw_vector_usable()
{
    return true;
}
#else
#define DRAW_VECTOR_FN __attribute__((target("fpu=neon")))
inline bool draw_vector_usable()
{
    static const bool usable = (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
    return usable;
}
#endif
#else
#define DRAW_SSE2 0
#define DRAW_NEON 0
#endif
