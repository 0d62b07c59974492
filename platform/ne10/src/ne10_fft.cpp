// Ne10's complex FFT entry points over KissFFT.
//
// KissFFT plans one direction per configuration and leaves its inverse unscaled, so a plan here
// holds a forward and an inverse KissFFT configuration and the inverse applies Ne10's 1/N scale.
// KissFFT would plan any length; Ne10 plans only lengths whose prime factors are 2, 3 and 5, so
// the others are refused here as Ne10 refuses them.
#include <kiss_fft.h>

#include <initializer_list>
#include <new>

#include "NE10.h"

struct ne10_fft_state_float32_t {
  ne10_int32_t nfft;
  kiss_fft_cfg forward;
  kiss_fft_cfg inverse;
};

namespace {

// Returns whether n > 0 has no prime factor other than 2, 3 and 5.
bool has_only_factors_2_3_5(ne10_int32_t n) {
  if (n <= 0) {
    return false;
  }
  for (ne10_int32_t factor : {2, 3, 5}) {
    while (n % factor == 0) {
      n /= factor;
    }
  }
  return n == 1;
}

}  // namespace

// The two sample types are the same pair of floats, so buffers pass to KissFFT unchanged.
static_assert(sizeof(ne10_fft_cpx_float32_t) == sizeof(kiss_fft_cpx), "sample layouts differ");
static_assert(alignof(ne10_fft_cpx_float32_t) == alignof(kiss_fft_cpx), "sample layouts differ");

extern "C" {

ne10_result_t ne10_init(void) { return NE10_OK; }

ne10_fft_cfg_float32_t ne10_fft_alloc_c2c_float32_neon(ne10_int32_t nfft) {
  if (!has_only_factors_2_3_5(nfft)) {
    return nullptr;
  }
  auto* state = new (std::nothrow) ne10_fft_state_float32_t{nfft, nullptr, nullptr};
  if (state == nullptr) {
    return nullptr;
  }
  state->forward = kiss_fft_alloc(nfft, 0, nullptr, nullptr);
  state->inverse = kiss_fft_alloc(nfft, 1, nullptr, nullptr);
  if (state->forward == nullptr || state->inverse == nullptr) {
    ne10_fft_destroy_c2c_float32(state);
    return nullptr;
  }
  return state;
}

void ne10_fft_c2c_1d_float32_neon(ne10_fft_cpx_float32_t* fout, ne10_fft_cpx_float32_t* fin,
                                  ne10_fft_cfg_float32_t cfg, ne10_int32_t inverse_fft) {
  const auto* in = reinterpret_cast<const kiss_fft_cpx*>(fin);
  auto* out = reinterpret_cast<kiss_fft_cpx*>(fout);
  if (inverse_fft == 0) {
    kiss_fft(cfg->forward, in, out);
    return;
  }
  kiss_fft(cfg->inverse, in, out);
  const ne10_float32_t scale = 1.0f / static_cast<ne10_float32_t>(cfg->nfft);
  for (ne10_int32_t k = 0; k < cfg->nfft; ++k) {
    fout[k].r *= scale;
    fout[k].i *= scale;
  }
}

void ne10_fft_destroy_c2c_float32(ne10_fft_cfg_float32_t cfg) {
  if (cfg == nullptr) {
    return;
  }
  kiss_fft_free(cfg->forward);
  kiss_fft_free(cfg->inverse);
  delete cfg;
}

}  // extern "C"
