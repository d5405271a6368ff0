// Which vector unit the strip drawing's hand-written paths may use in this translation unit:
// SSE2 on x86-64, NEON where the file is compiled for it (the NEON build's -mfpu=neon files),
// none elsewhere, where the portable forms run. Each path gives the same bytes as the others.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#define DRAW_SSE2 1
#define DRAW_NEON 0
#elif defined(__arm__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define DRAW_SSE2 0
#define DRAW_NEON 1
#else
#define DRAW_SSE2 0
#define DRAW_NEON 0
#endif
