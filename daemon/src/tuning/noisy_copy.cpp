// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuning/noisy_copy.h"

#include <cfenv>
#include <cmath>
#include <numbers>
#include <optional>

namespace vocette {

namespace {

// Adds repeatable Gaussian noise to 16-bit audio. A Mersenne Twister with a fixed key supplies
// uniform numbers, NormalSource turns them into normal values two at a time, and noisy_copy scales
// one of these per sample by the loudness of the recording. The output depends on the exact order
// of the draws, so adding, dropping or swapping a call to the generator changes the samples that
// follow.
constexpr std::size_t kN = 624;
constexpr std::size_t kM = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpperMask = 0x80000000U;
constexpr std::uint32_t kLowerMask = 0x7fffffffU;

// Box-Muller with the second value of each pair kept for the next call.
class NormalSource {
 public:
  explicit NormalSource(Mt19937& gen) : gen_(gen) {}
  double next() {
    if (cached_) {
      const double v = *cached_;
      cached_.reset();
      return v;
    }
    // The first draw sets the angle and the second the radius; exchanging them would give
    // different noise.
    const double u1 = gen_.next_double();
    const double u2 = gen_.next_double();
    const double angle = u1 * (2.0 * std::numbers::pi);
    // u2 is below 1, so the logarithm gets a value above 0 and the radius stays finite.
    const double radius = std::sqrt(-2.0 * std::log(1.0 - u2));
    cached_ = radius * std::sin(angle);
    return radius * std::cos(angle);
  }

 private:
  Mt19937& gen_;
  std::optional<double> cached_;
};

}  // namespace

Mt19937::Mt19937(std::span<const std::uint32_t> key) {
  seed(19650218U);
  std::size_t i = 1;
  std::size_t j = 0;
  const std::size_t key_length = key.size();
  // Runs for 624 rounds, or for the key length if that is longer. The key needs at least one word,
  // since key[0] is read at once; with a single word, j returns to 0 each time and that word is
  // mixed into every round.
  for (std::size_t k = (kN > key_length ? kN : key_length); k > 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525U)) + key[j] +
             static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= kN) {
      mt_[0] = mt_[kN - 1];
      i = 1;
    }
    if (j >= key_length) j = 0;
  }
  for (std::size_t k = kN - 1; k > 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941U)) -
             static_cast<std::uint32_t>(i);
    ++i;
    if (i >= kN) {
      mt_[0] = mt_[kN - 1];
      i = 1;
    }
  }
  // A nonzero first word rules out an all-zero state, from which the generator would produce only
  // zeros.
  mt_[0] = 0x80000000U;
  index_ = kN;
}

void Mt19937::seed(std::uint32_t s) {
  mt_[0] = s;
  for (std::size_t i = 1; i < kN; ++i) {
    mt_[i] = 1812433253U * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  index_ = kN;
}

void Mt19937::twist() {
  // The state is updated in place and in rising order: from k = 227 on, (k + 397) % 624 refers to
  // words this loop has already replaced, as the algorithm requires.
  for (std::size_t k = 0; k < kN; ++k) {
    const std::uint32_t y = (mt_[k] & kUpperMask) | (mt_[(k + 1) % kN] & kLowerMask);
    mt_[k] = mt_[(k + kM) % kN] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
  }
  index_ = 0;
}

std::uint32_t Mt19937::next_u32() {
  if (index_ >= kN) twist();
  std::uint32_t y = mt_[index_++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

double Mt19937::next_double() {
  // Keeps 27 bits of one draw and 26 of the next. a * 2^26 + b is below 2^53, so it fits a double
  // exactly, and dividing by 2^53 keeps the result under 1.
  const std::uint32_t a = next_u32() >> 5;
  const std::uint32_t b = next_u32() >> 6;
  return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) *
         (1.0 / 9007199254740992.0);
}

std::expected<std::vector<std::uint8_t>, std::string> noisy_copy(
    std::span<const std::uint8_t> pcm) {
  if (pcm.empty() || pcm.size() % 2 != 0) {
    return std::unexpected(std::string("Expected nonempty S16LE PCM"));
  }
  const std::size_t n = pcm.size() / 2;
  auto sample = [&](std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                     static_cast<std::uint16_t>(pcm[2 * i + 1] << 8));
  };
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = sample(i);
    sum += x * x;
  }
  // Silence has an RMS of 0, so its noise is 0 too and the copy equals the input.
  const double rms = std::sqrt(sum / static_cast<double>(n));

  const std::uint32_t key[] = {42U};
  Mt19937 gen(key);
  NormalSource normal(gen);

  // nearbyint rounds per the current mode; pin it to ties-to-even for this loop.
  const int saved_mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  std::vector<std::uint8_t> out;
  out.reserve(pcm.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double g = normal.next();
    // At an RMS of 1000, a normal value of 1.5 adds 150, so a sample of 200 becomes 350.
    double y = std::nearbyint(static_cast<double>(sample(i)) + g * rms / 10.0);
    // Clamped before the cast, because converting a double outside the int16_t range is undefined:
    // 32700 plus 150 is stored as 32767.
    if (y < -32768.0) y = -32768.0;
    if (y > 32767.0) y = 32767.0;
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(y));
    out.push_back(static_cast<std::uint8_t>(v & 0xffU));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  // The rounding mode belongs to the calling thread, so the caller's setting is put back.
  std::fesetround(saved_mode);
  return out;
}

}  // namespace vocette
