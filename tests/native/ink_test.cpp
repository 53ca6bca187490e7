// The drawing layer's model: strokes, whiteboard and laser as the overlay's commands change them,
// with its limits, and how its input is cut into lines.
#include "agent/native/linux/ink.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace vlm {
namespace {

TEST(Ink, ColoursAreSixHexDigitsElseTheDefault) {
  struct Case {
    const char* c;
    ink::rgb want;
  } cases[] = {
      {"#ff8000", {1, 128 / 255.0, 0}},
      {"#00FF00", {0, 1, 0}},
      {"red", ink::defaultColour},
      {"#12345", ink::defaultColour},
      {"#1234567", ink::defaultColour},
      {"#12345g", ink::defaultColour},
      {"", ink::defaultColour},
  };
  for (const Case& c : cases) EXPECT_EQ(ink::parseColour(c.c), c.want) << c.c;
  EXPECT_EQ(ink::defaultColour, (ink::rgb{225 / 255.0, 29 / 255.0, 72 / 255.0}));
}

TEST(Ink, StrokesGrowUndoClearAndTheBoardAndLaserSwitch) {
  ink::layer l;
  auto c = l.apply(R"({"op":"pts","id":1,"p":[0.1,0.2,0.3,0.4],"c":"#00ff00","w":0.02})");
  EXPECT_EQ(c.what, ink::change::grew);
  EXPECT_EQ(c.from, 0u);
  c = l.apply(R"({"op":"pts","id":1,"p":[0.5,0.6],"c":"#0000ff","w":0.5})");  // colour and width stay the first's
  EXPECT_EQ(c.what, ink::change::grew);
  EXPECT_EQ(c.from, 4u);
  ASSERT_EQ(l.strokes().size(), 1u);
  EXPECT_EQ(l.strokes()[0].p, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}));
  EXPECT_EQ(l.strokes()[0].colour, (ink::rgb{0, 1, 0}));
  EXPECT_EQ(l.strokes()[0].w, 0.02);
  EXPECT_EQ(std::tie(l.strokes()[0].minX, l.strokes()[0].minY, l.strokes()[0].maxX, l.strokes()[0].maxY),
            std::tuple(0.1, 0.2, 0.5, 0.6));
  l.apply(R"({"op":"pts","id":2,"p":[0.9,0.9]})");
  EXPECT_EQ(l.strokes()[1].colour, ink::defaultColour);

  // Lines that are not objects, unknown ops and points that are not all numbers change nothing.
  for (const char* nothing : {"not json", "[1,2]", R"({"op":"paint"})", R"({"op":"pts","id":1,"p":[0.1,"x"]})",
                              R"({"op":"pts","id":1,"p":"0.1"})", "{"})
    EXPECT_EQ(l.apply(nothing).what, ink::change::none) << nothing;
  EXPECT_EQ(l.strokes()[0].p.size(), 6u);

  EXPECT_EQ(l.apply(R"({"op":"undo"})").what, ink::change::all);
  EXPECT_EQ(l.strokes().size(), 1u);
  l.apply(R"({"op":"board","on":true})");
  EXPECT_TRUE(l.board());
  l.apply(R"({"op":"board"})");
  EXPECT_FALSE(l.board());
  l.apply(R"({"op":"clear"})");
  EXPECT_TRUE(l.strokes().empty());
  EXPECT_EQ(l.apply(R"({"op":"undo"})").what, ink::change::all);  // nothing to undo: still fine

  c = l.apply(R"({"op":"laser","x":0.25,"y":0.75})");
  EXPECT_EQ(c.what, ink::change::laser);
  EXPECT_TRUE(c.shown);
  EXPECT_EQ(c.x, 0.25);
  EXPECT_EQ(c.y, 0.75);
  EXPECT_FALSE(l.apply(R"({"op":"laser","x":-1,"y":0.75})").shown);
}

TEST(Ink, NoNewStrokeAfterTwoThousandAndNoPointsPastFortyThousandNumbers) {
  ink::layer l;
  for (int id = 1; id <= 2'000; id++) l.apply(R"({"op":"pts","id":)" + std::to_string(id) + R"(,"p":[0.5,0.5]})");
  EXPECT_EQ(l.strokes().size(), 2'000u);
  EXPECT_EQ(l.apply(R"({"op":"pts","id":2001,"p":[0.5,0.5]})").what, ink::change::none);
  EXPECT_EQ(l.strokes().size(), 2'000u);
  EXPECT_EQ(l.apply(R"({"op":"pts","id":7,"p":[0.1,0.1]})").what, ink::change::grew);  // old ones still grow

  ink::layer big;
  std::string many = "0.5";
  for (int i = 1; i < 39'998; i++) many += ",0.5";
  big.apply(R"({"op":"pts","id":1,"p":[)" + many + "]}");  // 39,998 numbers
  big.apply(R"({"op":"pts","id":1,"p":[0.1,0.1,0.2,0.2]})");  // taken whole: fewer than 40,000 before it
  EXPECT_EQ(big.strokes()[0].p.size(), 40'002u);
  EXPECT_EQ(big.apply(R"({"op":"pts","id":1,"p":[0.3,0.3]})").what, ink::change::none);
  EXPECT_EQ(big.strokes()[0].p.size(), 40'002u);
}

TEST(Ink, LinesLongerThanTheBufferAreSkippedAndReadingGoesOn) {
  ink::lineReader r;
  std::vector<std::string> got;
  auto take = [&](std::string_view line) { got.emplace_back(line); };
  r.feed("first\nsec", take);
  r.feed("ond\n", take);
  std::string longLine(ink::lineLimit + 1, 'x');
  r.feed(longLine.substr(0, 40'000), take);
  r.feed(longLine.substr(40'000) + "\nafter\n", take);
  r.feed(std::string(ink::lineLimit, 'y') + "\n", take);  // exactly the buffer: taken
  EXPECT_EQ(got.size(), 4u);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], "second");
  EXPECT_EQ(got[2], "after");
}

}  // namespace
}  // namespace vlm
