// JPEG codec: corpus conformance against libjpeg-turbo's djpeg, the Part's edge cases (scales,
// density, SOI search, ICC chunks, marker order, CMYK and YCCK, sampling), files we write read back
// by Pillow, and the start-up picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/png/png_codec.h"
#include "jpegpng_test_util.h"

using namespace jpegpng;
namespace fs = std::filesystem;

namespace {

struct DecodeOptions {
  bool native = false;
  bool headerOnly = false;
  int maxRows = -1;
};

std::unique_ptr<Decoded> Decode(const std::string& bytes, DecodeOptions o = {},
                                const std::function<void(TIOParams&)>& setup = nullptr) {
  auto d = std::make_unique<Decoded>();
  if (setup) setup(d->params);
  auto s = StreamOf(bytes);
  Progress p;
  std::unique_ptr<TIEGenericJPEG> engine;
  d->rows = DecodeJpegStream(*s, nullptr, &d->bmp, false, engine, o.native, o.maxRows, true, true, false,
                             true, false, o.headerOnly, p.rec, d->params);
  d->aborted = p.aborting;
  EXPECT_EQ(engine, nullptr);
  return d;
}

std::string Encode(TIEBitmap& bmp, TIOParams& params, bool prepare = true) {
  TMemoryStream s;
  Progress p;
  if (prepare) PrepareJpegMarkersForSave(&bmp, params);
  EncodeJpegStream(s, &bmp, params, p.rec);
  EXPECT_FALSE(p.aborting);
  return BytesOf(s);
}

std::string EncodeTestPicture(int w, int h, const std::function<void(TIOParams&)>& setup = nullptr) {
  TIEBitmap bmp;
  FillTestPicture(bmp, w, h);
  TIOParams params;
  if (setup) setup(params);
  return Encode(bmp, params);
}

// The marker segments of a JPEG file up to the first SOS: code and payload.
std::vector<std::pair<int, std::string>> Segments(const std::string& jpg) {
  std::vector<std::pair<int, std::string>> out;
  size_t p = 2;
  while (p + 4 <= jpg.size() && uint8_t(jpg[p]) == 0xFF) {
    const int code = uint8_t(jpg[p + 1]);
    const size_t len = (size_t(uint8_t(jpg[p + 2])) << 8) | uint8_t(jpg[p + 3]);
    out.emplace_back(code, jpg.substr(p + 4, len - 2));
    if (code == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

// Sampling factors (H << 4 | V) of the components, from the frame header.
std::vector<int> SamplingFactors(const std::string& jpg) {
  for (auto& [code, data] : Segments(jpg))
    if (code == 0xC0 || code == 0xC1 || code == 0xC2) {
      std::vector<int> f;
      const int n = uint8_t(data[5]);
      for (int i = 0; i < n; ++i) f.push_back(uint8_t(data[6 + 3 * i + 1]));
      return f;
    }
  return {};
}

std::string Corpus(const std::string& name) { return testutil::CorpusDir("jpg") + "/" + name; }

}  // namespace

// Every corpus JPEG djpeg decodes loads with djpeg's very pixels (same library, same DCT method);
// the truncated ones load at full size with at least one warning.
TEST(JpegCorpus, PixelsMatchDjpeg) {
  SKIP_WITHOUT_CORPUS("jpg");
  if (!testutil::HaveTool("djpeg")) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
  int compared = 0;
  for (auto& e : fs::directory_iterator(testutil::CorpusDir("jpg"))) {
    const std::string f = e.path().string();
    SCOPED_TRACE(f);
    auto d = Decode(ReadFile(f));
    Pixels want;
    if (!ParsePNM(RunTool("djpeg -pnm '" + f + "' 2>/dev/null"), want)) {
      // djpeg writes no PNM for CMYK; we still must not fail on it.
      EXPECT_FALSE(d->aborted);
      continue;
    }
    ASSERT_FALSE(d->aborted);
    ASSERT_EQ(d->bmp.PixelFormat(), ie24RGB);
    ASSERT_EQ(d->bmp.Width(), want.Width);
    ASSERT_EQ(d->bmp.Height(), want.Height);
    EXPECT_EQ(d->params.OriginalWidth(), want.Width);
    // djpeg rounds its CMYK to RGB conversion where we truncate.
    const int tol =
        d->params.JPEG_ColorSpace() == ioJPEG_CMYK || d->params.JPEG_ColorSpace() == ioJPEG_YCbCrK ? 1 : 0;
    int bad = 0;
    for (int y = 0; y < want.Height && bad < 3; ++y)
      for (int x = 0; x < want.Width && bad < 3; ++x) {
        uint8_t c[3];
        RGBAt(d->bmp, x, y, c);
        const uint8_t* w = want.At(x, y);
        for (int k = 0; k < 3; ++k)
          if (std::abs(c[k] - w[want.Channels == 1 ? 0 : k]) > tol) {
            ++bad;
            ADD_FAILURE() << "pixel " << x << "," << y;
            break;
          }
      }
    ++compared;
    const std::string warn = RunTool("djpeg -pnm '" + f + "' 2>&1 >/dev/null");
    if (warn.find("Premature end") != std::string::npos) {
      EXPECT_GE(d->params.JPEG_WarningTot(), 1);
    }
  }
  EXPECT_GE(compared, 20);
}

// Scales: the library's rounded-up sizes, AUTOCALC's strongest reduction that still covers the box,
// and header-only loads that report the full size.
TEST(JpegDecode, Scales) {
  const std::string big = EncodeTestPicture(4000, 3000, [](TIOParams& p) { p.SetJPEG_Quality(30); });
  auto a = Decode(big, {}, [](TIOParams& p) {
    p.SetJPEG_Scale(ioJPEG_AUTOCALC);
    p.SetLoadToWidth(300);
    p.SetLoadToHeight(300);
  });
  EXPECT_EQ(a->bmp.Width(), 500);
  EXPECT_EQ(a->bmp.Height(), 375);
  EXPECT_EQ(a->params.JPEG_Scale_Used(), 8);
  EXPECT_EQ(a->params.OriginalWidth(), 4000);
  EXPECT_EQ(a->params.OriginalHeight(), 3000);

  const std::string small = EncodeTestPicture(101, 101);
  struct Case {
    TIOJPEGScale scale;
    int side, used;
  } cases[] = {
      {ioJPEG_FULLSIZE, 101, 1}, {ioJPEG_HALF, 51, 2}, {ioJPEG_QUARTER, 26, 4}, {ioJPEG_EIGHTH, 13, 8}};
  for (auto c : cases) {
    SCOPED_TRACE(c.scale);
    auto d = Decode(small, {}, [&](TIOParams& p) { p.SetJPEG_Scale(c.scale); });
    EXPECT_EQ(d->bmp.Width(), c.side);
    EXPECT_EQ(d->bmp.Height(), c.side);
    EXPECT_EQ(d->params.Width(), c.side);
    EXPECT_EQ(d->params.JPEG_Scale_Used(), c.used);
    EXPECT_EQ(d->rows, c.side);
  }
  // AUTOCALC without a box, and a box larger than the picture, decode at full size.
  for (int box : {0, 500}) {
    auto d = Decode(small, {}, [&](TIOParams& p) {
      p.SetJPEG_Scale(ioJPEG_AUTOCALC);
      p.SetLoadToWidth(box);
      p.SetLoadToHeight(box);
    });
    EXPECT_EQ(d->bmp.Width(), 101);
  }
  DecodeOptions headerOnly;
  headerOnly.headerOnly = true;
  auto h = Decode(small, headerOnly, [](TIOParams& p) { p.SetJPEG_Scale(ioJPEG_HALF); });
  EXPECT_FALSE(h->aborted);
  EXPECT_TRUE(h->bmp.IsEmpty());
  EXPECT_EQ(h->params.Width(), 101);
  EXPECT_EQ(h->rows, 0);
}

// Density: dots per inch as written, dots per centimetre converted and truncated, aspect-only
// density replaced by the default.
TEST(JpegDecode, DensityToDpi) {
  const std::string at72 = EncodeTestPicture(16, 16, [](TIOParams& p) { p.SetDpi(72); });
  auto seg = Segments(at72);
  ASSERT_EQ(seg[0].first, 0xE0);
  EXPECT_EQ(seg[0].second.substr(0, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(seg[0].second[7], 1);  // dots per inch
  EXPECT_EQ(Decode(at72)->params.DpiX(), 72);
  // A fresh record writes the default of 300 dots per inch.
  const std::string byDefault = EncodeTestPicture(16, 16);
  EXPECT_EQ(uint8_t(Segments(byDefault)[0].second[8]) << 8 | uint8_t(Segments(byDefault)[0].second[9]), 300);

  struct Case {
    int unit, x, y, dpiX, dpiY;
  } cases[] = {{2, 118, 118, 299, 299}, {1, 96, 200, 96, 200}, {0, 1, 1, 300, 300}, {2, 28, 40, 71, 101}};
  for (auto c : cases) {
    SCOPED_TRACE(c.unit);
    std::string f = at72;
    // JFIF payload: "JFIF\0", version (2), unit (1), X density (2), Y density (2); the segment
    // starts at offset 2 with its marker and length.
    f[4 + 2 + 7] = char(c.unit);
    f[4 + 2 + 8] = char(c.x >> 8);
    f[4 + 2 + 9] = char(c.x);
    f[4 + 2 + 10] = char(c.y >> 8);
    f[4 + 2 + 11] = char(c.y);
    auto d = Decode(f);
    EXPECT_EQ(d->params.DpiX(), c.dpiX);
    EXPECT_EQ(d->params.DpiY(), c.dpiY);
  }
}

// The SOI marker is looked for over 150 positions: 149 bytes of junk are passed over, 150 are not.
TEST(JpegDecode, SoiSearchWindow) {
  const std::string jpg = EncodeTestPicture(24, 16);
  for (int junk : {0, 1, 149, 150, 400}) {
    SCOPED_TRACE(junk);
    auto d = Decode(std::string(static_cast<size_t>(junk), 'x') + jpg);
    EXPECT_EQ(d->aborted, junk >= 150);
    EXPECT_EQ(d->rows, junk >= 150 ? 0 : 16);
  }
}

// Empty, tiny, garbled and truncated inputs: failures through the abort flag, never a crash; a
// file cut short still gives a full-size picture with a warning.
TEST(JpegDecode, DamagedInputs) {
  const std::string jpg = EncodeTestPicture(200, 150);
  EXPECT_TRUE(Decode("")->aborted);
  EXPECT_TRUE(Decode("\xFF\xD8\xFF")->aborted);
  EXPECT_TRUE(Decode(std::string(5000, '\0'))->aborted);
  EXPECT_TRUE(Decode(jpg.substr(0, 100))->aborted);  // ends inside the header

  auto cut = Decode(jpg.substr(0, jpg.size() / 2));
  EXPECT_FALSE(cut->aborted);
  EXPECT_EQ(cut->bmp.Width(), 200);
  EXPECT_EQ(cut->bmp.Height(), 150);
  EXPECT_GE(cut->params.JPEG_WarningTot(), 1);
  EXPECT_NE(cut->params.JPEG_WarningCode(), 0);

  // Bytes changed all over the entropy-coded data and the headers.
  uint32_t seed = 12345;
  for (int i = 0; i < 200; ++i) {
    std::string bad = jpg;
    for (int k = 0; k < 4; ++k) {
      seed = seed * 1103515245 + 12345;
      bad[2 + (seed >> 8) % (bad.size() - 2)] = char(seed >> 24);
    }
    auto d = Decode(bad);
    if (!d->aborted) {
      EXPECT_GT(d->bmp.Width() * d->bmp.Height(), 0);
    }
  }
  // A frame the library cannot decode (lossless process) fails cleanly.
  std::string lossless = jpg;
  for (size_t p = 2; p + 1 < lossless.size(); ++p)
    if (uint8_t(lossless[p]) == 0xFF && uint8_t(lossless[p + 1]) == 0xC0) {
      lossless[p + 1] = char(0xC3);
      break;
    }
  EXPECT_TRUE(Decode(lossless)->aborted);
}

// A 70000-byte ICC profile goes out as three APP2 chunks of 32000, 32000 and 6000 bytes, numbered
// 1 to 3 of 3, and comes back joined.
TEST(JpegMarkers, IccProfileChunks) {
  std::vector<uint8_t> profile(70000);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7 + (i >> 9));
  profile[0] = 0;
  profile[1] = 1;
  profile[2] = 0x11;
  profile[3] = 0x70;  // declared size 70000
  std::memcpy(profile.data() + 36, "acsp", 4);
  const std::string jpg = EncodeTestPicture(32, 32, [&](TIOParams& p) {
    p.InputICCProfile().LoadFromBuffer(profile.data(), static_cast<int>(profile.size()));
    p.JPEG_MarkerList().AddMarker(0xE2, "ICC_PROFILE\0\1\1stale", 20);  // replaced, not kept
  });
  std::vector<std::pair<int, int>> chunks;  // (sequence, data length)
  for (auto& [code, data] : Segments(jpg))
    if (code == 0xE2) {
      ASSERT_EQ(data.substr(0, 12), std::string("ICC_PROFILE\0", 12));
      EXPECT_EQ(uint8_t(data[13]), 3);
      chunks.emplace_back(uint8_t(data[12]), static_cast<int>(data.size()) - 14);
    }
  EXPECT_EQ(chunks, (std::vector<std::pair<int, int>>{{1, 32000}, {2, 32000}, {3, 6000}}));
  auto d = Decode(jpg);
  EXPECT_EQ(d->params.InputICCProfile().Raw(), profile);
}

// Loading keeps every COM and APPn segment but the first APP0; saving writes them after the
// library's JFIF (and Adobe) segments, sorted by code, EXIF first among the APP1 segments, without
// APP14 segments of the list.
TEST(JpegMarkers, OrderOnSave) {
  auto add = [](TIOParams& p, int code, const std::string& s) {
    p.JPEG_MarkerList().AddMarker(uint8_t(code), s.data(), static_cast<int>(s.size()));
  };
  const std::string exif("Exif\0\0MM\0\x2a\0\0\0\x08\0\0", 16);
  auto setup = [&](TIOParams& p) {
    add(p, 0xFE, "comment one");
    add(p, 0xE5, "app five");
    add(p, 0xE1, "not exif");
    add(p, 0xEE, "Adobe from the list");
    add(p, 0xE1, exif);
    add(p, 0xE0, "second APP0");
    add(p, 0xFE, "comment two");
  };
  const std::string jpg = EncodeTestPicture(16, 16, setup);
  std::vector<int> codes;
  for (auto& [code, data] : Segments(jpg))
    if (code >= 0xE0 && code != 0xDB && code != 0xC4) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<int>{0xE0, 0xE0, 0xE1, 0xE1, 0xE5, 0xFE, 0xFE}));
  auto seg = Segments(jpg);
  EXPECT_EQ(seg[2].second, exif);  // after JFIF and the second APP0

  // Reading back: the JFIF segment is dropped, everything else kept in file order.
  auto d = Decode(jpg);
  const TIEMarkerList& m = d->params.JPEG_MarkerList();
  ASSERT_EQ(m.Count(), 6);
  EXPECT_EQ(m.MarkerType(0), 0xE0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.MarkerData(0)), m.MarkerLength(0)), "second APP0");
  EXPECT_EQ(m.MarkerType(5), 0xFE);

  // Saved again, the same segments come out: nothing is doubled.
  TIEBitmap bmp;
  FillTestPicture(bmp, 16, 16);
  const std::string again = Encode(bmp, d->params);
  EXPECT_EQ(Segments(again).size(), Segments(jpg).size());

  // CMYK: the library's JFIF and Adobe segments come first.
  const std::string cmyk = EncodeTestPicture(16, 16, [&](TIOParams& p) {
    setup(p);
    p.SetJPEG_ColorSpace(ioJPEG_CMYK);
  });
  codes.clear();
  for (auto& [code, data] : Segments(cmyk))
    if (code >= 0xE0) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<int>{0xE0, 0xEE, 0xE0, 0xE1, 0xE1, 0xE5, 0xFE, 0xFE}));
}

// XMP and IPTC segments are rebuilt on save from XMP_Info and the IPTC list, and read back.
TEST(JpegMarkers, XmpAndIptc) {
  const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>hello</x:xmpmeta>";
  const std::string jpg = EncodeTestPicture(16, 16, [&](TIOParams& p) {
    p.SetXMP_Info(packet);
    p.IPTC_Info().AddStringInfo(2, 120, "caption text");
  });
  int xmpSegments = 0, iptcSegments = 0;
  for (auto& [code, data] : Segments(jpg)) {
    if (code == 0xE1 && data.compare(0, 29, std::string(kIEXMPIdentifier, 29)) == 0) ++xmpSegments;
    if (code == 0xED && data.compare(0, 14, std::string("Photoshop 3.0\0", 14)) == 0) ++iptcSegments;
  }
  EXPECT_EQ(xmpSegments, 1);
  EXPECT_EQ(iptcSegments, 1);
  auto d = Decode(jpg);
  EXPECT_EQ(d->params.XMP_Info(), packet);
  ASSERT_EQ(d->params.IPTC_Info().Count(), 1);
  EXPECT_EQ(d->params.IPTC_Info().StringItem(0), "caption text");
  if (HavePillow()) {
    testutil::TempDir dir;
    WriteFile(dir.file("m.jpg"), jpg);
    const std::string out = Python(
        "from PIL import Image, IptcImagePlugin\n"
        "im = Image.open('" +
        dir.file("m.jpg") +
        "')\n"
        "print(IptcImagePlugin.getiptcinfo(im)[(2, 120)].decode())\n"
        "print(any(m == 'APP1' and c.startswith(b'http://ns.adobe.com/xap/1.0/\\0') and b'hello' in c\n"
        "          for m, c in im.applist))\n");
    EXPECT_EQ(out, "caption text\nTrue\n");
  }
}

// CMYK and YCCK files: reported with their colour space and 4 samples; with NativePixelFormat the
// bytes as stored, without it RGB by the inverted-CMYK rule; a stored Adobe CMYK file agrees with
// Pillow's reading of it.
TEST(JpegColorSpaces, CmykAndYcck) {
  for (TIOJPEGColorspace cs : {ioJPEG_CMYK, ioJPEG_YCbCrK}) {
    SCOPED_TRACE(cs);
    TIEBitmap src;
    FillTestPicture(src, 48, 40);
    TIOParams wp;
    wp.SetJPEG_ColorSpace(cs);
    wp.SetJPEG_Quality(95);
    const std::string jpg = Encode(src, wp);
    DecodeOptions native;
    native.native = true;
    auto n = Decode(jpg, native);
    auto r = Decode(jpg);
    ASSERT_FALSE(n->aborted);
    EXPECT_EQ(n->params.JPEG_ColorSpace(), cs);
    EXPECT_EQ(n->params.SamplesPerPixel(), 4);
    EXPECT_EQ(n->bmp.PixelFormat(), ieCMYK);
    EXPECT_EQ(r->bmp.PixelFormat(), ie24RGB);
    for (int y = 0; y < 40; ++y) {
      std::vector<uint8_t> bgr(48 * 3);
      IEConvertCMYKToBGR(n->bmp.Scanline(y), bgr.data(), 48);
      ASSERT_EQ(std::memcmp(bgr.data(), r->bmp.Scanline(y), bgr.size()), 0) << "row " << y;
    }
    EXPECT_GT(PSNR(RGBBytes(src), RGBBytes(r->bmp)), 24);
  }
  SKIP_WITHOUT_CORPUS("jpg");
  DecodeOptions native;
  native.native = true;
  auto n = Decode(ReadFile(Corpus("pil_sample_cmyk.jpg")), native);
  ASSERT_EQ(n->bmp.PixelFormat(), ieCMYK);
  if (!HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  // Pillow inverts Adobe CMYK on reading; the bytes we keep are the stored ones.
  const std::string raw = Python(
      "from PIL import Image\nimport sys\n"
      "im = Image.open('" +
      Corpus("pil_sample_cmyk.jpg") +
      "')\n"
      "sys.stdout.buffer.write(im.tobytes())\n");
  ASSERT_EQ(raw.size(), size_t(100 * 100 * 4));
  int bad = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100 * 4; ++x)
      if (n->bmp.Scanline(y)[x] != uint8_t(255 - uint8_t(raw[size_t(y) * 400 + x]))) ++bad;
  EXPECT_EQ(bad, 0);
}

// A greyscale file: three equal bytes per pixel without NativePixelFormat, ie8g with it.
TEST(JpegColorSpaces, Greyscale) {
  const std::string jpg =
      EncodeTestPicture(40, 30, [](TIOParams& p) { p.SetJPEG_ColorSpace(ioJPEG_GRAYLEV); });
  auto r = Decode(jpg);
  EXPECT_EQ(r->params.JPEG_ColorSpace(), ioJPEG_GRAYLEV);
  EXPECT_EQ(r->params.SamplesPerPixel(), 1);
  ASSERT_EQ(r->bmp.PixelFormat(), ie24RGB);
  DecodeOptions native;
  native.native = true;
  auto n = Decode(jpg, native);
  ASSERT_EQ(n->bmp.PixelFormat(), ie8g);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const TRGB c = r->bmp.Pixels_ie24RGB(x, y);
      ASSERT_TRUE(c.r == c.g && c.g == c.b);
      ASSERT_EQ(c.r, n->bmp.Pixels_ie8(x, y));
    }
}

// Luminance sampling by JPEG_CromaSubsampling; other colour spaces keep the library's factors.
TEST(JpegEncode, ChromaSampling) {
  struct Case {
    TIOJPEGColorspace cs;
    TIOJPEGCromaSubsampling sub;
    std::vector<int> factors;
  } cases[] = {
      {ioJPEG_YCbCr, ioJPEG_HIGH, {0x22, 0x11, 0x11}}, {ioJPEG_YCbCr, ioJPEG_MEDIUM, {0x21, 0x11, 0x11}},
      {ioJPEG_YCbCr, ioJPEG_NONE, {0x11, 0x11, 0x11}}, {ioJPEG_RGB, ioJPEG_HIGH, {0x11, 0x11, 0x11}},
      {ioJPEG_GRAYLEV, ioJPEG_HIGH, {0x11}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cs) + "/" + std::to_string(c.sub));
    const std::string jpg = EncodeTestPicture(32, 32, [&](TIOParams& p) {
      p.SetJPEG_ColorSpace(c.cs);
      p.SetJPEG_CromaSubsampling(c.sub);
    });
    EXPECT_EQ(SamplingFactors(jpg), c.factors);
  }
}

// Progressive scans, optimised tables, smoothing and each DCT method give files that read back
// close to the source; the progressive flag is reported on load.
// A JPEG loaded and saved again keeps every EXIF tag of the block it was read with (MakerNote,
// Flash, WhiteBalance and the others without a field of their own), changing only the pixel
// dimensions to the picture's own. Pillow writes the file and reads both.
TEST(JpegExif, ResaveKeepsEveryTag) {
  if (!HavePillow()) GTEST_SKIP() << "/usr/bin/python3 with PIL is needed";
  testutil::TempDir dir;
  const std::string in = dir.file("camera.jpg"), out = dir.file("again.jpg");
  bool made = false;
  Python(
      "from PIL import Image\n"
      "im = Image.new('RGB', (64, 48), (90, 140, 200))\n"
      "e = Image.Exif()\n"
      "e[0x010F] = 'Camera Maker'; e[0x0110] = 'Model 7'; e[0x0112] = 1; e[0x0131] = 'Firmware 1.2'\n"
      "e[0x013B] = 'Someone'; e[0x8298] = 'Copyright 2026'\n"
      "from PIL.TiffImagePlugin import IFDRational as R\n"
      "x = {0x829A: R(1, 250), 0x829D: R(28, 10), 0x8827: 200, 0x9003: '2026:01:02 03:04:05',\n"
      "     0x9209: 16, 0xA402: 1, 0xA403: 1, 0xA406: 2, 0x920A: R(50, 1), 0x9000: b'0231',\n"
      "     0x927C: b'MAKERNOTE\\x00\\x01\\x02 opaque bytes of the maker', 0xA002: 4000, 0xA003: 3000}\n"
      "e[0x8769] = x\n"
      "im.save('" +
          in + "', exif=e.tobytes())\n",
      &made);
  ASSERT_TRUE(made);
  TIEBitmap bmp;
  auto io = TIEIO::CreateFromBitmap(&bmp);
  ASSERT_TRUE(io->LoadFromFile(in, ftJPEG));
  io->SaveToFile(out, ftJPEG);
  ASSERT_FALSE(io->Aborting()) << IEFailureText(io->LastFailure());
  const std::string lister =
      "from PIL import Image\n"
      "def tags(f):\n"
      "    e = Image.open(f).getexif()\n"
      "    d = {('main', k): v for k, v in e.items() if k not in (0x8769, 0x8825)}\n"
      "    d.update({('exif', k): v for k, v in e.get_ifd(0x8769).items()})\n"
      "    return d\n"
      "a, b = tags('" +
      in + "'), tags('" + out +
      "')\n"
      "missing = sorted(hex(k[1]) for k in a if k not in b)\n"
      "changed = sorted(hex(k[1]) for k in a if k in b and a[k] != b[k])\n"
      "print(len(a), 'missing', missing, 'changed', changed)\n";
  bool ok = false;
  const std::string report = Python(lister, &ok);
  ASSERT_TRUE(ok) << report;
  // Only the pixel dimensions change: 4000 x 3000 become the picture's 64 x 48.
  EXPECT_NE(report.find("missing [] changed ['0xa002', '0xa003']"), std::string::npos) << report;
}

TEST(JpegEncode, OptionsReadBack) {
  TIEBitmap src;
  FillTestPicture(src, 80, 60);
  struct Case {
    bool progressive, optimal;
    int smooth;
    TIOJPEGDctMethod dct;
  } cases[] = {{false, false, 0, ioJPEG_ISLOW},
               {true, false, 0, ioJPEG_ISLOW},
               {false, true, 0, ioJPEG_IFAST},
               {false, false, 30, ioJPEG_FLOAT},
               {true, true, 0, ioJPEG_FLOAT}};
  for (auto c : cases) {
    TIOParams p;
    p.SetJPEG_Progressive(c.progressive);
    p.SetJPEG_OptimalHuffman(c.optimal);
    p.SetJPEG_Smooth(c.smooth);
    p.SetJPEG_DCTMethod(c.dct);
    p.SetJPEG_Quality(90);
    const std::string jpg = Encode(src, p);
    bool sof2 = false;
    for (auto& [code, data] : Segments(jpg)) sof2 = sof2 || code == 0xC2;
    EXPECT_EQ(sof2, c.progressive);
    auto d = Decode(jpg, {}, [&](TIOParams& q) { q.SetJPEG_DCTMethod(c.dct); });
    EXPECT_EQ(d->params.JPEG_Progressive(), c.progressive);
    EXPECT_GT(PSNR(RGBBytes(src), RGBBytes(d->bmp)), c.smooth ? 22 : 24);
  }

  // Each option reaches the library: changing it alone changes the file as it must.
  const auto encodeWith = [&](const std::function<void(TIOParams&)>& set) {
    TIOParams p;
    p.SetJPEG_Quality(90);
    set(p);
    return Encode(src, p);
  };
  const std::string plain = encodeWith([](TIOParams&) {});
  // Optimised Huffman tables make a baseline file smaller than the standard tables do.
  const std::string optimal = encodeWith([](TIOParams& p) { p.SetJPEG_OptimalHuffman(true); });
  EXPECT_LT(optimal.size(), plain.size());
  // Each DCT method computes different coefficients for this picture.
  const std::string fast = encodeWith([](TIOParams& p) { p.SetJPEG_DCTMethod(ioJPEG_IFAST); });
  const std::string flt = encodeWith([](TIOParams& p) { p.SetJPEG_DCTMethod(ioJPEG_FLOAT); });
  EXPECT_NE(fast, plain);
  EXPECT_NE(flt, plain);
  EXPECT_NE(fast, flt);
  // Smoothing takes detail out before the transform: the decoded picture varies less from pixel to
  // pixel.
  const std::string smooth = encodeWith([](TIOParams& p) { p.SetJPEG_Smooth(60); });
  const auto roughness = [](const std::string& jpg) {
    auto d = Decode(jpg);
    int64_t sum = 0;
    for (int y = 0; y < d->bmp.Height(); ++y)
      for (int x = 1; x < d->bmp.Width(); ++x) {
        const TRGB a = d->bmp.Pixels_ie24RGB(x - 1, y), b = d->bmp.Pixels_ie24RGB(x, y);
        sum += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
      }
    return sum;
  };
  EXPECT_LT(roughness(smooth), roughness(plain) * 95 / 100);
}

// An alpha channel is blended onto white in the file; the bitmap keeps its alpha channel, and
// bitmaps of other formats are written from a converted copy without being changed.
TEST(JpegEncode, AlphaAndOtherFormats) {
  TIEBitmap bmp;
  bmp.Allocate(32, 16, ie24RGB);
  bmp.Fill(0);  // black
  TIEBitmap* alpha = bmp.AlphaChannel();
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) alpha->Pixels_ie8(x, y) = x < 16 ? 0 : 255;
  TIOParams p;
  p.SetJPEG_Quality(100);
  p.SetJPEG_CromaSubsampling(ioJPEG_NONE);
  auto d = Decode(Encode(bmp, p));
  EXPECT_GE(d->bmp.Pixels_ie24RGB(4, 8).r, 250);  // transparent: white
  EXPECT_LE(d->bmp.Pixels_ie24RGB(28, 8).r, 5);   // opaque: black
  ASSERT_TRUE(bmp.HasAlphaChannel());
  EXPECT_EQ(bmp.AlphaChannel()->Pixels_ie8(4, 8), 0);
  EXPECT_EQ(bmp.Pixels_ie24RGB(4, 8).r, 0);

  TIEBitmap grey;
  grey.Allocate(8, 8, ie8g);
  grey.Fill(128);
  TIOParams gp;
  gp.SetJPEG_Quality(100);
  auto g = Decode(Encode(grey, gp, false));
  EXPECT_EQ(grey.PixelFormat(), ie8g);
  EXPECT_NEAR(g->bmp.Pixels_ie24RGB(3, 3).g, 128, 2);

  TIEBitmap empty;
  TMemoryStream s;
  Progress pr;
  EncodeJpegStream(s, &empty, gp, pr.rec);
  EXPECT_TRUE(pr.aborting);
  EXPECT_EQ(s.Size(), 0);
}

// The TIFF codec's way: one kept engine decodes several streams, abbreviated ones taking their
// tables from a tables-only stream read once.
TEST(JpegDecode, KeptEngineAndTablesStream) {
  TIEBitmap src;
  FillTestPicture(src, 32, 16);
  TIOParams wp;
  const std::string full = Encode(src, wp);
  // Split the file into a tables-only stream (SOI, DQT, DHT, EOI) and an abbreviated image.
  std::string tables = "\xFF\xD8", image = "\xFF\xD8";
  size_t p = 2;
  while (p < full.size()) {
    const int code = uint8_t(full[p + 1]);
    const size_t len = 2 + ((size_t(uint8_t(full[p + 2])) << 8) | uint8_t(full[p + 3]));
    if (code == 0xDA) {
      image += full.substr(p);
      break;
    }
    (code == 0xDB || code == 0xC4 ? tables : image) += full.substr(p, len);
    p += len;
  }
  tables += "\xFF\xD9";
  auto want = Decode(full);

  std::unique_ptr<TIEGenericJPEG> engine;
  auto ts = StreamOf(tables);
  for (int strip = 0; strip < 3; ++strip) {
    SCOPED_TRACE(strip);
    auto is = StreamOf(image);
    TIEBitmap bmp;
    TIOParams params;
    Progress pr;
    const int rows = DecodeJpegStream(*is, ts.get(), &bmp, true, engine, false, -1, false, false, false,
                                      false, false, false, pr.rec, params);
    EXPECT_FALSE(pr.aborting);
    EXPECT_EQ(rows, 16);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(RGBBytes(bmp), RGBBytes(want->bmp));
  }
  // A bad strip in between leaves the kept engine usable for the next one.
  {
    auto bad = StreamOf("\xFF\xD8\xFF\xC0garbage");
    TIEBitmap bmp;
    TIOParams params;
    Progress pr;
    DecodeJpegStream(*bad, ts.get(), &bmp, true, engine, false, -1, false, false, false, false, false, false,
                     pr.rec, params);
    EXPECT_TRUE(pr.aborting);
  }
  auto is = StreamOf(image);
  TIEBitmap bmp;
  TIOParams params;
  Progress pr;
  DecodeJpegStream(*is, ts.get(), &bmp, true, engine, false, 8, false, false, false, false, false, false,
                   pr.rec, params);
  EXPECT_FALSE(pr.aborting);
  FreeJpegEngine(engine);
  EXPECT_EQ(engine, nullptr);
}

// A progress handler that asks to stop ends the row loop; the rows read stay and the load fails.
TEST(JpegDecode, StopFromProgress) {
  const std::string jpg = EncodeTestPicture(64, 200);
  TIEBitmap bmp;
  TIOParams params;
  Progress pr;
  std::vector<int> seen;
  pr.rec.OnProgress = [&](void*, int per) {
    seen.push_back(per);
    if (per >= 50) pr.aborting = true;
  };
  auto s = StreamOf(jpg);
  std::unique_ptr<TIEGenericJPEG> engine;
  const int rows = DecodeJpegStream(*s, nullptr, &bmp, false, engine, false, -1, true, true, false, true,
                                    false, false, pr.rec, params);
  EXPECT_TRUE(pr.aborting);
  EXPECT_EQ(rows, 100);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // only when it changes
}

// EXIF thumbnail mode without a thumbnail in the file: the picture at the strongest reduction that
// covers 300 x 300, with the full size reported.
TEST(JpegDecode, ExifThumbnailFallback) {
  const std::string jpg = EncodeTestPicture(1200, 900);
  auto d = Decode(jpg, {}, [](TIOParams& p) { p.SetJPEG_GetExifThumbnail(true); });
  EXPECT_FALSE(d->aborted);
  EXPECT_EQ(d->bmp.Width(), 300);
  EXPECT_EQ(d->bmp.Height(), 225);
  EXPECT_EQ(d->params.Width(), 1200);
  EXPECT_EQ(d->params.Height(), 900);
  EXPECT_EQ(d->params.JPEG_Scale(), ioJPEG_FULLSIZE);
  EXPECT_TRUE(d->params.JPEG_GetExifThumbnail());
}

// Resolution from EXIF when the JFIF density is only an aspect ratio; a real JFIF density wins.
TEST(JpegExif, ResolutionFromExif) {
  SKIP_WITHOUT_CORPUS("jpg");
  DecodeOptions headerOnly;
  headerOnly.headerOnly = true;
  if (!Decode(ReadFile(Corpus("exif-72dpi-int.jpg")), headerOnly)->params.EXIF_HasEXIFData())
    GTEST_SKIP() << "no EXIF parser is linked in";
  struct Case {
    const char* file;
    int dpi;
  } cases[] = {{"exif-72dpi-int.jpg", 72},     // JFIF 1 x 1, EXIF 72 per inch
               {"flower.jpg", 72},             // JFIF 72 per inch, EXIF 180: JFIF wins
               {"photoshop-200dpi.jpg", 200},  // no JFIF segment, EXIF 200
               {"hopper_bad_exif.jpg", 72}};
  for (auto c : cases) {
    SCOPED_TRACE(c.file);
    auto d = Decode(ReadFile(Corpus(c.file)), headerOnly);
    EXPECT_EQ(d->params.DpiX(), c.dpi);
    EXPECT_EQ(d->params.DpiY(), c.dpi);
  }
}

// EXIF orientation: with JPEG_EnableAdjustOrientation the picture is turned as Pillow's
// exif_transpose turns it and the orientation becomes 1; without, it stays as stored.
TEST(JpegExif, Orientation) {
  SKIP_WITHOUT_CORPUS("jpg");
  if (!HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  for (int o : {2, 3, 4, 6}) {
    const std::string f = Corpus("hopper_orientation_" + std::to_string(o) + ".jpg");
    SCOPED_TRACE(f);
    auto stored = Decode(ReadFile(f));
    if (!stored->params.EXIF_HasEXIFData()) GTEST_SKIP() << "no EXIF parser is linked in";
    EXPECT_EQ(stored->params.EXIF_Orientation(), o);
    auto turned = Decode(ReadFile(f), {}, [](TIOParams& p) { p.SetJPEG_EnableAdjustOrientation(true); });
    EXPECT_EQ(turned->params.EXIF_Orientation(), 1);
    const std::string raw = Python(
        "from PIL import Image, ImageOps\nimport sys\n"
        "im = ImageOps.exif_transpose(Image.open('" +
        f +
        "')).convert('RGB')\n"
        "sys.stdout.buffer.write(b'%d %d\\n' % im.size + im.tobytes())\n");
    const size_t nl = raw.find('\n');
    ASSERT_NE(nl, std::string::npos);
    int w = 0, h = 0;
    std::sscanf(raw.c_str(), "%d %d", &w, &h);
    ASSERT_EQ(turned->bmp.Width(), w);
    ASSERT_EQ(turned->bmp.Height(), h);
    EXPECT_EQ(RGBBytes(turned->bmp),
              std::vector<uint8_t>(raw.begin() + static_cast<std::ptrdiff_t>(nl + 1), raw.end()));
    EXPECT_NE(RGBBytes(turned->bmp), RGBBytes(stored->bmp));
  }
}

// Files we write in each colour space read back in Pillow with the mode that colour space means
// and with the pixels our own reader sees (both sit on libjpeg-turbo).
TEST(JpegInterop, PillowReadsWhatWeWrite) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  TIEBitmap src;
  FillTestPicture(src, 96, 64);
  struct Case {
    TIOJPEGColorspace cs;
    const char* mode;
    bool progressive;
  } cases[] = {{ioJPEG_YCbCr, "RGB", false}, {ioJPEG_YCbCr, "RGB", true},  {ioJPEG_RGB, "RGB", false},
               {ioJPEG_GRAYLEV, "L", false}, {ioJPEG_CMYK, "CMYK", false}, {ioJPEG_YCbCrK, "CMYK", false}};
  testutil::TempDir dir;
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.cs) + (c.progressive ? " progressive" : ""));
    TIOParams p;
    p.SetJPEG_ColorSpace(c.cs);
    p.SetJPEG_Progressive(c.progressive);
    p.SetDpi(150);
    const std::string jpg = Encode(src, p);
    WriteFile(dir.file("w.jpg"), jpg);
    const std::string raw = Python(
        "from PIL import Image\nimport sys\n"
        "im = Image.open('" +
        dir.file("w.jpg") +
        "')\n"
        "sys.stdout.buffer.write(b'%s %d %d %d\\n' % (im.mode.encode(), im.size[0], im.size[1], "
        "im.info.get('dpi', (0, 0))[0])"
        " + im.tobytes())\n");
    const size_t nl = raw.find('\n');
    ASSERT_NE(nl, std::string::npos) << raw;
    char mode[16] = {};
    int w = 0, h = 0, dpi = 0;
    std::sscanf(raw.c_str(), "%15s %d %d %d", mode, &w, &h, &dpi);
    EXPECT_STREQ(mode, c.mode);
    EXPECT_EQ(w, 96);
    EXPECT_EQ(h, 64);
    // Adobe RGB and YCCK files carry no JFIF segment, so no density either.
    EXPECT_EQ(dpi, c.cs == ioJPEG_YCbCrK || c.cs == ioJPEG_RGB ? 0 : 150);
    const std::string px = raw.substr(nl + 1);
    DecodeOptions native;
    native.native = true;
    auto ours = Decode(jpg, native);
    size_t bad = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 96; ++x) {
        if (ours->bmp.PixelFormat() == ieCMYK) {
          // Pillow hands out Adobe CMYK inverted.
          const uint8_t* q = ours->bmp.Scanline(y) + 4 * x;
          for (int k = 0; k < 4; ++k) bad += q[k] != uint8_t(255 - uint8_t(px[(size_t(y) * 96 + x) * 4 + k]));
        } else if (ours->bmp.PixelFormat() == ie8g) {
          bad += ours->bmp.Pixels_ie8(x, y) != uint8_t(px[size_t(y) * 96 + x]);
        } else {
          uint8_t q[3];
          RGBAt(ours->bmp, x, y, q);
          for (int k = 0; k < 3; ++k) bad += q[k] != uint8_t(px[(size_t(y) * 96 + x) * 3 + k]);
        }
      }
    EXPECT_EQ(bad, 0u);
  }
}

// The start-up picture girl.jpg is the public-domain astronaut photograph read by our PNG reader and
// written by our JPEG writer at quality 90. Run with RGBCHAN_WRITE_GIRL=1 to (re)make it in the
// source tree; otherwise the committed file must be what the codecs make today.
TEST(JpegStartupPicture, GirlJpgComesFromAstronautPng) {
  const std::string png = testutil::SharedDir() + "/pictures/astronaut.png";
  if (!fs::exists(png)) GTEST_SKIP() << png << " is absent";
  TIEBitmap bmp;
  auto io = TIEIO::CreateFromBitmap(&bmp);
  ASSERT_TRUE(io->LoadFromFile(png, true));
  EXPECT_EQ(io->Params().FileType(), ftPNG);
  ASSERT_EQ(bmp.Width(), 512);
  ASSERT_EQ(bmp.Height(), 512);
  io->Params().SetJPEG_Quality(90);
  testutil::TempDir dir;
  io->SaveToFile(dir.file("girl.jpg"));
  ASSERT_FALSE(io->Aborting());
  const std::string made = ReadFile(dir.file("girl.jpg"));
  const std::string target = std::string(RGBCHAN_SOURCE_DIR) + "/girl.jpg";
  if (std::getenv("RGBCHAN_WRITE_GIRL")) WriteFile(target, made);
  if (!fs::exists(target)) GTEST_SKIP() << "girl.jpg is not in the source tree";
  const std::string committed = ReadFile(target);
  auto want = Decode(committed);
  auto got = Decode(made);
  ASSERT_EQ(want->bmp.Width(), 512);
  // Another libjpeg-turbo build may round a few coefficients differently; the picture is the same.
  EXPECT_GT(PSNR(RGBBytes(want->bmp), RGBBytes(got->bmp)), 45);
  EXPECT_GT(PSNR(RGBBytes(want->bmp), RGBBytes(bmp)), 30);
}

// Engine choice: this build has the compiled-in engine only, so ieenAuto, ieenNative and
// ieenLegacy use it, and ieenDLL, ieenWIC and ieenNone fail through the abort flag.
TEST(JpegEngine, Choice) {
  const std::string jpg = EncodeTestPicture(16, 16);
  struct Case {
    TIEImagingEngine requested, active;
    bool works;
  } cases[] = {{ieenAuto, ieenNative, true}, {ieenNative, ieenNative, true}, {ieenLegacy, ieenNative, true},
               {ieenDLL, ieenDLL, false},    {ieenWIC, ieenWIC, false},      {ieenNone, ieenNone, false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.requested);
    IEGlobalSettings().JPEGEngine = c.requested;
    EXPECT_EQ(ActiveJPEGEngine(), c.active);
    EXPECT_EQ(ActiveJPEGEngine(true), c.active);
    EXPECT_EQ(Decode(jpg)->aborted, !c.works);
    TIEBitmap bmp;
    FillTestPicture(bmp, 8, 8);
    TIOParams p;
    TMemoryStream s;
    Progress pr;
    EncodeJpegStream(s, &bmp, p, pr.rec);
    EXPECT_EQ(pr.aborting, !c.works);
  }
  IEGlobalSettings().JPEGEngine = ieenAuto;
  EXPECT_EQ(ActiveJPEGEngine(), ieenNative);
}

// Through TIEIO: a JPEG saved to a stream behind the 12-byte "JFIF" stream header loads back from
// that stream by content detection.
TEST(JpegThroughIO, StreamHeader) {
  TIEBitmap src;
  FillTestPicture(src, 40, 24);
  auto io = TIEIO::CreateFromBitmap(&src);
  io->SetStreamHeaders(true);
  io->Params().SetJPEG_Quality(95);
  TMemoryStream s;
  io->SaveToStream(s, ftJPEG);
  ASSERT_FALSE(io->Aborting());
  ASSERT_GT(s.Size(), 12);
  EXPECT_EQ(std::memcmp(s.Memory(), "JFIF", 4), 0);
  TIEBitmap back;
  auto in = TIEIO::CreateFromBitmap(&back);
  s.SetPosition(0);
  ASSERT_TRUE(in->LoadFromStream(s));
  EXPECT_EQ(in->Params().FileType(), ftJPEG);
  EXPECT_EQ(back.Width(), 40);
  EXPECT_GT(PSNR(RGBBytes(src), RGBBytes(back)), 24);
}
