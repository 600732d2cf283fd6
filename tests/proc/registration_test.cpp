// Channel registration: the generated set of real photographs with known moves, channels already in
// register, failures that must not turn into moves, and the combination of moved planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/ieexception.h"
#include "proc/registration/channel_registration.h"
#include "registration_set.h"

namespace {

const char* kChannel[3] = {"red", "green", "blue"};

// A picture whose three channels hold the same smooth but detailed pattern, each moved by its own
// amount (content of channel c lies at -moves[c]).
std::unique_ptr<TIEBitmap> PatternPicture(int w, int h, const std::array<regset::Move, 3>& moves) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->Scanline(y);
    for (int c = 0; c < 3; ++c)
      for (int x = 0; x < w; ++x) {
        const double u = x + moves[c].dx, v = y + moves[c].dy;
        const double s = std::sin(u * 0.05) * std::cos(v * 0.07) + 0.5 * std::sin((u + 2 * v) * 0.013) +
                         0.3 * std::sin(u * 0.19 + std::cos(v * 0.11) * 3);
        row[x * 3 + (2 - c)] = static_cast<uint8_t>(std::clamp(128 + 70 * s, 0.0, 255.0));
      }
  }
  return b;
}

// Cases the registration cannot get within one pixel, and why (proc/registration/README.md says more).
// The rocket as plates is a few thin lattice towers against an empty sky under heavy grain, scratches
// and dust: moves up and down along the towers score alike, so the registration must say that no move
// matches clearly rather than pick one. The retina's blue channel does not match its green one by a
// translation even in the source photograph (its parts lie up to 2 pixels apart in different
// directions); in a JPEG with 4:2:0 colour its fine detail is the luma's, so only the coarser levels
// speak for it and it may come out 2 pixels off.
struct KnownHard {
  const char* name;
  bool mustFail;  // a clear failure, never a move
  int tolerance;
};
const KnownHard kKnownHard[] = {{"rocket-plates", true, 0}, {"retina-jpeg", false, 2}};

const KnownHard* FindKnownHard(const std::string& name) {
  for (const KnownHard& k : kKnownHard)
    if (name == k.name) return &k;
  return nullptr;
}

TEST(ChannelRegistration, GeneratedSetEveryCaseWithinOnePixel) {
  if (regset::SourcePictures().empty()) GTEST_SKIP() << "no source photographs on this machine";
  const std::vector<regset::Case> cases = regset::MakeCases();
  ASSERT_GE(cases.size(), 30u);
  int within = 0, total = 0;
  for (const regset::Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KnownHard* hard = FindKnownHard(c.name);
    const int tolerance = hard ? hard->tolerance : 1;
    const TIERegistration r = IERegisterChannels(c.Planes());
    total += 2;
    if (!r.Ok) {
      std::printf("%-40s failed: %s\n", c.name.c_str(), r.Failure.c_str());
      EXPECT_TRUE(hard && hard->mustFail) << r.Failure;
      EXPECT_NE(r.Failure.find("no move matches it clearly"), std::string::npos) << r.Failure;
      continue;
    }
    EXPECT_FALSE(hard && hard->mustFail) << "a move where none matches clearly";
    for (int ch : {0, 2}) {
      const TIEChannelMove& m = r.Moves[ch];
      const regset::Move& t = c.truth[ch];
      const int off = std::max(std::abs(m.DX - t.dx), std::abs(m.DY - t.dy));
      within += off <= 1;
      std::printf("%-40s %-5s truth %5d %5d  found %5d %5d  sub %8.2f %8.2f  conf %.2f%s\n", c.name.c_str(),
                  kChannel[ch], t.dx, t.dy, m.DX, m.DY, m.SubpixelX, m.SubpixelY, m.Confidence,
                  off <= 1 ? "" : "  <-- off");
      EXPECT_LE(off, tolerance) << kChannel[ch] << " found " << m.DX << "," << m.DY << " truth " << t.dx
                                << "," << t.dy;
      // The sub-pixel estimate belongs to the integer move, and the move is exact when none is needed.
      EXPECT_LE(std::abs(m.SubpixelX - m.DX), 0.5);
      EXPECT_LE(std::abs(m.SubpixelY - m.DY), 0.5);
      if (t.dx == 0 && t.dy == 0) {
        EXPECT_EQ(m.DX, 0);
        EXPECT_EQ(m.DY, 0);
      }
    }
    EXPECT_EQ(r.Moves[iecGreen].DX, 0);
    EXPECT_EQ(r.Moves[iecGreen].DY, 0);
  }
  std::printf("%d of %d channel moves within 1 px\n", within, total);
}

// A picture large enough that the stored levels stop above a quarter of its side and the finer levels
// are read as tiles from the picture: its moves come out exact, also on one thread.
TEST(ChannelRegistration, LargePictureRegistersThroughTiles) {
  const regset::Case c = regset::MakeLargeCase(3000, 2000);
  if (!c.picture) GTEST_SKIP() << "no source photographs on this machine";
  for (bool threads : {true, false}) {
    TIERegistrationOptions opt;
    opt.UseThreads = threads;
    const TIERegistration r = IERegisterChannels(c.Planes(), opt);
    ASSERT_TRUE(r.Ok) << r.Failure;
    for (int ch : {0, 2}) {
      EXPECT_EQ(r.Moves[ch].DX, c.truth[ch].dx) << kChannel[ch];
      EXPECT_EQ(r.Moves[ch].DY, c.truth[ch].dy) << kChannel[ch];
    }
  }
}

TEST(ChannelRegistration, ThreadsDoNotChangeTheAnswer) {
  auto pic = PatternPicture(300, 220, {regset::Move{7, -3}, {}, regset::Move{-11, 5}});
  TIERegistrationOptions one;
  one.UseThreads = false;
  const TIERegistration a = IERegisterChannels(*pic), b = IERegisterChannels(*pic, one);
  ASSERT_TRUE(a.Ok && b.Ok);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(a.Moves[c].DX, b.Moves[c].DX);
    EXPECT_EQ(a.Moves[c].DY, b.Moves[c].DY);
    EXPECT_DOUBLE_EQ(a.Moves[c].SubpixelX, b.Moves[c].SubpixelX);
  }
  EXPECT_EQ(a.Moves[iecRed].DX, 7);
  EXPECT_EQ(a.Moves[iecRed].DY, -3);
  EXPECT_EQ(a.Moves[iecBlue].DX, -11);
  EXPECT_EQ(a.Moves[iecBlue].DY, 5);
}

// Progress hooks change nothing of the answer and end at 100 per cent; a stop request, whether it comes
// while the planes are read or at once, ends the registration as stopped, without a move. Three
// separate plane bitmaps (as the window's channel layers are) and one picture, with and without threads.
TEST(ChannelRegistration, HooksReportProgressAndStopEndsTheSearch) {
  auto pic = PatternPicture(300, 220, {regset::Move{7, -3}, {}, regset::Move{-11, 5}});
  std::array<TIEBitmap, 3> separate;
  for (auto& s : separate) s.Assign(pic.get());
  const TIEChannelPlanes separatePlanes = {TIEChannelPlane{&separate[0], iecRed, 0, -1},
                                           TIEChannelPlane{&separate[1], iecGreen, 0, -1},
                                           TIEChannelPlane{&separate[2], iecBlue, 0, -1}};
  const TIERegistration plain = IERegisterChannels(*pic);
  ASSERT_TRUE(plain.Ok);
  for (bool threads : {true, false}) {
    for (const TIEChannelPlanes& planes : {IEPlanesOfPicture(*pic), separatePlanes}) {
      SCOPED_TRACE(threads ? "two threads" : "one thread");
      std::vector<int> seen;
      TIEWorkHooks hooks;
      hooks.OnProgress = [&](int p) { seen.push_back(p); };
      hooks.StopRequested = [] { return false; };
      TIERegistrationOptions options;
      options.UseThreads = threads;
      options.Hooks = &hooks;
      const TIERegistration r = IERegisterChannels(planes, options);
      ASSERT_TRUE(r.Ok) << r.Failure;
      EXPECT_FALSE(r.Stopped);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(r.Moves[c].DX, plain.Moves[c].DX);
        EXPECT_EQ(r.Moves[c].DY, plain.Moves[c].DY);
      }
      ASSERT_GT(seen.size(), 10u);
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      EXPECT_EQ(seen.back(), 100);

      for (int stopAt : {0, 20}) {
        seen.clear();
        hooks.StopRequested = [&] { return stopAt == 0 || (!seen.empty() && seen.back() >= stopAt); };
        const TIERegistration s = IERegisterChannels(planes, options);
        EXPECT_FALSE(s.Ok);
        EXPECT_TRUE(s.Stopped);
        EXPECT_FALSE(s.Failure.empty());
        if (!seen.empty()) EXPECT_LT(seen.back(), 50) << "the search went on after the stop";
      }
    }
  }
}

TEST(ChannelRegistration, OtherReferenceGivesMovesRelativeToIt) {
  auto pic = PatternPicture(320, 240, {regset::Move{4, 6}, {}, regset::Move{-9, 2}});
  TIERegistrationOptions opt;
  opt.Reference = iecRed;
  const TIERegistration r = IERegisterChannels(*pic, opt);
  ASSERT_TRUE(r.Ok) << r.Failure;
  EXPECT_EQ(r.Reference, iecRed);
  EXPECT_EQ(r.Moves[iecRed].DX, 0);
  EXPECT_EQ(r.Moves[iecGreen].DX, -4);
  EXPECT_EQ(r.Moves[iecGreen].DY, -6);
  EXPECT_EQ(r.Moves[iecBlue].DX, -13);
  EXPECT_EQ(r.Moves[iecBlue].DY, -4);
}

// Halving a picture whose red channel is one pixel out moves it by half a pixel.
TEST(ChannelRegistration, SubpixelEstimateFindsHalfPixels) {
  auto full = PatternPicture(640, 480, {regset::Move{1, -1}, {}, regset::Move{}});
  TIEBitmap half(320, 240, ie24RGB);
  for (int y = 0; y < 240; ++y) {
    const uint8_t* a = full->Scanline(2 * y);
    std::vector<uint8_t> top(a, a + 640 * 3);
    const uint8_t* b = full->Scanline(2 * y + 1);
    uint8_t* d = half.Scanline(y);
    for (int x = 0; x < 320 * 3; ++x) {
      const int i = (x / 3) * 6 + x % 3;
      d[x] = static_cast<uint8_t>((top[i] + top[i + 3] + b[i] + b[i + 3] + 2) / 4);
    }
  }
  const TIERegistration r = IERegisterChannels(half);
  ASSERT_TRUE(r.Ok) << r.Failure;
  EXPECT_NEAR(r.Moves[iecRed].SubpixelX, 0.5, 0.25);
  EXPECT_NEAR(r.Moves[iecRed].SubpixelY, -0.5, 0.25);
  EXPECT_NEAR(r.Moves[iecBlue].SubpixelX, 0.0, 0.2);
  EXPECT_NEAR(r.Moves[iecBlue].SubpixelY, 0.0, 0.2);
}

void FillChannel(TIEBitmap& b, int c, uint8_t v) {
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.Scanline(y);
    for (int x = 0; x < b.Width(); ++x) row[x * 3 + (2 - c)] = v;
  }
}

TEST(ChannelRegistration, FlatChannelFailsWithItsName) {
  struct {
    int flat;
    TIEChannel reference;
    const char* expected;
  } cases[] = {
      {iecBlue, iecGreen, "the blue channel is flat"},
      {iecGreen, iecGreen, "the green channel (the reference) is flat"},
      {iecGreen, iecRed, "the green channel is flat"},
  };
  for (const auto& c : cases) {
    auto pic = PatternPicture(400, 300, {regset::Move{5, 5}, {}, regset::Move{-5, 0}});
    FillChannel(*pic, c.flat, 0);
    TIERegistrationOptions opt;
    opt.Reference = c.reference;
    const TIERegistration r = IERegisterChannels(*pic, opt);
    EXPECT_FALSE(r.Ok);
    EXPECT_NE(r.Failure.find(c.expected), std::string::npos) << r.Failure;
  }
}

// A channel of pure grain has nothing in common with the others: a clear failure, not some move.
TEST(ChannelRegistration, UnrelatedChannelFailsInsteadOfMoving) {
  auto pic = PatternPicture(400, 300, {regset::Move{}, {}, regset::Move{}});
  uint32_t lcg = 7;
  for (int y = 0; y < 300; ++y) {
    uint8_t* row = pic->Scanline(y);
    for (int x = 0; x < 400; ++x) {
      lcg = lcg * 1664525u + 1013904223u;
      row[x * 3] = static_cast<uint8_t>(lcg >> 24);
    }
  }
  const TIERegistration r = IERegisterChannels(*pic);
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Failure.find("cannot register the blue channel"), std::string::npos) << r.Failure;
}

TEST(ChannelRegistration, SizesThatDifferAndTinyPicturesFail) {
  TIEBitmap a(100, 80, ie8g), b(100, 81, ie8g), tiny(12, 40, ie24RGB);
  const TIERegistration r = IERegisterChannels(
      {TIEChannelPlane{&a, iecRed}, TIEChannelPlane{&a, iecGreen}, TIEChannelPlane{&b, iecBlue}});
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Failure.find("differ in size"), std::string::npos) << r.Failure;
  const TIERegistration t = IERegisterChannels(tiny);
  EXPECT_FALSE(t.Ok);
  EXPECT_NE(t.Failure.find("too small"), std::string::npos) << t.Failure;
}

TEST(ChannelRegistration, UnsupportedPixelFormatIsMisuse) {
  TIEBitmap grey16(64, 64, ie16g);
  EXPECT_THROW(IERegisterChannels({TIEChannelPlane{&grey16, iecRed}, TIEChannelPlane{&grey16, iecGreen},
                                   TIEChannelPlane{&grey16, iecBlue}}),
               EIEException);
}

TEST(ChannelRegistration, StripPlanesAreThirdsBlueOnTop) {
  TIEBitmap strip(10, 32, ie8g);
  const TIEChannelPlanes p = IEPlanesOfStrip(strip);
  EXPECT_EQ(p[iecBlue].Top, 0);
  EXPECT_EQ(p[iecGreen].Top, 10);
  EXPECT_EQ(p[iecRed].Top, 20);
  for (const auto& plane : p) EXPECT_EQ(plane.Height, 10);
}

// Three 4 x 3 grey plates whose pixels name their channel and place, combined with moves.
TEST(ChannelRegistration, CombineMovesCropsOrSpansThePlanes) {
  std::array<std::unique_ptr<TIEBitmap>, 3> plates;
  for (int c = 0; c < 3; ++c) {
    plates[c] = std::make_unique<TIEBitmap>(4, 3, ie8g);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) plates[c]->Scanline(y)[x] = static_cast<uint8_t>(100 * c + 10 * y + x + 1);
  }
  const TIEChannelPlanes planes{TIEChannelPlane{plates[0].get(), iecRed},
                                TIEChannelPlane{plates[1].get(), iecGreen},
                                TIEChannelPlane{plates[2].get(), iecBlue}};
  std::array<TIEChannelMove, 3> moves{};
  moves[iecRed].DX = 1;    // red covers x 1..4
  moves[iecBlue].DY = -1;  // blue covers y -1..1
  moves[iecBlue].DX = -1;  // and x -1..2

  auto cropped = IECombineMovedPlanes(planes, moves, true);
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->Width(), 2);                  // x 1..2
  EXPECT_EQ(cropped->Height(), 2);                 // y 0..1
  const TRGB p00 = cropped->Pixels_ie24RGB(0, 0);  // at x 1, y 0
  EXPECT_EQ(p00.r, 1);                             // red's own (0, 0)
  EXPECT_EQ(p00.g, 102);                           // green's (1, 0)
  EXPECT_EQ(p00.b, 200 + 10 + 3);                  // blue's (2, 1)

  auto spanned = IECombineMovedPlanes(planes, moves, false);
  ASSERT_TRUE(spanned);
  EXPECT_EQ(spanned->Width(), 6);                     // x -1..4
  EXPECT_EQ(spanned->Height(), 4);                    // y -1..2
  const TRGB corner = spanned->Pixels_ie24RGB(0, 0);  // x -1, y -1: only blue
  EXPECT_EQ(corner.r, 0);
  EXPECT_EQ(corner.g, 0);
  EXPECT_EQ(corner.b, 201);
  const TRGB last = spanned->Pixels_ie24RGB(5, 3);  // x 4, y 2: only red
  EXPECT_EQ(last.r, 24);
  EXPECT_EQ(last.g, 0);
  EXPECT_EQ(last.b, 0);

  std::array<TIEChannelMove, 3> apart{};
  apart[iecRed].DX = 10;
  EXPECT_EQ(IECombineMovedPlanes(planes, apart, true), nullptr);
}

// The channels of one colour picture, combined cropped: every pixel of every channel from its own
// place (a picture whose bytes name their row, column and channel), checked against the same moves
// applied to the picture's channels as separate plates.
TEST(ChannelRegistration, CombineOfOnePictureMatchesItsChannelsAsPlates) {
  TIEBitmap pic(37, 23, ie24RGB);
  std::array<std::unique_ptr<TIEBitmap>, 3> plates;
  for (auto& p : plates) p = std::make_unique<TIEBitmap>(37, 23, ie8g);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x)
      for (int c = 0; c < 3; ++c) {
        const auto v = static_cast<uint8_t>(7 * x + 11 * y + 80 * c);
        pic.Scanline(y)[x * 3 + (2 - c)] = v;
        plates[c]->Scanline(y)[x] = v;
      }
  std::array<TIEChannelMove, 3> moves{};
  moves[iecRed].DX = 3, moves[iecRed].DY = -2;
  moves[iecBlue].DX = -5, moves[iecBlue].DY = 4;
  auto fromPicture = IECombineMovedPlanes(IEPlanesOfPicture(pic), moves, true);
  auto fromPlates = IECombineMovedPlanes(
      {TIEChannelPlane{plates[0].get(), iecRed}, TIEChannelPlane{plates[1].get(), iecGreen},
       TIEChannelPlane{plates[2].get(), iecBlue}},
      moves, true);
  ASSERT_TRUE(fromPicture && fromPlates);
  ASSERT_EQ(fromPicture->Width(), 37 - 8);
  ASSERT_EQ(fromPicture->Height(), 23 - 6);
  for (int y = 0; y < fromPicture->Height(); ++y)
    for (int x = 0; x < fromPicture->Width(); ++x) {
      const TRGB a = fromPicture->Pixels_ie24RGB(x, y), b = fromPlates->Pixels_ie24RGB(x, y);
      ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
    }
  // The crop starts at x 3, y 4 (the largest moves), where red's (0, 6) and blue's (8, 0) lie.
  EXPECT_EQ(fromPicture->Pixels_ie24RGB(0, 0).r, 7 * 0 + 11 * 6 + 0);
  EXPECT_EQ(fromPicture->Pixels_ie24RGB(0, 0).b, static_cast<uint8_t>(7 * 8 + 11 * 0 + 160));
}

}  // namespace
