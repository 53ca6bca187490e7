// The voice codec: a sequence worked out by hand from the IMA ADPCM tables, the frame's limits, the
// state carried in each frame, and what the codec keeps of a voice-band tone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/services/adpcm.h"
#include "tests/support/tone.h"

namespace vlm {
namespace {

using ::testing::ElementsAre;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// From predictor 0, index 0 (step 7):
//   100: diff 100 >= 7, >= 3, >= 1 -> code 7, delta 0+7+3+1 = 11, predictor 11, index 0+8 = 8 (step 16)
//    50: diff 39 >= 16, >= 8, >= 4 -> code 7, delta 2+16+8+4 = 30, predictor 41, index 16 (step 34)
//   -30: diff -71, 71 >= 34, 37 >= 17, 20 >= 8 -> code 8|7 = 15, delta 4+34+17+8 = 63, predictor -22,
//        index 24 (step 73)
//  1000: diff 1022 >= 73, >= 36, >= 18 -> code 7, delta 9+73+36+18 = 136, predictor 114, index 32
// Two codes a byte, the earlier one low: 0x77, then 0x7F.
TEST(Adpcm, EncodesASequenceWorkedOutByHand) {
  adpcm s;
  std::string frame;
  const std::vector<std::int16_t> in = {100, 50, -30, 1000};
  encodeFrame(s, frame, in);
  EXPECT_EQ(frame, bytes({0x00, 0x00, 0x00, 0x77, 0x7F}));
  EXPECT_EQ(s.predictor, 114);
  EXPECT_EQ(s.index, 32);
  EXPECT_THAT(*decodeFrame(frame), ElementsAre(11, 41, -22, 114));

  // The next frame starts from where this one left off: 114 little-endian, index 32.
  std::string next;
  encodeFrame(s, next, std::vector<std::int16_t>{114, 114});
  EXPECT_EQ(next.substr(0, 3), bytes({0x72, 0x00, 0x20}));
}

TEST(Adpcm, SampleCodesFollowTheTables) {
  adpcm s;
  EXPECT_EQ(encodeSample(s, 100), 7);
  EXPECT_EQ(s.predictor, 11);
  adpcm d;
  EXPECT_EQ(decodeSample(d, 7), 11);
  EXPECT_EQ(d.index, 8);
  // A small code moves the index down, never below 0.
  adpcm low;
  EXPECT_EQ(decodeSample(low, 1), 1);  // delta 0 + 7 >> 2
  EXPECT_EQ(low.index, 0);
  // A negative header predictor is read as signed.
  adpcm n{.predictor = -300, .index = 5};
  std::string frame;
  encodeFrame(n, frame, std::vector<std::int16_t>{-300, -300});
  EXPECT_EQ(frame.substr(0, 3), bytes({0xD4, 0xFE, 0x05}));
}

TEST(Adpcm, RefusesFramesOutsideItsLimits) {
  struct tc {
    const char* what;
    std::string frame;
    bool taken;
  } cases[] = {
      {"empty", "", false},
      {"header only (3 bytes)", bytes({0, 0, 0}), false},
      {"one data byte (4 bytes)", bytes({0, 0, 0, 0x11}), true},
      {"4,099 bytes", std::string(3, '\0') + std::string(4096, '\x11'), true},
      {"4,100 bytes", std::string(3, '\0') + std::string(4097, '\x11'), false},
      {"index 88", bytes({0, 0, 88, 0x11}), true},
      {"index 89", bytes({0, 0, 89, 0x11}), false},
      {"index 255", bytes({0, 0, 255, 0x11}), false},
  };
  for (const auto& c : cases) {
    auto out = decodeFrame(c.frame);
    EXPECT_EQ(out.has_value(), c.taken) << c.what;
    if (out) {
      EXPECT_EQ(out->size(), (c.frame.size() - 3) * 2) << c.what;
    }
  }
}

TEST(Adpcm, AnOddLastSampleIsLeftOut) {
  auto in = testing::tone(1000, 16'000, 321);
  adpcm a, b;
  std::string odd, even;
  encodeFrame(a, odd, in);
  encodeFrame(b, even, std::span(in).first(320));
  EXPECT_EQ(odd, even);
  EXPECT_EQ(odd.size(), 163u);
  EXPECT_EQ(a.predictor, b.predictor);
  EXPECT_EQ(a.index, b.index);
}

TEST(Adpcm, FullScaleStaysInRange) {
  for (std::int16_t v : {std::int16_t{32767}, std::int16_t{-32768}}) {
    adpcm s;
    std::vector<std::int16_t> in(2000, v);
    // Alternating extremes drive the step to its largest.
    for (std::size_t i = 1000; i < in.size(); i += 2) in[i] = static_cast<std::int16_t>(-1 - v);
    std::string frame;
    encodeFrame(s, frame, in);
    EXPECT_GE(s.predictor, -32768);
    EXPECT_LE(s.predictor, 32767);
    EXPECT_GE(s.index, 0);
    EXPECT_LE(s.index, 88);
  }
  // Every code from the largest step, on either side of the range.
  for (std::int32_t start : {32767, -32768}) {
    for (std::uint8_t code = 0; code < 16; code++) {
      adpcm s{.predictor = start, .index = 88};
      std::int16_t out = decodeSample(s, code);
      EXPECT_EQ(out, s.predictor);
      EXPECT_EQ(s.index, code & 4 ? 88 : 87);
    }
  }
}

TEST(Adpcm, EachFrameDecodesOnItsOwn) {
  auto in = testing::tone(440, 16'000, 640);
  adpcm s;
  std::string first, second;
  encodeFrame(s, first, std::span(in).first(320));
  encodeFrame(s, second, std::span(in).subspan(320));
  // A decoder that saw the first frame and went on with the second's codes, ignoring its header...
  adpcm running{.predictor = 0, .index = 0};
  std::vector<std::int16_t> continued;
  for (const std::string* f : {&first, &second})
    for (std::size_t i = 3; i < f->size(); i++) {
      auto b = static_cast<std::uint8_t>((*f)[i]);
      continued.push_back(decodeSample(running, b & 15));
      continued.push_back(decodeSample(running, b >> 4));
    }
  // ...gives what the second frame gives alone: its header holds exactly the coder's state.
  auto alone = decodeFrame(second);
  ASSERT_TRUE(alone);
  EXPECT_EQ(std::vector<std::int16_t>(continued.begin() + 320, continued.end()), *alone);
  EXPECT_EQ(std::vector<std::int16_t>(continued.begin(), continued.begin() + 320), *decodeFrame(first));
}

TEST(Adpcm, AOneKilohertzToneKeepsItsSignal) {
  auto in = testing::tone(1000, 16'000, 16'000, 16'000);
  adpcm s;
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < in.size(); i += 320) {
    std::string frame;
    encodeFrame(s, frame, std::span(in).subspan(i, 320));
    auto d = decodeFrame(frame);
    ASSERT_TRUE(d);
    out.insert(out.end(), d->begin(), d->end());
  }
  // The coder takes a few samples to reach the tone's steps; the rest is what matters.
  std::vector<std::int16_t> want(in.begin() + 160, in.end()), got(out.begin() + 160, out.end());
  EXPECT_GT(testing::snrDb(want, got), 20);
  EXPECT_GT(testing::toneShare(got, 16'000, 1000), 0.95);
}

}  // namespace
}  // namespace vlm
