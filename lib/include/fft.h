// FFT: a complex single-precision discrete Fourier transform of one fixed length, forward and
// inverse, over Ne10's NEON complex FFT; and the table of lengths it plans for.
//
// The forward transform is unscaled; the inverse is scaled by 1/len, so ifft(fft(x)) returns x
// up to rounding. Real signals are transformed as complex ones with zero imaginary parts, giving
// the full spectrum of len bins. Only the table's lengths are planned. Six of them, 20, 24, 36,
// 40, 48 and 60, for which Ne10's NEON transform is wrong, are computed by the library itself, by
// a mixed-radix FFT in double precision with each bin rounded to float once, with the same bits
// on every architecture.
//
// clang-format off
//   FFT fft(get_fft_size_ceil(1000));                               // 1000 is in the table
//   std::vector<std::complex<float>> spectrum = fft.fft(samples);   // samples.size() == 1000
//   std::vector<std::complex<float>> back = fft.ifft(spectrum);     // back ~ samples
// clang-format on
//
// Thread-safety: an FFT object is used from one thread at a time; separate objects are
// independent, and may be constructed on several threads at once (the constructors serialise
// their calls of ne10_init, which writes Ne10's process-wide state). The length functions are
// thread-safe.
#ifndef BLOCKSUPPORT_FFT_H
#define BLOCKSUPPORT_FFT_H

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

#include "blocksupport_export.h"

// A planned transform of one length. Owns its Ne10 configuration exclusively, so it is neither
// copied nor assigned. No work buffers persist between calls: a complex transform from one vector
// into another allocates nothing; one of real input, or with in and out the same vector, allocates
// one array of len samples and frees it before returning.
class BLOCKSUPPORT_EXPORT FFT {
 public:
  // Plans transforms of len points. Throws std::runtime_error "Failed to allocate FFT
  // configuration." when len is not a table length (one from get_fft_size_floor /
  // get_fft_size_ceil), without calling Ne10, or when Ne10 cannot plan it or memory runs out; and
  // "Failed to initialize FFT." when Ne10 fails to initialise.
  explicit FFT(std::size_t len);
  virtual ~FFT();

  FFT(const FFT&) = delete;
  FFT& operator=(const FFT&) = delete;

  // Writes the forward transform of in into the existing elements of out. Both must hold len
  // elements, else std::invalid_argument is thrown, naming both lengths, and out is unchanged;
  // out is also unchanged when an allocation fails (std::bad_alloc). in and out may be the same
  // vector.
  void fft(const std::vector<std::complex<float>>& in, std::vector<std::complex<float>>& out);
  // Writes the inverse transform of in, scaled by 1/len, into out; as the forward form otherwise.
  void ifft(const std::vector<std::complex<float>>& in, std::vector<std::complex<float>>& out);
  // Returns the forward transform of in, len elements; in must hold len elements, else
  // std::invalid_argument.
  std::vector<std::complex<float>> fft(const std::vector<std::complex<float>>& in);
  // Returns the inverse transform of in, scaled by 1/len; as the returning fft otherwise.
  std::vector<std::complex<float>> ifft(const std::vector<std::complex<float>>& in);
  // Writes the forward transform of the real signal in (imaginary parts zero) into out: the full
  // spectrum, whose bin len - k is the conjugate of bin k up to rounding. Sizes as above.
  void fft(const std::vector<float>& in, std::vector<std::complex<float>>& out);
  // Returns the forward transform of the real signal in, len elements.
  std::vector<std::complex<float>> fft(const std::vector<float>& in);

 private:
  struct Impl;

  std::size_t len;
  // Holds the Ne10 configuration, whose handle is null until construction succeeds, or the
  // twiddles of a length computed by the library itself.
  std::unique_ptr<Impl> impl;
};

// Returns the largest table length not above n, or the smallest length, 4, when n is below it.
// The table holds the 1406 lengths from 4 to 2125764000 that are multiples of 4 and have no
// prime factor other than 2, 3 and 5; n above the last gives the last.
BLOCKSUPPORT_EXPORT std::size_t get_fft_size_floor(std::size_t n);

// Returns the smallest table length not below n, or the largest, 2125764000, when n is above it.
BLOCKSUPPORT_EXPORT std::size_t get_fft_size_ceil(std::size_t n);

#endif  // BLOCKSUPPORT_FFT_H
