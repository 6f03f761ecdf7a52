// The scene set from outside the process: parsing, the latency stamp, the
// busy area and the input state file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dib.h"
#include "win/api.h"
#include "winsim/latcode.h"
#include "winsim/winsim.h"

namespace winsim {
namespace {

// The simulator's state belongs to the process, so it is reset on both sides of a test: a scene or
// an output file set here does not carry over into the next one.
class SceneTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
};

uint64_t nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The stamp in a copy of the screen's corner at (x0, y0), as a receiver of
// a w x h picture of it would read it.
std::optional<uint32_t> readStamp(int32_t x0, int32_t y0, int32_t w = latcode::kWidth,
                                  int32_t h = latcode::kHeight) {
  // The source is always the full stamp, so a smaller w x h makes StretchBlt shrink it, and
  // HALFTONE does so by averaging.
  Dib d(w, h);
  win::gdi32::SetStretchBltMode(d.mem, win::HALFTONE);
  if (!win::gdi32::StretchBlt(d.mem, 0, 0, w, h, d.screen, x0, y0, latcode::kWidth,
                              latcode::kHeight, win::SRCCOPY))
    return std::nullopt;
  auto luma = [&](int32_t x, int32_t y) {
    uint32_t c = d.bits[size_t(y) * w + x];
    // Brightness from a 0xRRGGBB pixel with weights that add up to 1000, so white gives exactly
    // 255 and black 0.
    return int32_t((299 * ((c >> 16) & 0xFF) + 587 * ((c >> 8) & 0xFF) + 114 * (c & 0xFF)) / 1000);
  };
  // The scale tells the decoder how wide a cell is in this copy: 1 at full size, 0.5 at half the
  // width.
  return latcode::Decode(luma, double(w) / latcode::kWidth);
}

TEST_F(SceneTest, Parsing) {
  auto s = ParseScene(
      "monitors=1920x1080,1280x1024 animate=off stamp=on busy=on keyboard=es user=stdin "
      "state=/tmp/x");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ(s->monitors.size(), 2u);
  EXPECT_EQ(s->monitors[0].name, "\\\\.\\DISPLAY1");
  EXPECT_TRUE(s->monitors[0].primary);
  EXPECT_EQ(s->monitors[1].x, 1920);
  EXPECT_EQ(s->monitors[1].h, 1024);
  EXPECT_FALSE(s->monitors[1].primary);
  EXPECT_FALSE(s->animated);
  EXPECT_TRUE(s->stamp && s->busy && s->userOnStdin && s->spanishKeyboard);
  EXPECT_EQ(s->stateFile, "/tmp/x");

  // Text without words is valid and leaves the defaults, among them animation on.
  auto plain = ParseScene("");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->monitors.empty());
  EXPECT_TRUE(plain->animated);
  EXPECT_FALSE(plain->stamp);

  // Each one fails for its own reason. "0x10" is a width of zero and not a hexadecimal number, the
  // trailing comma leaves an empty monitor, 99999 is over the 16384 limit, and the last "stamp"
  // has no '='.
  for (const char* bad :
       {"monitors=", "monitors=1920", "monitors=0x10", "monitors=1920x1080,", "monitors=99999x10",
        "stamp=yes", "user=tty", "keyboard=fr", "state=", "colour=red", "stamp"}) {
    EXPECT_FALSE(ParseScene(bad).has_value()) << bad;
  }
}

TEST_F(SceneTest, TheStampTellsWhenTheScreenWasRead) {
  ApplyScene(*ParseScene("monitors=1280x720,640x480 animate=off stamp=on"));
  // The corners of both monitors: the second starts at x = 1280, where the first one ends.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{1280, 0}}) {
    uint64_t before = nowMs();
    auto v = readStamp(x, y);
    uint64_t after = nowMs();
    ASSERT_TRUE(v.has_value()) << x;
    // The screen is read between the two clock readings, so the stamp may not be later than after
    // nor earlier than before. Zero is allowed because all three can fall in the same millisecond.
    EXPECT_GE(latcode::Age(*v, after), 0);
    EXPECT_LE(latcode::Age(*v, before), 0);
  }
  // The pattern itself: row 1 is the complement of row 0.
  EXPECT_EQ(latcode::Color(0x80000001u, 0, 0), 0xFFFFFFu);
  // Only the first and last of the 32 bits are set. With cells 16 pixels wide, x = 16 is the
  // second bit, which is clear and so black in row 0, while x = 511 is the last bit, set and
  // therefore black in row 1.
  EXPECT_EQ(latcode::Color(0x80000001u, 0, 16), 0u);
  EXPECT_EQ(latcode::Color(0x80000001u, 16, 0), 0u);
  EXPECT_EQ(latcode::Color(0x80000001u, 511, 31), 0u);

  // Without a stamp the decoder must refuse the picture and not make up a number from ordinary
  // pixels.
  SetLatencyStamp(false);
  EXPECT_FALSE(readStamp(0, 0).has_value());
}

TEST_F(SceneTest, TheStampSurvivesANarrowedPicture) {
  ApplyScene(*ParseScene("monitors=1280x720 animate=off stamp=on"));
  // Shrunk by averaging, as a capture under a width limit would do.
  EXPECT_TRUE(readStamp(0, 0, latcode::kWidth / 2, latcode::kHeight / 2).has_value());
  // At 1920 / 3200 = 0.6, 512x32 becomes about 307x19 and a 16-pixel cell 9.6 pixels, so cell
  // edges fall inside pixels and are blended.
  EXPECT_TRUE(readStamp(0, 0, 307, 19).has_value());  // 3200 wide into 1920
}

TEST_F(SceneTest, TheBusyAreaChangesAtEveryRead) {
  ApplyScene(*ParseScene("animate=off busy=on"));
  // Two reads of the same point with nothing in between: the reading itself has to change the
  // area.
  uint32_t a = Pixel(200, 300), b = Pixel(200, 300);
  EXPECT_NE(a, b);
  SetBusy(false);
  EXPECT_EQ(Pixel(200, 300), Pixel(200, 300));
}

TEST_F(SceneTest, TheInputStateGoesToAFile) {
  // The process id keeps test runs that go on at the same time out of each other's file.
  auto file = std::filesystem::temp_directory_path() / ("winsim-state-" + std::to_string(getpid()));
  WriteStateTo(file.string());
  auto read = [&] {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // The file is written as soon as the path is set, before any input. The pointer starts at
  // 960,540, the middle of a 1920x1080 screen.
  EXPECT_EQ(
      read(),
      R"({"x":960,"y":540,"buttons":[false,false,false],"clicks":[0,0,0],"wheel":[0,0],"keys":[],"text":""})"
      "\n");
  win::INPUT in[2] = {};
  in[0].type = win::INPUT_KEYBOARD;
  in[0].ki.wScan = 0x2B;  // backslash on a US layout
  in[0].ki.dwFlags = win::KEYEVENTF_SCANCODE;
  in[1] = in[0];
  in[1].ki.wScan = 0x1D;  // and Ctrl held down
  ASSERT_EQ(win::user32::SendInput(2, in, sizeof(win::INPUT)), 2u);
  // Keys held are listed by scan code in decimal and in rising order: 0x1D is 29 and 0x2B is 43,
  // so Ctrl comes first although it went down second. The text is a single backslash, escaped as
  // JSON requires.
  EXPECT_NE(read().find(R"("keys":[29,43],"text":"\\")"), std::string::npos) << read();
  in[0].ki.dwFlags |= win::KEYEVENTF_KEYUP;
  in[1].ki.dwFlags |= win::KEYEVENTF_KEYUP;
  ASSERT_EQ(win::user32::SendInput(2, in, sizeof(win::INPUT)), 2u);
  EXPECT_NE(read().find(R"("keys":[],)"), std::string::npos) << read();
  std::filesystem::remove(file);
}

// Scan codes typed on the Spanish layout, with its dead accent keys.
TEST_F(SceneTest, SpanishKeyboard) {
  // Sends a press and a release for each key, with shift held around that key alone, all in one
  // SendInput. True means that every event was accepted.
  auto type = [](std::vector<std::pair<uint16_t, bool>> keys) {  // scan, with shift
    std::vector<win::INPUT> in;
    auto key = [&](uint16_t scan, bool up) {
      win::INPUT i{};
      i.type = win::INPUT_KEYBOARD;
      i.ki.wScan = scan;
      i.ki.dwFlags = win::KEYEVENTF_SCANCODE | (up ? win::KEYEVENTF_KEYUP : 0);
      in.push_back(i);
    };
    for (auto [scan, shift] : keys) {
      if (shift) key(0x2A, false);
      key(scan, false);
      key(scan, true);
      if (shift) key(0x2A, true);
    }
    return win::user32::SendInput(win::UINT(in.size()), in.data(), sizeof(win::INPUT)) == in.size();
  };
  const uint16_t acute = 0x28, grave = 0x1A;
  // US: the key right of L's neighbour is the apostrophe.
  ASSERT_TRUE(type({{acute, false}, {0x12, false}}));
  // The US layout has no dead keys, so the accent key types its own character at once.
  EXPECT_EQ(TypedText(), "'e");

  Reset();
  SetSpanishKeyboard(true);
  ASSERT_TRUE(type({{0x14, false},
                    {acute, false},
                    {0x12, false},
                    {0x2E, false},
                    {0x31, false},
                    {0x17, false},
                    {0x2E, false},
                    {0x18, false}}));
  // Eight keys give seven characters: the accent waits and joins the e that follows. Only this
  // word is there because Reset cleared the earlier text.
  EXPECT_EQ(TypedText(), "técnico");
  Reset();
  SetSpanishKeyboard(true);
  // A pending accent joins a letter that can carry it, stands alone before a space, and is typed
  // ahead of a letter that cannot, as in `c. A second accent pushes out the first and becomes the
  // pending one, which is how the shifted A turns into Á.
  ASSERT_TRUE(type({{acute, true},
                    {0x16, false},  // ¨ u
                    {acute, false},
                    {0x39, false},  // ´ space
                    {grave, false},
                    {0x2E, false},  // ` c
                    {acute, true},
                    {acute, false},  // ¨ then ´: the first stands alone
                    {0x1E, true},    // Á
                    {0x27, false},
                    {0x27, true},  // ñ Ñ
                    {0x02, true},
                    {0x0D, true},
                    {0x56, false}}));  // ! ¿ <
  EXPECT_EQ(TypedText(), "ü´`c¨ÁñÑ!¿<");
}

}  // namespace
}  // namespace winsim
