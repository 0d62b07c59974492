// Ne10-compatible FFT layer: the part of Arm's Ne10 library that the support library uses, for
// machines that have no Ne10 (Debian ships it for arm64 only). The device and the ARM64 build
// link the real libNE10 instead, so this header declares exactly what Ne10 declares, with the same
// types and the behaviour of Ne10 on the lengths the support library plans:
//
// clang-format off
//   ne10_fft_cpx_float32_t signal[1024] = {{1.0f, 0.0f}}, spectrum[1024];
//   ne10_init();                                          // NE10_OK
//   ne10_fft_cfg_float32_t cfg = ne10_fft_alloc_c2c_float32_neon(1024);
//   if (cfg != NULL) {
//     ne10_fft_c2c_1d_float32_neon(spectrum, signal, cfg, 0);   // forward, unscaled
//     ne10_fft_c2c_1d_float32_neon(signal, spectrum, cfg, 1);   // inverse, scaled by 1/1024
//     ne10_fft_destroy_c2c_float32(cfg);
//   }
// clang-format on
//
// The transforms run over KissFFT. A configuration may be used from one thread at a time;
// separate configurations are independent.
#ifndef NE10_H
#define NE10_H

#include <stdint.h>

#define NE10_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ne10_int32_t;
typedef float ne10_float32_t;

// Result of the library's status functions: NE10_OK on success, NE10_ERR otherwise.
typedef int ne10_result_t;
#define NE10_OK 0
#define NE10_ERR -1

// One complex single-precision sample.
typedef struct {
  ne10_float32_t r;
  ne10_float32_t i;
} ne10_fft_cpx_float32_t;

// Plan of a complex FFT of one length, both directions. Owned by the caller once allocated;
// released with ne10_fft_destroy_c2c_float32.
typedef struct ne10_fft_state_float32_t* ne10_fft_cfg_float32_t;

// Initialises the library; returns NE10_OK. Safe to call any number of times.
NE10_EXPORT ne10_result_t ne10_init(void);

// Returns a new plan for complex FFTs of nfft points, or NULL when nfft cannot be planned (zero,
// negative, or with a prime factor other than 2, 3 and 5) or memory runs out.
NE10_EXPORT ne10_fft_cfg_float32_t ne10_fft_alloc_c2c_float32_neon(ne10_int32_t nfft);

// Transforms the nfft samples of fin into fout with plan cfg: forward (unscaled) when
// inverse_fft is 0, inverse scaled by 1/nfft otherwise, so that an inverse of a forward returns
// the input. Out-of-place: fin and fout must not overlap.
NE10_EXPORT void ne10_fft_c2c_1d_float32_neon(ne10_fft_cpx_float32_t* fout,
                                              ne10_fft_cpx_float32_t* fin,
                                              ne10_fft_cfg_float32_t cfg, ne10_int32_t inverse_fft);

// Releases a plan from ne10_fft_alloc_c2c_float32_neon; NULL is accepted and ignored.
NE10_EXPORT void ne10_fft_destroy_c2c_float32(ne10_fft_cfg_float32_t cfg);

#ifdef __cplusplus
}
#endif

#endif  // NE10_H
