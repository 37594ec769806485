// SPDX-License-Identifier: GPL-3.0-or-later
// noisy_copy must match the reference generator bit for bit. The reference here is
// CPython's random module (random.Random(42) seeds MT19937 with init_by_array([42]);
// gauss() is the same Box-Muller with a cached second value), run as a separate process.
#include "tuning/noisy_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "run_tool.h"
#include "scratch_dir.h"

namespace vocette {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

constexpr const char* kReferenceScript = R"PY(
import math, random, struct, sys
data = open(sys.argv[1], 'rb').read()
n = len(data) // 2
xs = struct.unpack('<%dh' % n, data)
s = 0.0
for x in xs:
    s += float(x) * float(x)
rms = math.sqrt(s / n)
rng = random.Random(42)
out = []
for x in xs:
    g = rng.gauss(0.0, 1.0)
    out.append(max(-32768, min(32767, round(x + g * rms / 10))))
open(sys.argv[2], 'wb').write(struct.pack('<%dh' % n, *out))
)PY";

std::vector<std::uint8_t> to_bytes(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (auto s : samples) {
    const auto v = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

std::vector<std::uint8_t> reference_noisy_copy(const std::vector<std::uint8_t>& input) {
  test::ScratchDir dir;
  const auto script = dir.path() / "reference.py";
  const auto in = dir.path() / "in.raw";
  const auto out = dir.path() / "out.raw";
  std::ofstream(script) << kReferenceScript;
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()),
             static_cast<std::streamsize>(input.size()));
  auto ran = test::run_tool({kPython, script.string(), in.string(), out.string()});
  EXPECT_TRUE(ran.has_value()) << ran.error();
  std::ifstream result(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>()};
}

TEST(Mt19937, MatchesPublishedInitByArrayOutputs) {
  // First outputs of the reference mt19937ar.c test program.
  const std::uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
  Mt19937 gen(key);
  for (std::uint32_t expected : {1067595299U, 955945823U, 477289528U, 4107218783U, 4228976476U}) {
    EXPECT_EQ(gen.next_u32(), expected);
  }
}

TEST(Mt19937, Key42GivesPythonsFirstRandom) {
  const std::uint32_t key[] = {42};
  Mt19937 gen(key);
  EXPECT_EQ(gen.next_double(), 0.6394267984578837);  // random.seed(42); random.random()
}

struct NoisyCase {
  const char* name;
  std::vector<std::int16_t> samples;
};

std::vector<NoisyCase> noisy_cases() {
  std::vector<std::int16_t> tone;
  for (int i = 0; i < 16001; ++i) {  // odd count: the last normal value comes from a fresh pair
    tone.push_back(static_cast<std::int16_t>(std::lround(8000.0 * std::sin(i * 0.0345))));
  }
  std::vector<std::int16_t> full_scale;
  for (int i = 0; i < 4000; ++i) full_scale.push_back(i % 2 ? 32767 : -32768);
  std::vector<std::int16_t> quiet;  // small noise: many values land on .5 boundaries of rounding
  for (int i = 0; i < 3000; ++i) quiet.push_back(static_cast<std::int16_t>(i % 3 - 1));
  return {{"tone", tone}, {"full_scale", full_scale}, {"quiet", quiet}, {"single", {1234}}};
}

TEST(NoisyCopy, MatchesIndependentReferenceGenerator) {
  // scripts/setup installs it; without it the bit-for-bit claim would go unchecked.
  ASSERT_TRUE(std::filesystem::exists(kPython)) << kPython << " is not installed";
  for (const auto& c : noisy_cases()) {
    SCOPED_TRACE(c.name);
    const auto input = to_bytes(c.samples);
    auto mine = noisy_copy(input);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->size(), input.size());
    EXPECT_EQ(*mine, reference_noisy_copy(input));
    EXPECT_EQ(*mine, *noisy_copy(input)) << "a second call must give the same noise";
  }
}

TEST(NoisyCopy, SilenceStaysSilent) {
  const std::vector<std::uint8_t> zeros(6400, 0);
  EXPECT_EQ(noisy_copy(zeros).value(), zeros);
}

TEST(NoisyCopy, FullScaleInputIsClampedNotWrapped) {
  const auto input = to_bytes(std::vector<std::int16_t>(1000, 32767));
  // rms is 32767, so the noise is large; positive noise must saturate, never wrap negative.
  const auto out = noisy_copy(input).value();
  int saturated = 0;
  for (std::size_t i = 0; i < out.size(); i += 2) {
    const auto v = static_cast<std::int16_t>(out[i] | (out[i + 1] << 8));
    EXPECT_GT(v, 0);
    saturated += v == 32767;
  }
  EXPECT_GT(saturated, 100);
}

TEST(NoisyCopy, RejectsEmptyAndOddInput) {
  for (std::size_t size : {0U, 1U, 3U}) {
    const std::vector<std::uint8_t> input(size, 0);
    auto result = noisy_copy(input);
    ASSERT_FALSE(result.has_value()) << size;
    EXPECT_EQ(result.error(), "Expected nonempty S16LE PCM");
  }
}

}  // namespace
}  // namespace vocette
