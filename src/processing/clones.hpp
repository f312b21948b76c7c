#pragma once

// Copies of a function for processors with AVX-512, with AVX2 and FMA, and for
// all others, picked when the program starts. None fuses a multiply with an
// add on its own (the build forbids contraction); only an explicit std::fma
// does, where a model of OpenCV's arithmetic asks for it. All therefore give
// the same bits.
#if defined(__GNUC__) && defined(__x86_64__)
#define SKYLOOM_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define SKYLOOM_CLONES
#endif
