// SPDX-License-Identifier: GPL-3.0-or-later
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/bounded_json.h"

namespace vocette {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Compact text keeps integers and floats apart (1520 vs 1520.0).
std::string sanitized(const std::string& input) {
  // Members come out in alphabetical order because nlohmann's default object sorts its keys, so
  // expected texts are alphabetical whatever the order of the input. Malformed input throws here,
  // so each row's input must be valid JSON.
  return sanitize_measurement(json::parse(input)).dump();
}

// One row of the table. The name also becomes the test's suffix, so it must be unique and hold
// only letters, digits and underscores; expected is the exact dumped text.
struct SanitizeCase {
  const char* name;
  const char* input;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the struct. Without it a failure would print the row as raw bytes.
void PrintTo(const SanitizeCase& c, std::ostream* os) {
  *os << c.name;
}

class SanitizeTest : public testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTest, FiltersToSchema) {
  EXPECT_EQ(sanitized(GetParam().input), GetParam().expected) << GetParam().input;
}

// 1.2345 lies half-way between 1.234 and 1.235 and goes to the even 1.234, while 0.0035 goes up to
// 0.004. The bounds apply to the value before rounding: 86400000.0001 would round to the permitted
// 86400000.0 and -0.0001 to zero, yet both are dropped. The upper bound is 24 * 60 * 60 * 1000
// milliseconds. For threads, 4294967297 is 2^32 + 1 and would pass as 1 if it were narrowed to 32
// bits before the range check. A bad member is dropped alone, and its valid neighbours stay.
INSTANTIATE_TEST_SUITE_P(
    Measurements, SanitizeTest,
    testing::Values(
        // Numbers: rounding to 1/1000 with ties to even, bounds, types.
        SanitizeCase{"integer_becomes_float", R"({"audio_ms":1520})", R"({"audio_ms":1520.0})"},
        SanitizeCase{"rounds_down", R"({"audio_ms":1.2345})", R"({"audio_ms":1.234})"},
        SanitizeCase{"tie_to_even_up", R"({"audio_ms":0.0035})", R"({"audio_ms":0.004})"},
        SanitizeCase{"rounds_up", R"({"audio_ms":1.2346})", R"({"audio_ms":1.235})"},
        SanitizeCase{"below_resolution", R"({"audio_ms":0.0004})", R"({"audio_ms":0.0})"},
        SanitizeCase{"one_day_stays", R"({"queue_ms":86400000})", R"({"queue_ms":86400000.0})"},
        SanitizeCase{"over_one_day", R"({"queue_ms":86400000.0001})", "{}"},
        SanitizeCase{"negative", R"({"load_ms":-5})", "{}"},
        SanitizeCase{"tiny_negative", R"({"load_ms":-0.0001})", "{}"},
        SanitizeCase{"negative_zero_stays", R"({"load_ms":-0.0})", R"({"load_ms":-0.0})"},
        SanitizeCase{"string_number", R"({"mel_ms":"12"})", "{}"},
        SanitizeCase{"huge_unsigned", R"({"mel_ms":18446744073709551615})", "{}"},
        SanitizeCase{"bool_is_not_number", R"({"mel_ms":true})", "{}"},
        SanitizeCase{"exponent_form", R"({"peak_rss_mib":1.5e2})", R"({"peak_rss_mib":150.0})"},
        SanitizeCase{"every_numeric_key",
                     R"({"audio_ms":1,"endpoint_ms":2,"queue_ms":3,"initialization_ms":4,
                         "load_ms":5,"mel_ms":6,"encode_ms":7,"decode_ms":8,
                         "batch_decode_ms":9,"sample_ms":10,"inference_ms":11,
                         "delivery_ms":12,"peak_rss_mib":13,"state_initialization_ms":14,
                         "state_release_ms":15,"prompt_decode_ms":16})",
                     R"({"audio_ms":1.0,"batch_decode_ms":9.0,"decode_ms":8.0,)"
                     R"("delivery_ms":12.0,"encode_ms":7.0,"endpoint_ms":2.0,)"
                     R"("inference_ms":11.0,"initialization_ms":4.0,"load_ms":5.0,)"
                     R"("mel_ms":6.0,"peak_rss_mib":13.0,"prompt_decode_ms":16.0,)"
                     R"("queue_ms":3.0,"sample_ms":10.0,"state_initialization_ms":14.0,)"
                     R"("state_release_ms":15.0})"},
        // "threads": integers 1..256 only.
        SanitizeCase{"threads_kept_as_integer", R"({"threads":4})", R"({"threads":4})"},
        SanitizeCase{"threads_bounds", R"({"threads":1})", R"({"threads":1})"},
        SanitizeCase{"threads_upper_bound", R"({"threads":256})", R"({"threads":256})"},
        SanitizeCase{"threads_zero", R"({"threads":0})", "{}"},
        SanitizeCase{"threads_too_many", R"({"threads":257})", "{}"},
        SanitizeCase{"threads_beyond_32_bits", R"({"threads":4294967297})", "{}"},
        SanitizeCase{"threads_negative", R"({"threads":-4})", "{}"},
        SanitizeCase{"threads_float", R"({"threads":4.0})", "{}"},
        SanitizeCase{"threads_string", R"({"threads":"4"})", "{}"},
        // Enumerations: exact words only.
        SanitizeCase{"every_enumeration",
                     R"({"endpoint_reason":"max-duration","phase":"warm","kind":"benchmark",
                         "backend":"unknown","model":"small","status":"timeout",
                         "engine":"vad","fallback":"gpu_failed"})",
                     R"({"backend":"unknown","endpoint_reason":"max-duration",)"
                     R"("engine":"vad","fallback":"gpu_failed","kind":"benchmark",)"
                     R"("model":"small","phase":"warm","status":"timeout"})"},
        SanitizeCase{"other_model", R"({"model":"medium","kind":"final"})", R"({"kind":"final"})"},
        SanitizeCase{"capitalised_backend", R"({"backend":"CPU"})", "{}"},
        SanitizeCase{"word_with_space", R"({"status":"success "})", "{}"},
        SanitizeCase{"word_not_string", R"({"kind":1})", "{}"},
        SanitizeCase{"word_of_other_key", R"({"phase":"final"})", "{}"},
        // Everything else goes.
        SanitizeCase{"unknown_members",
                     R"({"text":"secret words","metrics":{"audio_ms":5},"audio_ms":{"x":1},
                         "AUDIO_MS":3,"kind":"final"})",
                     R"({"kind":"final"})"},
        SanitizeCase{"null", "null", "{}"}, SanitizeCase{"array", R"([{"audio_ms":1}])", "{}"},
        SanitizeCase{"number", "12", "{}"}, SanitizeCase{"string", R"("final")", "{}"}),
    [](const testing::TestParamInfo<SanitizeCase>& info) { return std::string(info.param.name); });

// Sanitising must be idempotent, because validate_report sanitises measurements that record has
// already sanitised. Here 0.0035 becomes 0.004 on the first pass and must stay 0.004 on the
// second.
TEST(SanitizeTest, ResultIsAlreadySanitised) {
  const json once = sanitize_measurement(
      json::parse(R"({"audio_ms":0.0035,"threads":8,"kind":"final","load_ms":-0.0,"text":"x"})"));
  EXPECT_EQ(sanitize_measurement(once).dump(), once.dump());
}

// The report layout relies on floats of the form k/1000 printing in their
// shortest fixed form with a fractional part; check against std::to_chars.
TEST(ReportLayoutTest, FloatsPrintShortestFixedWithFraction) {
  // The fixed seed makes repeated runs with the same standard library draw the same samples, so a
  // failing k can be reproduced.
  std::mt19937_64 rng(7);
  // The upper end is 86400000.000 ms, the one-day bound, counted in thousandths. It does not fit
  // in 32 bits, hence the 64-bit type.
  std::uniform_int_distribution<std::int64_t> thousandths(0, 86'400'000'000);
  // Hand-picked edges: zero, the smallest step 0.001, both sides of a whole number (0.999, 1.0,
  // 1.001), and the bound with its nearest lower neighbour.
  std::vector<std::int64_t> samples = {
      0, 1, 4, 10, 999, 1000, 1001, 1'520'000, 86'400'000'000, 86'399'999'999};
  for (int i = 0; i < 200'000; ++i) samples.push_back(thousandths(rng));
  for (std::int64_t k : samples) {
    // Every k is within bounds, so audio_ms is present in the result and the lookups below find
    // it.
    const json m = sanitize_measurement(json{{"audio_ms", static_cast<double>(k) / 1000.0}});
    char buf[64];
    // Without a precision argument, to_chars writes the fewest digits that read back as the same
    // double, and the fixed format rules out an exponent.
    auto end =
        std::to_chars(buf, buf + sizeof buf, m["audio_ms"].get<double>(), std::chars_format::fixed)
            .ptr;
    std::string expected(buf, end);
    // For k = 1520000 to_chars gives "1520" while the JSON text is "1520.0"; the suffix is what
    // keeps the value a float when it is read again.
    if (expected.find('.') == std::string::npos) expected += ".0";
    // ASSERT rather than EXPECT ends the loop at the first mismatch, instead of printing up to
    // 200,010 failures.
    ASSERT_EQ(m["audio_ms"].dump(), expected) << k;
  }
}

// Comparing the whole text pins down the two-space indent, the key order, the empty array on one
// line and the absence of a final newline.
TEST(MeasurementLogTest, EmptyReportHasFourLines) {
  MeasurementLog log;
  EXPECT_EQ(log.report(),
            "{\n"
            "  \"measurements\": [],\n"
            "  \"schema_version\": 1\n"
            "}");
}

TEST(MeasurementLogTest, ReportLayoutOfOneMeasurement) {
  MeasurementLog log;
  // Ids start at 1. The unknown "text" member must not reach the report, and the integer 1520 is
  // stored as a float.
  EXPECT_EQ(log.record(json{{"kind", "final"}, {"audio_ms", 1520}, {"text", "hello"}}), 1u);
  EXPECT_EQ(log.report(),
            "{\n"
            "  \"measurements\": [\n"
            "    {\n"
            "      \"audio_ms\": 1520.0,\n"
            "      \"kind\": \"final\"\n"
            "    }\n"
            "  ],\n"
            "  \"schema_version\": 1\n"
            "}");
}

TEST(MeasurementLogTest, LayoutOfIntegersEmptyObjectsAndNegativeZero) {
  MeasurementLog log;
  // An array is no measurement, but it still takes a slot and prints as {} on a single line rather
  // than as an opened, empty block.
  log.record(json::array());
  log.record(json{{"threads", 4}, {"load_ms", -0.0}, {"queue_ms", 86400000}});
  EXPECT_EQ(log.report(),
            "{\n"
            "  \"measurements\": [\n"
            "    {},\n"
            "    {\n"
            "      \"load_ms\": -0.0,\n"
            "      \"queue_ms\": 86400000.0,\n"
            "      \"threads\": 4\n"
            "    }\n"
            "  ],\n"
            "  \"schema_version\": 1\n"
            "}");
}

// Even input that is not an object uses up an id, so the caller always gets a ticket and the ids
// stay in step with the number of calls.
TEST(MeasurementLogTest, NonObjectsTakeIdsAsEmptyMeasurements) {
  MeasurementLog log;
  EXPECT_EQ(log.record(nullptr), 1u);
  EXPECT_EQ(log.record(json::array({1, 2})), 2u);
  EXPECT_EQ(json::parse(log.report())["measurements"], json::parse("[{},{}]"));
}

TEST(MeasurementLogTest, IdsWrapToOneAfterLargest) {
  // The constructor takes the last id already used. Starting from 4294967294, the next id is
  // 4294967295, and the one after that skips 0 and is 1.
  MeasurementLog log(std::numeric_limits<std::uint32_t>::max() - 1);
  EXPECT_EQ(log.record(json::object()), 4294967295u);
  EXPECT_EQ(log.record(json::object()), 1u);
  EXPECT_EQ(log.record(json::object()), 2u);
}

// Reads the values back through the report, oldest first. Each measurement must hold audio_ms,
// since the const operator[] has no defined result for a missing key.
std::vector<double> audio_ms_of(const MeasurementLog& log) {
  std::vector<double> values;
  const json report = json::parse(log.report());
  for (const json& m : report["measurements"]) values.push_back(m["audio_ms"]);
  return values;
}

TEST(MeasurementLogTest, HundredAndFirstRecordEvictsOldestWithItsPendingDelivery) {
  MeasurementLog log;
  const Instant t0{};
  // Fills the log to its capacity with audio_ms equal to the id, so the values in the report show
  // which entries survived.
  for (std::uint32_t i = 1; i <= 100; ++i) EXPECT_EQ(log.record(json{{"audio_ms", i}}), i);
  // Both of the oldest entries now wait for a delivery. Recording number 101 evicts id 1 only, and
  // its pending delivery has to go with it.
  log.register_delivery(1, t0);
  log.register_delivery(2, t0);
  EXPECT_EQ(log.record(json{{"audio_ms", 101}}), 101u);

  std::vector<double> expected;
  for (int i = 2; i <= 101; ++i) expected.push_back(i);
  EXPECT_EQ(audio_ms_of(log), expected);

  // The acknowledgement for the evicted id 1 must leave the report as it was. If entries were
  // found by position instead of by id, it could land on the measurement that is now first.
  const std::string before = log.report();
  log.report_delivery(1, t0 + 1s);
  EXPECT_EQ(log.report(), before);
  // The surviving entry still takes its delivery.
  log.report_delivery(2, t0 + 1s);
  // Index 0 is id 2 after the eviction, and one second is written as 1000.0 ms.
  EXPECT_EQ(json::parse(log.report())["measurements"][0]["delivery_ms"], 1000.0);
}

TEST(MeasurementLogTest, DeliveryAddsMillisecondsFromResultInstantOnce) {
  MeasurementLog log;
  const Instant result{};
  // The incoming delivery_ms of 5 is a valid number, so sanitising alone would keep it. The
  // measured delivery has to take its place.
  const auto id = log.record(json{{"kind", "final"}, {"delivery_ms", 5}});
  log.register_delivery(id, result);
  // Two hours are 2 * 3600 * 1000 = 7200000 ms. This call also uses up the pending registration,
  // so the later report of three hours changes nothing.
  log.report_delivery(id, result + 2h);
  json m = json::parse(log.report())["measurements"][0];
  EXPECT_EQ(m.dump(), R"({"delivery_ms":7200000.0,"kind":"final"})");

  // A second acknowledgement finds nothing pending.
  log.report_delivery(id, result + 3h);
  EXPECT_EQ(json::parse(log.report())["measurements"][0].dump(), m.dump());
}

TEST(MeasurementLogTest, DeliveryRoundsNanosecondsToThousandths) {
  MeasurementLog log;
  const Instant result = Instant{} + 5s;
  const auto id = log.record(json::object());
  log.register_delivery(id, result);
  // 1234567 ns are 1.234567 ms, which rounds to 1.235. A conversion to whole milliseconds first
  // would lose the fraction and give 1.0.
  log.report_delivery(id, result + 1234567ns);
  EXPECT_EQ(json::parse(log.report())["measurements"][0].dump(), R"({"delivery_ms":1.235})");
}

TEST(MeasurementLogTest, LaterRegistrationReplacesInstant) {
  MeasurementLog log;
  const auto id = log.record(json::object());
  log.register_delivery(id, Instant{} + 1s);
  log.register_delivery(id, Instant{} + 2s);
  // Measured from the second registration, 3 s - 2 s gives 1000.0; had the first been kept, the
  // result would be 2000.0.
  log.report_delivery(id, Instant{} + 3s);
  EXPECT_EQ(json::parse(log.report())["measurements"][0].dump(), R"({"delivery_ms":1000.0})");
}

// One delivery whose delay is out of range. after_result is added to the result's instant and may
// be negative.
struct DroppedDelivery {
  const char* name;
  std::chrono::nanoseconds after_result;
};

void PrintTo(const DroppedDelivery& c, std::ostream* os) {
  *os << c.name;
}

class DroppedDeliveryTest : public testing::TestWithParam<DroppedDelivery> {};

// The pending entry is consumed even when nothing is added.
TEST_P(DroppedDeliveryTest, AddsNothingAndForgetsTicket) {
  MeasurementLog log;
  // The result lies well after the clock's epoch, so that the instant one second before it is
  // still a positive time.
  const Instant result = Instant{} + 48h;
  const auto id = log.record(json{{"kind", "final"}});
  log.register_delivery(id, result);
  log.report_delivery(id, result + GetParam().after_result);
  // This delay of one second would be accepted and add 1000.0 if the first, refused report had
  // left the registration in place.
  log.report_delivery(id, result + 1s);
  EXPECT_EQ(json::parse(log.report())["measurements"][0].dump(), R"({"kind":"final"})");
}

// 24 h + 1 ms is 86400001 ms, just past the one-day bound, and -1 s stands for an acknowledgement
// stamped earlier than its result.
INSTANTIATE_TEST_SUITE_P(MeasurementLogTest, DroppedDeliveryTest,
                         testing::Values(DroppedDelivery{"more_than_a_day", 24h + 1ms},
                                         DroppedDelivery{"clock_before_result", -1s}),
                         [](const testing::TestParamInfo<DroppedDelivery>& info) {
                           return std::string(info.param.name);
                         });

// Registering an id that was never recorded must not create a measurement, and a report without a
// registration must not add a delay to one that exists.
TEST(MeasurementLogTest, UnknownTicketsAreIgnored) {
  MeasurementLog log;
  const auto id = log.record(json::object());
  log.register_delivery(id + 1, Instant{});  // never recorded
  log.report_delivery(id + 1, Instant{} + 1s);
  log.report_delivery(id, Instant{} + 1s);  // recorded, never registered
  EXPECT_EQ(json::parse(log.report())["measurements"][0].dump(), "{}");
}

TEST(MeasurementLogTest, ConcurrentRecordsGetDistinctIds) {
  MeasurementLog log;
  constexpr int kThreads = 4, kEach = 500;
  // The outer vector gets its full size before any thread starts, and each thread appends only to
  // its own inner vector, so the log is the only object the threads contend for.
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. The references
    // stay valid because every thread is joined before the locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ids[t].push_back(log.record(json{{"audio_ms", i}}));
        log.register_delivery(ids[t].back(), Instant{});
        // Each thread builds a report on every fiftieth round, so reading the log overlaps with
        // recording and registering in other threads.
        if (i % 50 == 0) (void)log.report();
      }
    });
  }
  // The ids may be read only after the joins, since nothing else orders the threads' writes before
  // the reads below.
  for (auto& th : threads) th.join();
  std::set<std::uint32_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // The set drops duplicates, so a size of 4 * 500 = 2000 means that no two records shared an id.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // With 2000 distinct ids counted from 1, a largest id of 2000 means that none was skipped
  // either.
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach));
  EXPECT_EQ(json::parse(log.report())["measurements"].size(), kMeasurementLogCapacity);
}

// Arrays nested to exactly the given depth: nested(3) is [[[]]].
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The default limit is 128 levels. Objects and arrays count alike: {"a":{"b":[1]}} is two objects
// and one array, so it passes a limit of 3 and fails a limit of 2.
TEST(BoundedJsonTest, NestingLimitIsInclusive) {
  EXPECT_TRUE(parse_bounded_json(nested(128)));
  EXPECT_FALSE(parse_bounded_json(nested(129)));
  EXPECT_FALSE(parse_bounded_json(nested(100'000)));
  EXPECT_TRUE(parse_bounded_json(R"({"a":{"b":[1]}})", 3));
  EXPECT_FALSE(parse_bounded_json(R"({"a":{"b":[1]}})", 2));
}

// One number the parser cannot hold used to void the whole text.
TEST(BoundedJsonTest, NumbersBeyondADoublesRangeReadAsNull) {
  // Ten to the power of 400 written as a plain integer, far above the largest double of about
  // 1.8e308. It has neither point nor exponent, so it covers a different number form from 1e400.
  const std::string huge_integer = "1" + std::string(400, '0');
  struct Case {
    std::string text;
    std::optional<json> value;
  };
  // Only overflow turns into null; 1e-400 underflows to 0.0. The same characters inside a string
  // or a key are left alone, even after an escaped quote. Accepting such numbers must not loosen
  // the grammar, so a trailing comma or stray text still fails, shown by nullopt. The bare null is
  // built with parentheses because json{nullptr} may make a one-element array.
  for (const Case& c : {
           Case{R"({"a":1e400,"b":2})", json{{"a", nullptr}, {"b", 2}}},
           Case{R"([-1E+400,1e-400,"1e400",0.5])", json{nullptr, 0.0, "1e400", 0.5}},
           Case{R"({"k\"1e400":[)" + huge_integer + "]}", json{{"k\"1e400", {nullptr}}}},
           Case{"1e400", json(nullptr)},
           Case{R"({"a":1e400,})", std::nullopt},
           Case{R"({"a":1e400 x})", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_bounded_json(c.text), c.value);
  }
  // The outer array makes 129 levels, so the depth limit has to hold for texts that contain an
  // oversized number too.
  EXPECT_FALSE(parse_bounded_json("[" + nested(128) + ",1e400]"));
}

// Space, tab, carriage return and line feed are allowed on either side of the value. A second
// value, an empty text and a string holding the byte 0xFF, which is never valid UTF-8, are all
// refused.
TEST(BoundedJsonTest, OnlyWhitespaceMayFollow) {
  EXPECT_TRUE(parse_bounded_json(" {\"a\":1} \n\t\r "));
  EXPECT_FALSE(parse_bounded_json("{\"a\":1} x"));
  EXPECT_FALSE(parse_bounded_json("{\"a\":1}{}"));
  EXPECT_FALSE(parse_bounded_json(""));
  EXPECT_FALSE(parse_bounded_json("\"\xff\""));
}

TEST(BoundedJsonTest, NulByteAnywhereIsInvalid) {
  using namespace std::string_literals;
  // The NUL stands after the value, at the very end, between trailing blanks, at the start and
  // inside a string. A parser that took NUL for the end of its input would accept the first three
  // texts. The s suffix and the std::string type keep the bytes that follow the NUL.
  for (const std::string& text :
       {R"({"status":"success","text":"hi"})"s + '\0' + "garbage", R"({"a":1})"s + '\0',
        R"({"a":1} )"s + '\0' + " ", '\0' + R"({"a":1})"s, R"({"a":"x)"s + '\0' + R"("})"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(parse_bounded_json(text));
  }
  EXPECT_EQ((*parse_bounded_json(R"({"a":"x\u0000"})"))["a"], "x"s + '\0');
}

// validate_report shows the same rule: with two schema_version members, the later one decides
// whether the report is supported.
TEST(BoundedJsonTest, DuplicateMemberKeepsLaterValue) {
  EXPECT_EQ((*parse_bounded_json(R"({"a":1,"a":2})"))["a"], 2);
}

// The same text an empty MeasurementLog reports. Accepted reports are rebuilt in this layout,
// whatever the spacing and member order of the input.
const std::string kEmptyReport = "{\n  \"measurements\": [],\n  \"schema_version\": 1\n}";

// ok tells whether expected is compared with the returned text or with the error. The texts are
// std::string because several rows are built by the helpers below.
struct ValidateCase {
  const char* name;
  std::string input;
  std::string expected;  // rebuilt text, or the failure text
  bool ok;
};

void PrintTo(const ValidateCase& c, std::ostream* os) {
  *os << c.name;
}

class ValidateReportTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateReportTest, ChecksAndRebuilds) {
  const auto& c = GetParam();
  auto result = validate_report(c.input);
  // This must be an ASSERT: with the wrong outcome, the next line would read a value or an error
  // that the result does not hold.
  ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error());
  EXPECT_EQ(c.ok ? *result : result.error(), c.expected);
}

// Trailing blanks are valid after a JSON value, so the default padding changes only the size. The
// size must not be smaller than the text, or resize would cut it.
std::string padded_to(std::string text, std::size_t size, char pad = ' ') {
  text.resize(size, pad);
  return text;
}

// The comma goes before every element but the first, so measurements_of(2) ends in [{},{}]}.
std::string measurements_of(int count) {
  std::string s = R"({"schema_version":1,"measurements":[)";
  for (int i = 0; i < count; ++i) s += i ? ",{}" : "{}";
  return s + "]}";
}

// For a total of 128 the inner arrays are 125 deep. total_depth must be at least 3, since a
// negative count would turn into a huge string length.
std::string with_nested_member(int total_depth) {
  // Three levels are the report object, the array and the measurement.
  return R"({"schema_version":1,"measurements":[{"kind":"final","x":)" + nested(total_depth - 3) +
         "}]}";
}

// What remains of with_nested_member once the unknown member "x" is dropped; its depth still
// counts while the text is parsed.
const std::string kOneFinal =
    "{\n  \"measurements\": [\n    {\n      \"kind\": \"final\"\n    }\n  ],\n"
    "  \"schema_version\": 1\n}";

// The checks run in a fixed order: size, JSON syntax and depth, schema_version, then measurements.
// Therefore an oversized run of x is reported as too large rather than invalid, and
// {"measurements":7} as unsupported. The version must be the integer 1, not 1.0 or "1".
// Out-of-range members such as threads 0 are dropped and their measurement stays, but an element
// that is not an object fails the whole report, whereas MeasurementLog::record stores such a value
// as {}.
INSTANTIATE_TEST_SUITE_P(
    Reports, ValidateReportTest,
    testing::Values(
        ValidateCase{"empty_measurements", R"({"schema_version":1,"measurements":[]})",
                     kEmptyReport, true},
        ValidateCase{"sanitises_and_drops_extra_members",
                     R"({"version":"x","schema_version":1,"measurements":[
                         {"audio_ms":1520,"text":"hi","threads":0,"load_ms":-1},{"x":1}]})",
                     "{\n  \"measurements\": [\n    {\n      \"audio_ms\": 1520.0\n    },\n"
                     "    {}\n  ],\n  \"schema_version\": 1\n}",
                     true},
        ValidateCase{"exactly_limit_is_checked_further",
                     padded_to(R"({"schema_version":1,"measurements":[]})", kMaxReportBytes),
                     kEmptyReport, true},
        ValidateCase{"over_limit_rejected_before_parsing",
                     padded_to(R"({"schema_version":1,"measurements":[]})", kMaxReportBytes + 1),
                     std::string(kReportTooLarge), false},
        ValidateCase{"size_checked_before_parsing", std::string(kMaxReportBytes + 1, 'x'),
                     std::string(kReportTooLarge), false},
        ValidateCase{"trailing_garbage", R"({"schema_version":1,"measurements":[]} x)",
                     std::string(kReportInvalid), false},
        ValidateCase{"not_json", "schema_version", std::string(kReportInvalid), false},
        ValidateCase{"byte_order_mark", "\xEF\xBB\xBF" + kEmptyReport, std::string(kReportInvalid),
                     false},
        ValidateCase{"nesting_128", with_nested_member(128), kOneFinal, true},
        ValidateCase{"nesting_129", with_nested_member(129), std::string(kReportInvalid), false},
        ValidateCase{"duplicate_later_wins",
                     R"({"schema_version":2,"measurements":[],"schema_version":1})", kEmptyReport,
                     true},
        ValidateCase{"duplicate_later_loses",
                     R"({"schema_version":1,"measurements":[],"schema_version":2})",
                     std::string(kReportUnsupported), false},
        ValidateCase{"top_level_array", "[]", std::string(kReportUnsupported), false},
        ValidateCase{"version_missing", R"({"measurements":[]})", std::string(kReportUnsupported),
                     false},
        ValidateCase{"version_2", R"({"schema_version":2,"measurements":[]})",
                     std::string(kReportUnsupported), false},
        ValidateCase{"version_float", R"({"schema_version":1.0,"measurements":[]})",
                     std::string(kReportUnsupported), false},
        ValidateCase{"version_string", R"({"schema_version":"1","measurements":[]})",
                     std::string(kReportUnsupported), false},
        ValidateCase{"version_checked_before_measurements", R"({"measurements":7})",
                     std::string(kReportUnsupported), false},
        ValidateCase{"measurements_missing", R"({"schema_version":1})",
                     std::string(kReportInvalidMeasurements), false},
        ValidateCase{"measurements_object", R"({"schema_version":1,"measurements":{}})",
                     std::string(kReportInvalidMeasurements), false},
        ValidateCase{"hundred_and_one", measurements_of(101),
                     std::string(kReportInvalidMeasurements), false},
        ValidateCase{"number_element", R"({"schema_version":1,"measurements":[{},3]})",
                     std::string(kReportInvalidMeasurements), false},
        ValidateCase{"null_element", R"({"schema_version":1,"measurements":[null]})",
                     std::string(kReportInvalidMeasurements), false}),
    [](const testing::TestParamInfo<ValidateCase>& info) { return std::string(info.param.name); });

// The hundred-element row is checked here, since its text is long.
TEST(ValidateReportTest, HundredEmptyMeasurements) {
  // One hundred is the largest accepted count; the row with 101 elements is refused.
  auto result = validate_report(measurements_of(100));
  ASSERT_TRUE(result);
  EXPECT_EQ(json::parse(*result)["measurements"].size(), 100u);
}

TEST(ValidateReportTest, DaemonReportPassesUnchanged) {
  MeasurementLog log;
  // A full log in which each entry carries every member the schema knows, with delivery_ms added
  // through the delivery calls, which makes the report long and covers each kind of value.
  for (int i = 0; i < 100; ++i) {
    log.record(json{{"audio_ms", i * 1.0005},
                    {"endpoint_ms", 0.0035},
                    {"queue_ms", 86400000},
                    {"initialization_ms", 1},
                    {"load_ms", -0.0},
                    {"mel_ms", 2.5},
                    {"encode_ms", 3},
                    {"decode_ms", 4},
                    {"batch_decode_ms", 5},
                    {"sample_ms", 6},
                    {"inference_ms", 7.123456},
                    {"peak_rss_mib", 812.25},
                    {"state_initialization_ms", 8},
                    {"state_release_ms", 9},
                    {"prompt_decode_ms", 10},
                    {"endpoint_reason", "silence"},
                    {"phase", "cold"},
                    {"kind", "final"},
                    {"backend", "gpu"},
                    {"model", "base"},
                    {"status", "success"},
                    {"engine", "resident"},
                    {"fallback", "gpu_failed"},
                    {"threads", 256}});
    // A fresh log numbers its records from 1, so the record made in round i has the id i + 1.
    log.register_delivery(static_cast<std::uint32_t>(i + 1), Instant{});
    // The extra 7 us give each delay a fraction, from 0.007 ms in the first round to 99.007 ms in
    // the last.
    log.report_delivery(static_cast<std::uint32_t>(i + 1), Instant{} + i * 1ms + 7us);
  }
  const std::string report = log.report();
  // The log's own full report must stay under the validator's size limit, or it would be refused
  // before it is parsed.
  EXPECT_LT(report.size(), kMaxReportBytes);
  auto rebuilt = validate_report(report);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  // Byte equality needs both rules tested above: sanitising a second time changes nothing, and the
  // log and the validator write the same layout.
  EXPECT_EQ(*rebuilt, report);
}

}  // namespace
}  // namespace vocette
