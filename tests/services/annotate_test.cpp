#include "agent/services/annotate.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "tests/support/line_pipe.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// Layers that record what reaches them, as "open x,y,w,h", the commands as JSON and "close".
struct recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  bool failOpen = false;
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

class recordedLayer final : public annLayer {
 public:
  explicit recordedLayer(std::shared_ptr<recorder> r) : r_(std::move(r)) {}
  void apply(const annCmd& cmd) override { r_->add(json::encode(cmd)); }
  void close() override { r_->add("close"); }

 private:
  std::shared_ptr<recorder> r_;
};

struct Drawing {
  std::shared_ptr<recorder> rec = std::make_shared<recorder>();
  std::optional<annBox> area = annBox{0, 0, 1920, 1080};
  annSession session{[this] { return area; },
                     [r = rec](const annBox& a) -> Result<std::unique_ptr<annLayer>> {
                       if (r->failOpen) return fail("no window server");
                       r->add("open " + std::to_string(a.x) + "," + std::to_string(a.y) + "," + std::to_string(a.w) + "," +
                              std::to_string(a.h));
                       return std::unique_ptr<annLayer>(new recordedLayer(r));
                     }};
};

TEST(AnnSession, CommandsThatNeedNoLayerStartNoneAndTheRestGoOnWhole) {
  Drawing d;
  for (const char* nothing : {R"({"t":"ann","op":"undo"})", R"({"t":"ann","op":"clear"})",
                              R"({"t":"ann","op":"laser","x":-1,"y":0.5})", R"({"t":"ann","op":"board","on":false})",
                              R"({"t":"ann","op":"off"})", "not json", R"({"t":"ann","op":"pts","id":"one"})",
                              R"({"t":"ann","op":"pts","p":[0.1,"x"]})"})
    d.session.handle(nothing);
  EXPECT_TRUE(d.rec->take().empty());

  d.session.handle(R"({"t":"ann","op":"pts","id":3,"p":[0.25,0.5],"c":"#00ff00","w":0.01,"extra":[1]})");
  d.session.handle(R"({"t":"ann","op":"undo"})");
  d.session.handle(R"({"t":"ann","op":"laser","x":0.5,"y":0.25})");
  d.session.handle(R"({"T":"ann","OP":"board","On":true})");
  EXPECT_EQ(d.rec->take(), (std::vector<std::string>{
                               "open 0,0,1920,1080",
                               R"({"op":"pts","id":3,"p":[0.25,0.5],"c":"#00ff00","w":0.01,"x":0,"y":0,"on":false})",
                               R"({"op":"undo","id":0,"p":[],"c":"","w":0,"x":0,"y":0,"on":false})",
                               R"({"op":"laser","id":0,"p":[],"c":"","w":0,"x":0.5,"y":0.25,"on":false})",
                               R"({"op":"board","id":0,"p":[],"c":"","w":0,"x":0,"y":0,"on":true})",
                           }));

  // "off" ends the layer; the next drawing opens a new one.
  d.session.handle(R"({"t":"ann","op":"off"})");
  d.session.handle(R"({"t":"ann","op":"clear"})");
  EXPECT_EQ(d.rec->take(), std::vector<std::string>{"close"});
  d.session.handle(R"({"t":"ann","op":"laser","x":0,"y":0})");
  d.session.end();
  d.session.end();
  EXPECT_EQ(d.rec->take(), (std::vector<std::string>{"open 0,0,1920,1080",
                                                     R"({"op":"laser","id":0,"p":[],"c":"","w":0,"x":0,"y":0,"on":false})",
                                                     "close"}));
}

TEST(AnnSession, AnotherSharedDisplayEndsTheDrawingAndAnUnknownOneDrawsNothing) {
  Drawing d;
  d.session.handle(R"({"t":"ann","op":"pts","id":1,"p":[0.1,0.1]})");
  d.area = annBox{1920, 0, 1440, 900};
  d.session.handle(R"({"t":"ann","op":"undo"})");  // the old drawing goes; undo needs no new layer
  d.session.handle(R"({"t":"ann","op":"pts","id":2,"p":[0.2,0.2]})");
  auto seen = d.rec->take();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "open 0,0,1920,1080");
  EXPECT_EQ(seen[2], "close");
  EXPECT_EQ(seen[3], "open 1920,0,1440,900");

  for (std::optional<annBox> unknown : {std::optional<annBox>{}, std::optional<annBox>{annBox{0, 0, 0, 900}}}) {
    d.area = unknown;
    d.session.handle(R"({"t":"ann","op":"pts","id":4,"p":[0.2,0.2]})");
    EXPECT_TRUE(d.rec->take().empty());
  }

  // A layer that cannot start drops the command; the next one tries again.
  d.area = annBox{0, 0, 800, 600};
  d.rec->failOpen = true;
  d.session.handle(R"({"t":"ann","op":"pts","id":5,"p":[0.2,0.2]})");
  EXPECT_EQ(d.rec->take(), std::vector<std::string>{"close"});  // the old display's layer
  d.rec->failOpen = false;
  d.session.handle(R"({"t":"ann","op":"pts","id":5,"p":[0.3,0.3]})");
  EXPECT_EQ(d.rec->take().front(), "open 0,0,800,600");
}

// The real layer on a stand-in overlay: a shell that copies its input to a file, or that ends at once.
TEST(MacAnn, WritesOneLinePerCommandAndSurvivesAnOverlayThatDied) {
  testing::TempDir dir;
  testing::LinePipe lines(dir.file("lines"));
  ProcessSpec cat;
  cat.program = "/bin/sh";
  cat.args = {"-c", "exec cat > " + lines.path()};
  auto opened = macAnn::open(Context::background(), cat);
  ASSERT_TRUE(opened) << opened.error().message();
  annCmd c;
  c.op = "pts";
  c.id = 7;
  c.p = {0.5, 0.5};
  (*opened)->apply(c);
  EXPECT_EQ(lines.await(5s), R"({"op":"pts","id":7,"p":[0.5,0.5],"c":"","w":0,"x":0,"y":0,"on":false})");
  (*opened)->close();
  (*opened)->apply(c);  // after the end: nothing, and no crash

  ProcessSpec gone;
  gone.program = "/bin/sh";
  gone.args = {"-c", "exit 0"};
  opened = macAnn::open(Context::background(), gone);
  ASSERT_TRUE(opened);
  // A broken pipe must not end this process; a long stroke fills what a pipe holds several times.
  c.p.assign(20'000, 0.123456789);
  for (int i = 0; i < 20; i++) (*opened)->apply(c);
  (*opened)->close();
  SUCCEED();
}

}  // namespace
}  // namespace vlm
