// The GIF reader and writer on fixtures built here: frame selection and composition, the pixel
// formats a frame loads as, transparency, comments, refusals, and the exact bytes the writer puts down.
#include <gtest/gtest.h>

#include <random>

#include "gif_test_util.h"

using namespace giftest;

namespace {

// Fixtures pick colours by position in this table: index 0 is black, 1 red, 2 green and 3 blue, so
// the pixel checks below read as table entries.
const std::vector<Rgb> kFour = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Three frames on a 20 x 10 screen: a red background frame kept in place, a green square that is
// removed to the background afterwards, and a blue square with a transparent hole.
std::vector<uint8_t> ThreeFrames() {
  // Frame a fills the whole 20 x 10 screen with red; disposal 1 keeps it after it is shown, so it
  // stays under every later frame.
  GifFrameDef a = Solid(0, 0, 20, 10, 1);
  a.control = true;
  a.disposal = 1;
  a.delay = 10;
  // Disposal 2 (restore to background) clears this green square as soon as the next frame is
  // drawn.
  GifFrameDef b = Solid(2, 2, 4, 4, 2);
  b.control = true;
  b.disposal = 2;
  b.delay = 20;
  // Disposal 3 (restore previous) takes effect only after frame c, so it never changes the last
  // composed frame.
  GifFrameDef c = Solid(10, 3, 5, 5, 3);
  c.control = true;
  c.disposal = 3;
  c.delay = 30;
  // Index 0 (black) is transparent in frame c alone; frames a and b declare no transparent index.
  c.transparent = 0;
  // Row 2, column 2 of the 5-wide frame, which lands on the screen at (10 + 2, 3 + 2) = (12, 5).
  c.indices[2 * 5 + 2] = 0;  // the hole in the middle
  // There are four comment groups for three frames; the reader gathers every non-empty one in file
  // order and empty groups add nothing.
  return BuildGif(20, 10, kFour, 0, {a, b, c}, {{"first"}, {}, {}, {"after", "the end"}});
}

// Returns the four bytes stored at (x, y); the assertions compare them as {r, g, b, a}.
std::array<uint8_t, 4> Px(const Image& im, int x, int y) {
  const uint8_t* p = im.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(GifRead, ComposesFramesUpToTheWantedIndex) {
  // Index 2 is the last frame, so the reader draws frames 0 and 1 with their disposals before
  // frame 2.
  auto l = ReadGif(ThreeFrames(), 2);
  ASSERT_TRUE(l->ok);
  const TIOParams& p = *l->params;
  EXPECT_EQ(p.ImageCount(), 3);
  EXPECT_EQ(p.GIF_ImageCount(), 3);
  // A composed load reports position (0, 0) and the draw-background action, not frame 2's own (10,
  // 3) and restore-previous, which only the raw load gives.
  EXPECT_EQ(p.GIF_XPos(), 0);
  EXPECT_EQ(p.GIF_YPos(), 0);
  EXPECT_EQ(p.GIF_Action(), ioGIF_DrawBackground);
  EXPECT_EQ(p.GIF_DelayTime(), 30);
  EXPECT_TRUE(p.GIF_FlagTranspColor());
  // Delays and disposals come back as strings for every frame in the file, not only for the frame
  // that was loaded.
  EXPECT_EQ(p.GIF_FrameDelays(), (std::vector<std::string>{"10", "20", "30"}));
  EXPECT_EQ(p.GIF_FrameActions(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(p.GIF_Comments(), (std::vector<std::string>{"first", "after", "the end"}));
  Image im = ToImage(l->bitmap);
  ASSERT_EQ(im.width, 20);
  ASSERT_EQ(im.height, 10);
  using P = std::array<uint8_t, 4>;
  EXPECT_EQ(Px(im, 0, 0), (P{255, 0, 0, 255}));   // frame 0 stays
  // (3, 3) lies in frame 1's square at (2..5, 2..5); its background disposal leaves this pixel
  // fully transparent rather than filled with index 0's black.
  EXPECT_EQ(Px(im, 3, 3), (P{0, 0, 0, 0}));       // frame 1 removed to the (transparent) background
  EXPECT_EQ(Px(im, 11, 4), (P{0, 0, 255, 255}));  // frame 2
  // The hole at (12, 5) shows frame 0's red beneath the transparent pixel.
  EXPECT_EQ(Px(im, 12, 5), (P{255, 0, 0, 255}));  // its hole shows frame 0
  EXPECT_EQ(Px(im, 19, 9), (P{255, 0, 0, 255}));
}

TEST(GifRead, EachFrameIndexComposesWhatCameBefore) {
  auto f1 = ReadGif(ThreeFrames(), 1);
  ASSERT_TRUE(f1->ok);
  Image im = ToImage(f1->bitmap);
  // At index 1 the green square is still shown, because a frame's disposal only runs when the next
  // frame is drawn.
  EXPECT_EQ(Px(im, 3, 3), (std::array<uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(f1->params->GIF_DelayTime(), 20);
  EXPECT_FALSE(f1->bitmap.HasAlphaChannel()) << "frame 0 covers the screen, so nothing is transparent yet";
}

TEST(GifRead, RawLoadGivesTheFrameAloneWithItsPosition) {
  // A raw load returns the 5 x 5 frame alone, along with its screen position and its disposal
  // mapped to an action: disposal 3 comes back as ioGIF_RestorePrev.
  auto l = ReadGif(ThreeFrames(), 2, /*raw=*/true);
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->bitmap.Width(), 5);
  EXPECT_EQ(l->bitmap.Height(), 5);
  EXPECT_EQ(l->params->GIF_XPos(), 10);
  EXPECT_EQ(l->params->GIF_YPos(), 3);
  EXPECT_EQ(l->params->GIF_Action(), ioGIF_RestorePrev);
  Image im = ToImage(l->bitmap);
  EXPECT_EQ(Px(im, 0, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  // (2, 2) is the hole, so its alpha is 0 even without the frames underneath.
  EXPECT_EQ(Px(im, 2, 2)[3], 0);
}

TEST(GifRead, DisposalRestorePreviousAndBackground) {
  // Frame 1 (restore previous) must vanish again for frame 2; frame 2's background disposal shows
  // only at frame 3.
  GifFrameDef a = Solid(0, 0, 8, 8, 1);
  // Frame a is red over the whole 8 x 8 screen and is kept; b puts green on (0..3, 0..3) and is
  // restored to the previous picture; c puts blue on (4..7, 4..7) and is cleared to background; d
  // puts green at (0..1, 4..5) with no control block.
  a.control = true;
  a.disposal = 1;
  GifFrameDef b = Solid(0, 0, 4, 4, 2);
  b.control = true;
  b.disposal = 3;
  GifFrameDef c = Solid(4, 4, 4, 4, 3);
  c.control = true;
  c.disposal = 2;
  GifFrameDef d = Solid(0, 4, 2, 2, 2);
  auto gif = BuildGif(8, 8, kFour, 0, {a, b, c, d});
  using P = std::array<uint8_t, 4>;
  Image f2 = ToImage(ReadGif(gif, 2)->bitmap);
  // At index 2, b's area has gone back to the red that was there before it.
  EXPECT_EQ(Px(f2, 1, 1), (P{255, 0, 0, 255}));
  EXPECT_EQ(Px(f2, 5, 5), (P{0, 0, 255, 255}));
  Image f3 = ToImage(ReadGif(gif, 3)->bitmap);
  EXPECT_EQ(Px(f3, 1, 1), (P{255, 0, 0, 255}));
  // Only when frame 3 is drawn is c's square cleared, and the cleared pixel is transparent.
  EXPECT_EQ(Px(f3, 5, 5)[3], 0);
  EXPECT_EQ(Px(f3, 0, 4), (P{0, 255, 0, 255}));
}

TEST(GifRead, AFrameWithoutGraphicControlHasNoDisposal) {
  // A control block governs only the image right after it: frame 2 has none, so it stays even
  // though frame 1 asked to be restored to what was there before it.
  GifFrameDef a = Solid(0, 0, 8, 8, 1);
  // Only frame b carries a control block: a red full screen, b a green 2 x 2 at the origin with
  // disposal 3, c a blue 2 x 2 at (4, 4) and d one green pixel at (0, 6).
  GifFrameDef b = Solid(0, 0, 2, 2, 2);
  b.control = true;
  b.disposal = 3;
  GifFrameDef c = Solid(4, 4, 2, 2, 3);
  GifFrameDef d = Solid(0, 6, 1, 1, 2);
  auto l = ReadGif(BuildGif(8, 8, kFour, 0, {a, b, c, d}), 3);
  ASSERT_TRUE(l->ok);
  Image im = ToImage(l->bitmap);
  EXPECT_EQ(Px(im, 4, 4), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  // (0, 0) is red again, so b was restored after it was shown even though c, the frame that came
  // after b, had no control block.
  EXPECT_EQ(Px(im, 0, 0), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  // A frame without a control block reports action "0".
  EXPECT_EQ(l->params->GIF_FrameActions(), (std::vector<std::string>{"0", "3", "0", "0"}));
}

TEST(GifRead, PixelFormatFollowsTheColourTable) {
  struct Case {
    const char* what;
    std::vector<Rgb> table;
    bool native;
    TIEPixelFormat expected;
  };
  // The loaded format depends on the table and on the native flag: black-then-white becomes 1-bit
  // grey either way; white-then-black becomes 24-bit RGB, or 8-bit paletted when native; four
  // colours with native become 8-bit paletted.
  const Case cases[] = {
      {"black then white", {{0, 0, 0}, {255, 255, 255}}, false, ie1g},
      {"black then white, native", {{0, 0, 0}, {255, 255, 255}}, true, ie1g},
      {"white then black", {{255, 255, 255}, {0, 0, 0}}, false, ie24RGB},
      {"white then black, native", {{255, 255, 255}, {0, 0, 0}}, true, ie8p},
      {"four colours, native", kFour, true, ie8p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GifFrameDef f = Solid(0, 0, 9, 3, 0);
    // Row 1 alternates indices 0 and 1 (x & 1) while rows 0 and 2 keep index 0, so both table
    // entries appear in the picture.
    for (int x = 0; x < 9; ++x) f.indices[size_t(9 + x)] = uint8_t(x & 1);
    auto l = ReadGif(BuildGif(9, 3, c.table, 0, {f}), 0, false, c.native);
    ASSERT_TRUE(l->ok);
    EXPECT_EQ(l->bitmap.PixelFormat(), c.expected);
    // Bits per sample follow the length of the table as BitsFor gives it, whatever the pixel
    // format turned out to be.
    EXPECT_EQ(l->params->BitsPerSample(), BitsFor(c.table.size()));
    Image im = ToImage(l->bitmap);
    for (int x = 0; x < 9; ++x) {
      const Rgb e = c.table[size_t(x & 1)];
      // Whatever the format, the pixels convert back to the table's colours at full alpha.
      EXPECT_EQ(Px(im, x, 1), (std::array<uint8_t, 4>{e.r, e.g, e.b, 255})) << x;
    }
  }
}

TEST(GifRead, TransparencyMaskOnlyWhenSomePixelIsTransparent) {
  // The frame declares transparent index 2 in both passes; only the second pass gives a pixel that
  // index.
  for (bool used : {false, true}) {
    GifFrameDef f = Solid(0, 0, 4, 4, 1);
    f.control = true;
    f.transparent = 2;
    // Index 5 in the 4-wide frame is x 1, y 1, the pixel whose alpha is checked below.
    if (used) f.indices[5] = 2;
    auto l = ReadGif(BuildGif(4, 4, kFour, 0, {f}));
    ASSERT_TRUE(l->ok);
    EXPECT_TRUE(l->params->GIF_FlagTranspColor());
    // The transparent colour is table entry 2 (green) whether or not a pixel uses it, but an alpha
    // channel appears only when one does.
    EXPECT_EQ(l->params->GIF_TranspColor(), (TRGB{0, 255, 0}));
    EXPECT_EQ(l->bitmap.HasAlphaChannel(), used);
    if (used) {
      EXPECT_EQ(l->bitmap.AlphaChannel()->Pixels_ie8(1, 1), 0);
    }
  }
}

TEST(GifRead, DecodeGifStreamCountsAndHandsBackTheMask) {
  auto gif = ThreeFrames();
  TMemoryStream s(gif.data(), int64_t(gif.size()));
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams params;
  params.SetImageIndex(2);
  // With no bitmap, no mask and the fifth argument true, the call still walks the stream and
  // returns the frame count 3 without setting the abort flag.
  EXPECT_EQ(DecodeGifStream(s, nullptr, false, nullptr, true, progress, params), 3);
  EXPECT_FALSE(aborting);
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> mask;
  // The previous call read through the stream, so it has to be rewound before every further
  // decode.
  s.Seek(0, soBeginning);
  EXPECT_EQ(DecodeGifStream(s, &bmp, false, &mask, false, progress, params), 3);
  ASSERT_FALSE(aborting);
  ASSERT_TRUE(mask);
  // The mask holds 0 where the composed frame is transparent and 255 where it is opaque.
  EXPECT_EQ(mask->GetPixel(2, 2), 0);
  EXPECT_EQ(mask->GetPixel(0, 0), 255);
  s.Seek(0, soBeginning);
  EXPECT_EQ(DecodeGifStream(s, &bmp, true, &mask, false, progress, params), 3);
  EXPECT_FALSE(mask) << "ignoring transparency gives no mask";
}

TEST(GifRead, FailuresSetTheAbortFlag) {
  GifFrameDef f = Solid(0, 0, 4, 4, 1);
  // Builds a one-frame GIF whose LZW minimum code size byte is replaced by n.
  auto codeSize = [&](int n) {
    GifFrameDef g = f;
    g.codeSize = n;
    return BuildGif(4, 4, kFour, 0, {g});
  };
  GifFrameDef zero = Solid(0, 0, 0, 4, 1);
  auto huge = BuildGif(4, 4, kFour, 0, {f});
  // 13 bytes of signature and screen descriptor plus a 12-byte table (4 entries x 3) put the image
  // descriptor at 25; its width sits at offset 5 after the 0x2C introducer and the two 16-bit
  // position fields.
  huge[13 + 12 + 5] = 0xFF, huge[13 + 12 + 6] = 0xFF;  // width 65535: more than the data could hold
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int index;
  };
  const Case cases[] = {
      {"not a GIF", {'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, 0},
      {"empty stream", {}, 0},
      {"code size 1", codeSize(1), 0},
      {"code size 10", codeSize(10), 0},
      {"frame index beyond the last frame", BuildGif(4, 4, kFour, 0, {f, f}), 2},
      {"no frame at all", BuildGif(4, 4, kFour, 0, {}), 0},
      {"zero width", BuildGif(4, 4, kFour, 0, {zero}), 0},
      {"oversized frame with no data behind it", huge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case must fail in both the composed and the raw path.
    for (bool raw : {false, true}) EXPECT_FALSE(ReadGif(c.data, c.index, raw)->ok);
  }
}

TEST(GifRead, TruncatedFileLoadsWhatItHas) {
  std::vector<uint8_t> idx(64 * 64);
  std::mt19937 rng(1);
  // A fixed seed keeps the random indices, and so the length at which the file is cut, the same on
  // every run.
  for (auto& v : idx) v = uint8_t(rng() % 4);
  GifFrameDef f = Solid(0, 0, 64, 64, 0);
  f.indices = idx;
  auto gif = BuildGif(64, 64, kFour, 0, {f});
  // Cutting the file to two thirds drops part of the LZW data and the trailer, yet the load still
  // succeeds with one image.
  gif.resize(gif.size() * 2 / 3);
  auto l = ReadGif(gif);
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->params->ImageCount(), 1);
  Image im = ToImage(l->bitmap);
  // Row 0 was encoded first, so it is complete and must match its indices exactly.
  for (int x = 0; x < 64; ++x) EXPECT_EQ(im.At(x, 0)[0], kFour[idx[size_t(x)]].r);
}

TEST(GifRead, FramesWithoutAnyColourTableReadAsGrey) {
  GifFrameDef f = Solid(0, 0, 3, 1, 0);
  f.indices = {0, 128, 255};
  // With an empty table and no local table, each index reads as a grey level: index 128 becomes
  // 128 in every channel.
  auto l = ReadGif(BuildGif(3, 1, {}, 0, {f}));
  ASSERT_TRUE(l->ok);
  Image im = ToImage(l->bitmap);
  EXPECT_EQ(im.At(1, 0)[0], 128);
  EXPECT_EQ(im.At(2, 0)[1], 255);
}

TEST(GifRead, LocalTableWinsOverGlobal) {
  GifFrameDef f = Solid(0, 0, 2, 2, 1);
  // The local two-entry table replaces the four-entry global one: the colour map count is 2 and
  // index 1 gives {10, 20, 30}, whose blue byte is 30.
  f.local = {{9, 9, 9}, {10, 20, 30}};
  auto l = ReadGif(BuildGif(2, 2, kFour, 0, {f}));
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->params->ColorMapCount(), 2);
  EXPECT_EQ(ToImage(l->bitmap).At(0, 0)[2], 30);
}

// ---- writing

// Walks a GIF we wrote: header fields, tables and the blocks that follow them.
struct Parsed {
  // Only one frame's fields are kept: a later control block or descriptor overwrites the earlier
  // one.
  int width = 0, height = 0, depth = 0, background = 0;
  std::vector<Rgb> table;
  // controlPacked and transparentIndex stay -1 when no graphic control extension was found.
  int controlPacked = -1, delay = 0, transparentIndex = -1;
  int left = 0, top = 0, descriptorPacked = 0, codeSize = 0;
  std::vector<uint8_t> commentBlock;  // from 0x21 0xFE up to and including its terminator
  bool trailer = false;
};

Parsed Parse(const std::vector<uint8_t>& g) {
  Parsed p;
  // Skips the six-byte signature to reach the logical screen descriptor.
  size_t i = 6;
  auto u16 = [&](size_t at) { return int(g[at] | (g[at + 1] << 8)); };
  p.width = u16(i);
  p.height = u16(i + 2);
  // The low three bits of the packed byte give the table size: a value of 2 means depth 3 and 8
  // entries. The parser assumes a global table is always present.
  p.depth = (g[i + 4] & 7) + 1;
  p.background = g[i + 5];
  // 6 signature bytes plus the 7-byte screen descriptor put the global table at 13.
  i = 13;
  for (int k = 0; k < (1 << p.depth); ++k, i += 3) p.table.push_back({g[i], g[i + 1], g[i + 2]});
  while (i < g.size()) {
    if (g[i] == 0x3B) {
      // The trailer counts only when 0x3B is the very last byte, so no stray data may follow it.
      p.trailer = i == g.size() - 1;
      break;
    }
    if (g[i] == 0x21) {
      const size_t start = i;
      const uint8_t label = g[i + 1];
      i += 2;
      // i points at the block size byte, so the packed byte is at i + 1, the delay at i + 2..3 and
      // the transparent index at i + 4.
      if (label == 0xF9) {
        p.controlPacked = g[i + 1];
        p.delay = u16(i + 2);
        p.transparentIndex = g[i + 4];
      }
      while (g[i] != 0) i += 1 + g[i];
      // Steps over the zero-length block that ends the extension.
      ++i;
      // Keeps the whole comment extension, introducer and terminator included, so the tests can
      // compare its exact bytes.
      if (label == 0xFE) p.commentBlock.assign(g.begin() + ptrdiff_t(start), g.begin() + ptrdiff_t(i));
    } else if (g[i] == 0x2C) {
      // Fields are read relative to the 0x2C introducer: left at 1, top at 3 and the packed byte
      // at 9.
      p.left = u16(i + 1);
      p.top = u16(i + 3);
      p.descriptorPacked = g[i + 9];
      i += 10;
      // The code size is read straight after the 10-byte descriptor, so this parser expects no
      // local table there.
      p.codeSize = g[i++];
      while (g[i] != 0) i += 1 + g[i];
      ++i;
    } else {
      ADD_FAILURE() << "unexpected byte " << int(g[i]) << " at " << i;
      break;
    }
  }
  return p;
}

// A picture with exactly `colours` colours, so every depth writes it without loss.
std::unique_ptr<TIEBitmap> Colourful(int w, int h, int colours) {
  auto bmp = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // For x 1, y 0 and 4 colours, k is 7 % 4 = 3, giving {111, 252, 38}. Since 37 is odd, k * 37
      // is distinct modulo 256 for every k below 256, so different k never share a colour.
      const int k = (x * 7 + y * 3) % colours;
      bmp->Pixels_ie24RGB(x, y) = TRGB{uint8_t(k * 37), uint8_t(255 - k), uint8_t(k * 11 + 5)};
    }
  return bmp;
}

TEST(GifWrite, AlphaAtDepth8Writes255ColoursAndTransparentIndex255) {
  auto bmp = Colourful(40, 30, 256);  // more colours than fit: the quantiser picks 255
  // Row 0 is fully transparent, so the writer has to set aside one palette entry for transparency.
  for (int x = 0; x < 40; ++x) bmp->Alpha(x, 0) = 0;
  TIOParams params;
  bool ok = false;
  auto gif = WriteGif(*bmp, params, &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(params.GIF_FlagTranspColor());
  Parsed p = Parse(gif);
  EXPECT_EQ(p.depth, 8);
  EXPECT_EQ(p.table.size(), 256u);
  // Bit 0 of the control packed byte is the transparent-colour flag.
  EXPECT_EQ(p.controlPacked & 1, 1);
  EXPECT_EQ(p.transparentIndex, 255);
  // Entry 255 is the transparent index, so it cannot serve as a colour for opaque pixels.
  EXPECT_EQ(p.table[255].r + p.table[255].g + p.table[255].b, 0) << "the reserved entry is black";
  auto back = ReadGif(gif);
  ASSERT_TRUE(back->ok);
  ASSERT_TRUE(back->bitmap.HasAlphaChannel());
  EXPECT_EQ(back->bitmap.AlphaChannel()->Pixels_ie8(5, 0), 0);
  EXPECT_EQ(back->bitmap.AlphaChannel()->Pixels_ie8(5, 1), 255);
}

TEST(GifWrite, DepthOneWritesBlackWhiteAndCodeSize2) {
  TIEBitmap bmp(17, 5, ie1g);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 17; ++x) bmp.SetPixels_ie1g(x, y, x % 3 == 0);
  TIOParams params;
  params.SetBitsPerSample(1);
  auto gif = WriteGif(bmp, params);
  Parsed p = Parse(gif);
  EXPECT_EQ(p.depth, 1);
  ASSERT_EQ(p.table.size(), 2u);
  EXPECT_EQ(p.table[0].r, 0);
  EXPECT_EQ(p.table[1].r, 255);
  // LZW requires a minimum code size of at least 2, so even a 1-bit image is written with 2.
  EXPECT_EQ(p.codeSize, 2);
  auto back = ReadGif(gif);
  ASSERT_TRUE(back->ok);
  EXPECT_EQ(back->bitmap.PixelFormat(), ie1g);
  for (int x = 0; x < 17; ++x) EXPECT_EQ(back->bitmap.Pixels_ie1g(x, 2), x % 3 == 0) << x;
}

TEST(GifWrite, DepthOneWithAlphaKeepsWhiteApartFromTransparent) {
  TIEBitmap bmp(8, 2, ie1g);
  for (int x = 0; x < 8; ++x) {
    bmp.SetPixels_ie1g(x, 0, true);
    bmp.SetPixels_ie1g(x, 1, false);
  }
  // Only (0, 1) is transparent, and at depth 1 the table has just two entries, so the test checks
  // that white, black and transparent all come back distinct.
  bmp.Alpha(0, 1) = 0;
  TIOParams params;
  params.SetBitsPerSample(1);
  auto gif = WriteGif(bmp, params);
  auto back = ReadGif(gif);
  ASSERT_TRUE(back->ok);
  Image im = ToImage(back->bitmap);
  EXPECT_EQ(Px(im, 3, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(Px(im, 0, 1)[3], 0);
  EXPECT_EQ(Px(im, 1, 1), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

TEST(GifWrite, CommentExtension) {
  struct Case {
    const char* what;
    std::vector<std::string> comments;
    std::vector<uint8_t> block;
    std::vector<std::string> readBack;
  };
  std::string longLine(300, 'x');
  // 300 bytes split into a 255-byte sub-block and a 45-byte sub-block, followed by the zero
  // terminator.
  std::vector<uint8_t> longBlock = {0x21, 0xFE, 255};
  longBlock.insert(longBlock.end(), 255, 'x');
  longBlock.push_back(45);
  longBlock.insert(longBlock.end(), 45, 'x');
  longBlock.push_back(0);
  const Case cases[] = {
      {"none: no extension at all (giflib refuses an empty one)", {}, {}, {}},
      {"only empty lines: no extension either", {"", ""}, {}, {}},
      {"two lines", {"ab", "c"}, {0x21, 0xFE, 2, 'a', 'b', 1, 'c', 0}, {"ab", "c"}},
      {"an empty line would end the extension early",
       {"a", "", "b"},
       {0x21, 0xFE, 1, 'a', 1, 'b', 0},
       {"a", "b"}},
      {"a line over 255 bytes continues in the next sub-block",
       {longLine},
       longBlock,
       {std::string(255, 'x'), std::string(45, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bmp = Colourful(4, 4, 3);
    TIOParams params;
    // The comment lines are taken from the parameters, and each one becomes its own sub-block.
    params.SetGIF_Comments(c.comments);
    auto gif = WriteGif(*bmp, params);
    Parsed p = Parse(gif);
    EXPECT_EQ(p.commentBlock, c.block);
    EXPECT_TRUE(p.trailer);
    // The reader returns one comment per sub-block, so the long line comes back as two strings.
    EXPECT_EQ(ReadGif(gif)->params->GIF_Comments(), c.readBack);
  }
}

TEST(GifWrite, HeaderAndControlCarryTheParameters) {
  auto bmp = Colourful(30, 20, 4);
  TIOParams params;
  params.SetBitsPerSample(2);
  params.SetGIF_DelayTime(321);
  params.SetGIF_Action(ioGIF_RestorePrev);
  params.SetGIF_XPos(7);
  params.SetGIF_YPos(9);
  params.SetGIF_Interlaced(true);
  // The background and the transparent colour are given as colours taken from the picture; the
  // writer has to find their table indices.
  params.SetGIF_Background(bmp->Pixels_ie24RGB(1, 0));
  params.SetGIF_FlagTranspColor(true);
  params.SetGIF_TranspColor(bmp->Pixels_ie24RGB(2, 0));
  params.SetGIF_Version("GIF87a");
  auto gif = WriteGif(*bmp, params);
  // The signature follows the version parameter.
  ASSERT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF87a");
  Parsed p = Parse(gif);
  EXPECT_EQ(p.width, 30);
  EXPECT_EQ(p.height, 20);
  EXPECT_EQ(p.depth, 2);
  // Disposal 3 (restore previous) sits in bits 2..4 and the transparency flag in bit 0: (3 << 2) |
  // 1 = 13.
  EXPECT_EQ(p.controlPacked, (3 << 2) | 1);
  EXPECT_EQ(p.delay, 321);
  EXPECT_EQ(p.left, 7);
  EXPECT_EQ(p.top, 9);
  // 0x40 is the interlace bit of the descriptor's packed byte, with no local table flag set.
  EXPECT_EQ(p.descriptorPacked, 0x40);
  const TRGB bg = bmp->Pixels_ie24RGB(1, 0), tr = bmp->Pixels_ie24RGB(2, 0);
  // The written indices point at table entries whose colours are those of pixels (1, 0) and (2,
  // 0).
  EXPECT_EQ(p.table[size_t(p.background)].r, bg.r);
  EXPECT_EQ(p.table[size_t(p.transparentIndex)].b, tr.b);
  auto back = ReadGif(gif, 0, /*raw=*/true);
  ASSERT_TRUE(back->ok);
  EXPECT_TRUE(back->params->GIF_Interlaced());
  EXPECT_EQ(back->params->GIF_Action(), ioGIF_RestorePrev);
  EXPECT_EQ(back->params->GIF_XPos(), 7);
}

TEST(GifWrite, PaletteSourceKeepsIndicesAndMovesOpaquePixelsOffTheReservedIndex) {
  TIEBitmap bmp(16, 16, ie8p);
  // Each of the 256 indices gets its own colour and is used exactly once over the 16 x 16 picture.
  for (int i = 0; i < 256; ++i) bmp.SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) bmp.Pixels_ie8(x, y) = uint8_t(y * 16 + x);
  // The pixel at (0, 0) carries index 0 and becomes the only transparent one.
  bmp.Alpha(0, 0) = 0;
  TIOParams params;
  auto gif = WriteGif(bmp, params);
  auto back = ReadGif(gif, 0, false, /*native=*/true);
  ASSERT_TRUE(back->ok);
  ASSERT_EQ(back->bitmap.PixelFormat(), ie8p);
  // (5, 3) holds 3 * 16 + 5 = 53 and keeps that index in the written file.
  EXPECT_EQ(back->bitmap.Pixels_ie8(5, 3), 3 * 16 + 5) << "indices below the reserved one stay";
  EXPECT_EQ(back->bitmap.AlphaChannel()->Pixels_ie8(0, 0), 0);
  EXPECT_EQ(back->bitmap.AlphaChannel()->Pixels_ie8(15, 15), 255) << "opaque index 255 must stay opaque";
  // The opaque pixel that used index 255 is moved to another index, because index 255 became the
  // transparent one.
  EXPECT_NE(back->bitmap.Pixels_ie8(15, 15), 255);
}

TEST(GifWrite, RoundTripsThroughOurReaderAtEveryDepth) {
  for (int depth = 1; depth <= 8; ++depth)
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << (interlaced ? " interlaced" : ""));
      // Each depth gets as many colours as it can hold, so no quantising loss is expected; depth 1
      // is then repainted in black and white only.
      auto bmp = Colourful(61, 37, depth == 1 ? 2 : (1 << depth));
      if (depth == 1) {
        for (int y = 0; y < 37; ++y)
          for (int x = 0; x < 61; ++x)
            bmp->Pixels_ie24RGB(x, y) = (x + y) % 3 ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
      }
      TIOParams params;
      params.SetBitsPerSample(depth);
      params.SetGIF_Interlaced(interlaced);
      auto gif = WriteGif(*bmp, params);
      auto back = ReadGif(gif);
      ASSERT_TRUE(back->ok);
      EXPECT_TRUE(SamePicture(ToImage(back->bitmap), ToImage(*bmp)));
    }
}

TEST(GifWrite, BitsPerSampleAboveEightBecomesEight) {
  auto bmp = Colourful(4, 4, 4);
  TIOParams params;
  params.SetBitsPerSample(16);
  auto gif = WriteGif(*bmp, params);
  // The parameters are clamped in place to 8 as well as the written depth.
  EXPECT_EQ(params.BitsPerSample(), 8);
  EXPECT_EQ(Parse(gif).depth, 8);
}

}  // namespace
