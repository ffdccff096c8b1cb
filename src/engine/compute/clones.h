// VEGIDX_X86_CLONES: an AVX2 clone of a loop beside the default build, the one
// the CPU runs picked at load time. Function multi-versioning exists for x86
// only; elsewhere (aarch64 has NEON as its baseline) the one default build
// serves. The clones compute the same bits: the build forbids contracting
// into fused multiply-adds, and IEEE operations are exact whatever the width.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VEGIDX_X86_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef VEGIDX_X86_CLONES
#define VEGIDX_X86_CLONES
#endif
