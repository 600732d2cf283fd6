// WebP codec: lossless pictures (alpha included) round trip exactly, lossy ones decode as dwebp
// decodes them, files of cwebp, img2webp and webpmux read right, quality, lossless and method
// honoured, metadata chunks kept, and damaged, cut and oversized files failing with their reason.
#include <gtest/gtest.h>

#include "codecs/webp/webp_codec.h"
#include "format_test_util.h"
#include "io/ieio.h"
#include "platform/ieglobalsettings.h"

using namespace formats;

namespace {

// Every test reads through this wrapper; the reader's refusal shows in the result's aborted flag
// and failure, which callers check before they look at bmp or params.
std::unique_ptr<Decoded> Load(const std::string& bytes) { return Decode(IEReadWebPStream, bytes); }

// The three settings reach the writer only through the parameters. A method of 4 is used unless a
// caller passes another.
std::string Save(TIEBitmap& bmp, int quality, bool lossless, int method = 4) {
  TIOParams params;
  params.SetWEBP_Quality(quality);
  params.SetWEBP_Lossless(lossless);
  params.SetWEBP_Method(method);
  return Encode(IEWriteWebPStream, bmp, params);
}

// dwebp's decoding of a file as RGBA (PAM output).
std::vector<uint8_t> DwebpRGBA(const std::string& file, bool* ok) {
  // RunTool sets *ok from running the command. A PAM header ends with the seven characters
  // "ENDHDR\n", so the samples start at end + 7: four bytes per pixel, row by row. The header's
  // width and depth are not checked.
  const std::string pam = RunTool("dwebp -quiet '" + file + "' -pam -o -", ok);
  const size_t end = pam.find("ENDHDR\n");
  // Output without a PAM header counts as a failed run, even when the command itself succeeded.
  if (end == std::string::npos) {
    *ok = false;
    return {};
  }
  return std::vector<uint8_t>(pam.begin() + std::ptrdiff_t(end + 7), pam.end());
}

// A picture with smooth areas and edges, as photographs have.
void Photo(TIEBitmap& bmp, int w, int h, bool alpha) {
  // With alpha, the left quarter is fully transparent and the rest rises with x. For w = 67, x <
  // 16 gives 0, x = 16 gives 16 * 255 / 67 = 60, and x = 66 gives 251.
  jpegpng::FillTestPicture(bmp, w, h);
  if (alpha)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) bmp.Alpha(x, y) = uint8_t(x < w / 4 ? 0 : (x * 255) / w);
}

// Both tools are needed: cwebp makes peer files and dwebp decodes them.
bool HaveWebpTools() { return testutil::HaveTool("cwebp") && testutil::HaveTool("dwebp"); }

TEST(WebPCodec, LosslessRoundTripsExactlyWithAndWithoutAlpha) {
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "alpha" : "opaque");
    TIEBitmap src;
    Photo(src, 67, 45, alpha);
    const std::string bytes = Save(src, 75, true);
    ASSERT_FALSE(bytes.empty());
    auto d = Load(bytes);
    ASSERT_FALSE(d->aborted) << d->failure.Message;
    EXPECT_TRUE(SamePixels(src, d->bmp));
    // Both values come from what the reader found in the file, not from the parameters used to
    // save it.
    EXPECT_TRUE(d->params.WEBP_Lossless());
    EXPECT_EQ(d->params.WEBP_FrameCount(), 1);
  }
}

TEST(WebPCodec, QualityAndLosslessAreHonoured) {
  // The start-up photograph: on real content a higher quality must give a larger and closer picture.
  TIEBitmap src;
  {
    TIEIO io;
    io.SetAttachedIEBitmap(&src);
    ASSERT_TRUE(io.LoadFromFile(std::string(RGBCHAN_SOURCE_DIR) + "/girl.jpg", ftJPEG));
  }
  const std::string low = Save(src, 10, false), high = Save(src, 95, false);
  ASSERT_FALSE(low.empty());
  ASSERT_FALSE(high.empty());
  // The quality 95 file must be more than twice the size of the quality 10 one.
  EXPECT_LT(low.size() * 2, high.size());
  auto dl = Load(low), dh = Load(high);
  const double psnrLow = jpegpng::PSNR(jpegpng::RGBBytes(src), jpegpng::RGBBytes(dl->bmp));
  const double psnrHigh = jpegpng::PSNR(jpegpng::RGBBytes(src), jpegpng::RGBBytes(dh->bmp));
  // The quality 95 decode must also beat the quality 10 one by more than 5 dB of PSNR against the
  // source.
  EXPECT_LT(psnrLow + 5, psnrHigh);
  EXPECT_FALSE(dh->params.WEBP_Lossless());
  // Set by name, as rgbchan --param does.
  TIOParams params;
  ASSERT_TRUE(IOParamsSetByName(params, "WEBP_Lossless", "true"));
  ASSERT_TRUE(IOParamsSetByName(params, "WEBP_Quality", "100"));
  ASSERT_TRUE(IOParamsSetByName(params, "WEBP_Method", "6"));
  // Lossless set by name must give exact pixels even at method 6, the method the other saves leave
  // at 4.
  auto d = Load(Encode(IEWriteWebPStream, src, params));
  EXPECT_TRUE(d->params.WEBP_Lossless());
  EXPECT_TRUE(SamePixels(src, d->bmp));
}

TEST(WebPCodec, OurFilesDecodeInDwebpAsInOurReader) {
  if (!HaveWebpTools()) GTEST_SKIP() << "the webp tools are not installed";
  testutil::TempDir dir;
  for (bool lossless : {false, true})
    for (bool alpha : {false, true}) {
      SCOPED_TRACE(std::string(lossless ? "lossless" : "lossy") + (alpha ? " alpha" : ""));
      TIEBitmap src;
      Photo(src, 97, 61, alpha);
      // Every combination overwrites the same file, which is read back before the next one.
      const std::string file = dir.file("ours.webp");
      WriteFile(file, Save(src, 80, lossless));
      bool ok = false;
      const auto peer = DwebpRGBA(file, &ok);
      ASSERT_TRUE(ok);
      auto d = Load(ReadFile(file));
      ASSERT_FALSE(d->aborted);
      // Lossy decodes may differ from dwebp by 1 per channel; lossless ones must match it exactly.
      EXPECT_LE(MaxDifference(RGBA8(d->bmp), peer), lossless ? 0 : 1);
      // For lossless files, also comparing with the source shows that both readers give the
      // original, not only that they agree.
      if (lossless) EXPECT_EQ(RGBA8(src), peer);
    }
}

TEST(WebPCodec, PeerFilesDecodeAsDwebpDecodesThem) {
  if (!HaveWebpTools() || !testutil::HaveTool("img2webp") || !jpegpng::HavePillow())
    GTEST_SKIP() << "the webp tools or Pillow are missing";
  testutil::TempDir dir;
  bool ok = false;
  // rgba.png's alpha is 0 for x < 20 and 128 + x elsewhere, at most 197 since x < 70. rgb2.png is
  // the inverse of rgb.png, so the two animation frames differ.
  jpegpng::Python(
      "import numpy as np\nfrom PIL import Image\n"
      "y, x = np.mgrid[0:50, 0:70]\n"
      "a = np.dstack([(x*3)%256, (y*5)%256, ((x+y)*2)%256, np.where(x < 20, 0, 128 + x)]).astype('uint8')\n"
      "Image.fromarray(a, 'RGBA').save('" +
          dir.file("rgba.png") + "')\nImage.fromarray(a[:,:,:3], 'RGB').save('" + dir.file("rgb.png") +
          "')\nImage.fromarray(255 - a[:,:,:3], 'RGB').save('" + dir.file("rgb2.png") + "')\n",
      &ok);
  ASSERT_TRUE(ok);
  // Each command ends at "-o "; the output path is appended when it runs.
  const std::pair<const char*, std::string> makers[] = {
      {"lossy.webp", "cwebp -quiet -q 80 " + dir.file("rgb.png") + " -o "},
      {"lossy-alpha.webp", "cwebp -quiet -q 60 " + dir.file("rgba.png") + " -o "},
      {"lossless.webp", "cwebp -quiet -lossless " + dir.file("rgb.png") + " -o "},
      {"lossless-alpha.webp", "cwebp -quiet -lossless -exact " + dir.file("rgba.png") + " -o "},
      {"animation.webp", "img2webp -lossless " + dir.file("rgb.png") + " " + dir.file("rgb2.png") + " -o "},
  };
  for (const auto& [name, cmd] : makers) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ASSERT_EQ(std::system((cmd + path + " >/dev/null 2>&1").c_str()), 0) << cmd;
    auto d = Load(ReadFile(path));
    ASSERT_FALSE(d->aborted) << d->failure.Message;
    // rfind at position 0 is a prefix test: "lossless" and "lossless-alpha" expect lossless,
    // "lossy-alpha" does not.
    const bool lossless = std::string(name).rfind("lossless", 0) == 0;
    if (std::string(name) == "animation.webp") {
      // The first frame, composed on the canvas; dwebp reads no animations, the frame is rgb.png.
      EXPECT_EQ(d->params.WEBP_FrameCount(), 2);
      // Pillow's reading of rgb.png is the oracle for the first frame.
      EXPECT_EQ(RGBA8(d->bmp), PillowRGBA(dir.file("rgb.png")));
      continue;
    }
    const auto peer = DwebpRGBA(path, &ok);
    ASSERT_TRUE(ok);
    EXPECT_LE(MaxDifference(RGBA8(d->bmp), peer), lossless ? 0 : 1);
    EXPECT_EQ(d->params.WEBP_Lossless(), lossless);
  }
}

TEST(WebPCodec, IccExifAndXmpChunksAreKept) {
  TIEBitmap src;
  Photo(src, 20, 10, false);
  TIOParams params;
  std::vector<uint8_t> icc(200, 7);
  // Byte 36 of an ICC header holds the "acsp" profile signature; the other 196 bytes are just
  // filler.
  std::memcpy(icc.data() + 36, "acsp", 4);
  params.InputICCProfile().LoadFromBuffer(icc.data(), int(icc.size()));
  params.SetEXIF_HasEXIFData(true);
  params.SetEXIF_Make("Test Camera");
  params.SetEXIF_Artist("A. Tester");
  params.SetXMP_Info("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  auto d = Load(Encode(IEWriteWebPStream, src, params));
  ASSERT_FALSE(d->aborted);
  // The profile must come back byte for byte.
  EXPECT_EQ(d->params.InputICCProfile().Raw(), icc);
  EXPECT_TRUE(d->params.EXIF_HasEXIFData());
  EXPECT_EQ(d->params.EXIF_Make(), "Test Camera");
  EXPECT_EQ(d->params.EXIF_Artist(), "A. Tester");
  EXPECT_EQ(d->params.XMP_Info(), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  // The webpmux check is optional, and its output is only searched for the ICC and EXIF chunks.
  if (!testutil::HaveTool("webpmux")) return;
  testutil::TempDir dir;
  WriteFile(dir.file("m.webp"), Encode(IEWriteWebPStream, src, params));
  const std::string info = RunTool("webpmux -info " + dir.file("m.webp"));
  EXPECT_NE(info.find("ICC profile"), std::string::npos) << info;
  EXPECT_NE(info.find("EXIF metadata"), std::string::npos) << info;
}

TEST(WebPCodec, DamagedFilesFailWithTheirReason) {
  TIEBitmap src;
  Photo(src, 64, 64, false);
  const std::string good = Save(src, 80, false);
  std::string scrambled = good;
  // The key frame's start code (9D 01 2A after the frame tag) destroyed.
  ASSERT_EQ(scrambled.substr(12, 4), "VP8 ");
  // After the 12-byte RIFF header come the chunk tag (12 to 15), its size (16 to 19) and the
  // 3-byte frame tag (20 to 22). Bytes 23 to 25 are therefore the start code.
  scrambled[23] = scrambled[24] = scrambled[25] = 0;
  const std::string lossless = Save(src, 80, true);
  std::string lossless2 = lossless;
  // The VP8L signature and 4 size bytes end at byte 24. Scrambling every second byte from 25 on
  // leaves the header readable and breaks only the coded data.
  for (size_t i = 25; i < lossless2.size(); i += 2) lossless2[i] = char(lossless2[i] ^ 0xA5);
  struct Case {
    const char* what;
    std::string bytes;
    TIEFailureKind kind;
  } cases[] = {
      {"not RIFF", "RIFX\0\0\0\0WEBPVP8 ", TIEFailureKind::Corrupt},
      {"only the RIFF header", good.substr(0, 12), TIEFailureKind::Corrupt},
      {"cut in the middle", good.substr(0, good.size() / 2), TIEFailureKind::CutShort},
      {"broken start code", scrambled, TIEFailureKind::Corrupt},
      {"scrambled lossless data", lossless2, TIEFailureKind::Corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = Load(c.bytes);
    EXPECT_TRUE(d->aborted);
    EXPECT_EQ(d->failure.Kind, c.kind) << d->failure.Message;
    EXPECT_FALSE(d->failure.Message.empty());
  }
  // A lossless header claiming 16383 x 16383 over a few bytes is refused before anything is
  // allocated (the 14-bit size fields of the VP8L header hold width - 1 and height - 1).
  TIEBitmap tiny;
  Photo(tiny, 4, 4, false);
  std::string huge = Save(tiny, 80, true);
  ASSERT_EQ(huge.substr(12, 4), "VP8L");
  // Bits 0 to 13 take width - 1 and bits 14 to 27 take height - 1, both 16382, so 16383 each. The
  // top four bits (alpha hint and version) are kept from byte 24's high nibble.
  const uint32_t bits = uint32_t(16382) | (uint32_t(16382) << 14) | (uint32_t(uint8_t(huge[24])) >> 4 << 28);
  // The 32-bit field is written little-endian into bytes 21 to 24.
  for (int i = 0; i < 4; ++i) huge[21 + i] = char(bits >> (8 * i));
  auto h = Load(huge);
  EXPECT_EQ(h->failure.Kind, TIEFailureKind::OverBudget) << h->failure.Message;
  EXPECT_TRUE(h->bmp.IsEmpty());
  const int64_t saved = IEGlobalSettings().MaxDecodePixels;
  // A limit of 1000 pixels makes the 64 x 64 = 4096-pixel good file over budget. The old value is
  // restored right after the load, before any expectation, so later tests keep it.
  IEGlobalSettings().MaxDecodePixels = 1000;
  auto d = Load(good);
  IEGlobalSettings().MaxDecodePixels = saved;
  EXPECT_EQ(d->failure.Kind, TIEFailureKind::OverBudget);
  EXPECT_TRUE(d->bmp.IsEmpty());
}

}  // namespace
