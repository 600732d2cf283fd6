// HEIF and AVIF codec: lossless AVIF and HEIC round trip exactly (alpha included), lossy files
// decode as heif-convert decodes them, heif-enc's files read right, quality honoured, the file's
// rotation applied, EXIF kept, and damaged, cut and oversized files failing with their reason.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include "codecs/heif/coded_size.h"
#include "codecs/heif/heif_codec.h"
#include "format_test_util.h"
#include "platform/ieglobalsettings.h"

using namespace formats;

namespace {

// Tests of the HEIF and AVIF codec that round-trip pictures through Save and Load and compare the
// result with the source or with heif-convert's decoding. Load and Save wrap the shared Decode and
// Encode helpers around the codec's stream functions. Photo builds the source picture, and
// HeifConvertRGBA gets the peer's pixels through a PNG that Pillow reads back. Each format is
// tested only when Can reports both directions available, and tool-dependent tests skip when
// libheif's tools or Pillow are missing. Tests that lower IEGlobalSettings().MaxDecodePixels put
// the saved value back, since the setting is global and later tests depend on it.
std::unique_ptr<Decoded> Load(const std::string& bytes) { return Decode(IEReadHeifStream, bytes); }

// Quality and the lossless flag are always both set, so callers pass a quality even for lossless
// saves, as the round-trip test does with 50.
std::string Save(TIEBitmap& bmp, bool avif, int quality, bool lossless) {
  TIOParams params;
  params.SetHEIF_Quality(quality);
  params.SetHEIF_Lossless(lossless);
  return Encode(avif ? IEWriteAvifStream : IEWriteHeicStream, bmp, params);
}

// The alpha ramp leaves the left quarter fully transparent and rises as 100 + x*155/w elsewhere.
// With w = 64, x = 16 gives 138 and x = 63 gives 252, so alpha never reaches 255 in the ramp.
void Photo(TIEBitmap& bmp, int w, int h, bool alpha) {
  jpegpng::FillTestPicture(bmp, w, h);
  if (alpha)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) bmp.Alpha(x, y) = uint8_t(x < w / 4 ? 0 : 100 + (x * 155) / w);
}

// heif-convert's decoding of a file as RGBA, through a PNG it writes.
std::vector<uint8_t> HeifConvertRGBA(const std::string& file, testutil::TempDir& dir, bool* ok) {
  // Every call writes to the same peer.png, so it is removed first; a failed conversion then can
  // never leave an earlier call's picture to be read as this file's decoding.
  const std::string png = dir.file("peer.png");
  std::remove(png.c_str());
  *ok = std::system(("heif-convert '" + file + "' " + png + " >/dev/null 2>&1").c_str()) == 0;
  if (!*ok) return {};
  // heif-convert writes the alpha plane as a second file when asked for JPEG only; PNG keeps it.
  return PillowRGBA(png, ok);
}

// Requiring both encoder and decoder lets a test that writes then reads skip just the format that
// lacks one.
bool Can(bool avif) { return IEHeifCanEncode(avif) && IEHeifCanDecode(avif); }

TEST(HeifCodec, LosslessRoundTripsExactlyWithAndWithoutAlpha) {
  for (bool avif : {true, false}) {
    if (!Can(avif)) continue;
    for (bool alpha : {false, true}) {
      SCOPED_TRACE(std::string(avif ? "AVIF" : "HEIC") + (alpha ? " alpha" : ""));
      TIEBitmap src;
      Photo(src, 64, 48, alpha);
      const std::string bytes = Save(src, avif, 50, true);
      ASSERT_FALSE(bytes.empty());
      auto d = Load(bytes);
      ASSERT_FALSE(d->aborted) << d->failure.Message;
      // Lossless must be exact in every channel, alpha included, not merely close.
      EXPECT_TRUE(SamePixels(src, d->bmp));
      EXPECT_EQ(d->params.HEIF_Brand(), avif ? "avif" : "heic");
    }
  }
}

TEST(HeifCodec, QualityIsHonoured) {
  for (bool avif : {true, false}) {
    if (!Can(avif)) continue;
    SCOPED_TRACE(avif ? "AVIF" : "HEIC");
    TIEBitmap src;
    Photo(src, 128, 96, false);
    const std::string low = Save(src, avif, 5, false), high = Save(src, avif, 95, false);
    ASSERT_FALSE(low.empty());
    ASSERT_FALSE(high.empty());
    // The quality-5 file must be less than half the size of the quality-95 file.
    EXPECT_LT(low.size() * 2, high.size());
    auto dl = Load(low), dh = Load(high);
    // Besides being smaller, the low-quality decoding must lose more than 3 dB of PSNR against the
    // source compared with the high-quality one.
    EXPECT_LT(jpegpng::PSNR(jpegpng::RGBBytes(src), jpegpng::RGBBytes(dl->bmp)) + 3,
              jpegpng::PSNR(jpegpng::RGBBytes(src), jpegpng::RGBBytes(dh->bmp)));
  }
  // By name, as rgbchan --param does.
  TIOParams params;
  // Values arrive as strings here and must parse into the typed settings read back below.
  EXPECT_TRUE(IOParamsSetByName(params, "HEIF_Quality", "30"));
  EXPECT_TRUE(IOParamsSetByName(params, "HEIF_Lossless", "true"));
  EXPECT_EQ(params.HEIF_Quality(), 30);
  EXPECT_TRUE(params.HEIF_Lossless());
}

TEST(HeifCodec, FilesDecodeAsHeifConvertDecodesThem) {
  if (!testutil::HaveTool("heif-enc") || !testutil::HaveTool("heif-convert") || !jpegpng::HavePillow())
    GTEST_SKIP() << "libheif's tools or Pillow are missing";
  testutil::TempDir dir;
  bool ok = false;
  // The script writes a 60 x 40 gradient as RGBA, transparent where x < 10 and alpha 200
  // elsewhere, and as plain RGB.
  jpegpng::Python(
      "import numpy as np\nfrom PIL import Image\n"
      "y, x = np.mgrid[0:40, 0:60]\n"
      "a = np.dstack([(x*4)%256, (y*6)%256, ((x+y)*3)%256, np.where(x < 10, 0, 200)]).astype('uint8')\n"
      "Image.fromarray(a, 'RGBA').save('" +
          dir.file("rgba.png") + "')\nImage.fromarray(a[:,:,:3], 'RGB').save('" + dir.file("rgb.png") +
          "')\n",
      &ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> files;
  for (bool avif : {true, false}) {
    if (!Can(avif)) continue;
    const std::string ext = avif ? ".avif" : ".heic";
    // Three peer files per format are made: lossy RGB, lossy RGBA and lossless 4:4:4 RGBA.
    const std::pair<std::string, std::string> makers[] = {
        {"enc-rgb" + ext, "-q 60 " + dir.file("rgb.png")},
        {"enc-rgba" + ext, "-q 40 " + dir.file("rgba.png")},
        {"enc-lossless" + ext, "-L -p chroma=444 " + dir.file("rgba.png")},
    };
    for (const auto& [name, args] : makers) {
      ASSERT_EQ(std::system(("heif-enc " + args + " -o " + dir.file(name) + " >/dev/null 2>&1").c_str()), 0)
          << name;
      files.push_back(name);
    }
    TIEBitmap src;
    Photo(src, 50, 30, true);
    WriteFile(dir.file("ours-lossy" + ext), Save(src, avif, 50, false));
    WriteFile(dir.file("ours-lossless" + ext), Save(src, avif, 50, true));
    files.push_back("ours-lossy" + ext);
    files.push_back("ours-lossless" + ext);
    // Our lossless file reads exactly in the peer too.
    const auto peer = HeifConvertRGBA(dir.file("ours-lossless" + ext), dir, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(peer, RGBA8(src)) << ext;
  }
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    auto d = Load(ReadFile(dir.file(name)));
    ASSERT_FALSE(d->aborted) << d->failure.Message;
    const auto peer = HeifConvertRGBA(dir.file(name), dir, &ok);
    ASSERT_TRUE(ok);
    // Every file, ours or the peer's, may differ from heif-convert's decoding by at most 1 per
    // channel.
    EXPECT_LE(MaxDifference(RGBA8(d->bmp), peer), 1);
  }
}

// Large pictures from cameras are grids of tiles, with the alpha plane a second grid. libheif 1.15
// writes none, so the files are joined from heif-enc's single tiles by heif_grid.py; the reader
// (whose size check walks grids, tiles and alpha) must decode them as heif-convert does, turned
// when the grid carries a rotation.
TEST(HeifCodec, GridsOfTilesWithAlphaDecodeAsHeifConvertDecodesThem) {
  if (!testutil::HaveTool("heif-enc") || !testutil::HaveTool("heif-convert") || !jpegpng::HavePillow())
    GTEST_SKIP() << "libheif's tools or Pillow are missing";
  testutil::TempDir dir;
  bool ok = false;
  // Three by two tiles of 64 x 64: 192 x 128 pixels.
  jpegpng::Python(
      "import numpy as np\nfrom PIL import Image\n"
      "y, x = np.mgrid[0:128, 0:192]\n"
      "a = np.dstack([(x*3)%256, (y*2)%256, ((x+y)*2)%256, np.where(x < 40, 0, 60 + y)]).astype('uint8')\n"
      "for r in range(2):\n"
      "  for c in range(3):\n"
      "    Image.fromarray(a[r*64:(r+1)*64, c*64:(c+1)*64], 'RGBA').save('" +
          dir.file("") + "t%d%d.png' % (r, c))\n",
      &ok);
  ASSERT_TRUE(ok);
  struct Case {
    bool avif;
    int rotation;  // quarter turns anticlockwise
  } cases[] = {{false, 0}, {true, 0}, {true, 1}, {false, 3}};
  for (const Case& c : cases) {
    if (!Can(c.avif)) continue;
    const std::string ext = c.avif ? ".avif" : ".heic";
    SCOPED_TRACE(ext + " turned " + std::to_string(c.rotation));
    std::string tiles;
    for (int r = 0; r < 2; ++r)
      for (int col = 0; col < 3; ++col) {
        // Tile names t{row}{column} match the t%d%d.png files the script wrote, and the list is
        // built row by row.
        const std::string t = dir.file("t" + std::to_string(r) + std::to_string(col));
        ASSERT_EQ(std::system(("heif-enc -q 90 " + t + ".png -o " + t + ext + " >/dev/null 2>&1").c_str()),
                  0);
        tiles += " " + t + ext;
      }
    const std::string grid = dir.file("grid" + ext);
    ASSERT_EQ(
        std::system(("/usr/bin/python3 " + std::string(RGBCHAN_SOURCE_DIR) + "/tests/codecs/heif_grid.py " +
                     grid + " 3 2 " + std::to_string(c.rotation) + tiles)
                        .c_str()),
        0);
    auto d = Load(ReadFile(grid));
    ASSERT_FALSE(d->aborted) << d->failure.Message;
    // Odd quarter turns swap the sides: rotation 1 or 3 gives 128 wide and 192 tall.
    EXPECT_EQ(d->bmp.Width(), c.rotation % 2 ? 128 : 192);
    EXPECT_EQ(d->bmp.Height(), c.rotation % 2 ? 192 : 128);
    EXPECT_TRUE(d->bmp.HasAlphaChannel());
    const auto peer = HeifConvertRGBA(grid, dir, &ok);
    ASSERT_TRUE(ok);
    EXPECT_LE(MaxDifference(RGBA8(d->bmp), peer), 1);
  }
}

// A file whose image is stored unturned with a rotation box, written through libheif directly.
std::string RotatedAvif(TIEBitmap& src) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  heif_context_get_encoder_for_format(ctx, heif_compression_AV1, &enc);
  heif_encoder_set_lossless(enc, 1);
  // Lossless coding, 4:4:4 chroma and the identity matrix with full range below keep the RGB
  // values unconverted. The exact pixel comparison in TheFilesRotationIsApplied depends on this.
  heif_encoder_set_parameter_string(enc, "chroma", "444");
  heif_image* img = nullptr;
  heif_image_create(src.Width(), src.Height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, src.Width(), src.Height(), 8);
  int stride = 0;
  uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < src.Height(); ++y)
    for (int x = 0; x < src.Width(); ++x) {
      const TRGB c = src.Pixels_ie24RGB(x, y);
      p[y * stride + 3 * x] = c.r;
      p[y * stride + 3 * x + 1] = c.g;
      p[y * stride + 3 * x + 2] = c.b;
    }
  heif_encoding_options* options = heif_encoding_options_alloc();
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
  nclx->full_range_flag = 1;
  heif_image_set_nclx_color_profile(img, nclx);
  // The same profile describes the input image and is requested as the output profile.
  options->output_nclx_profile = nclx;
  // The pixels are coded unturned; the orientation is stored in the file for the reader to apply.
  options->image_orientation = heif_orientation_rotate_90_cw;
  heif_context_encode_image(ctx, img, enc, options, nullptr);
  std::string out;
  // Version 1 writer: libheif hands over the file in pieces, each appended to the string passed as
  // the user pointer, and success is always reported.
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* user) {
                       static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  heif_context_write(ctx, &writer, &out);
  heif_encoding_options_free(options);
  heif_nclx_color_profile_free(nclx);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

TEST(HeifCodec, TheFilesRotationIsApplied) {
  if (!Can(true)) GTEST_SKIP() << "no AV1 coder";
  TIEBitmap src;
  Photo(src, 40, 24, false);
  // The 40 x 24 source must come back 24 wide and 40 tall.
  auto d = Load(RotatedAvif(src));
  ASSERT_FALSE(d->aborted) << d->failure.Message;
  ASSERT_EQ(d->bmp.Width(), 24);
  ASSERT_EQ(d->bmp.Height(), 40);
  // Turned 90 degrees clockwise: the source's bottom-left pixel is now top-left.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 24; ++x)
      ASSERT_EQ(d->bmp.Pixels_ie24RGB(x, y), src.Pixels_ie24RGB(y, 23 - x)) << x << "," << y;
}

TEST(HeifCodec, ExifIsKeptAndItsOrientationNotAppliedTwice) {
  if (!Can(true)) GTEST_SKIP() << "no AV1 coder";
  TIEBitmap src;
  Photo(src, 16, 16, false);
  TIOParams params;
  params.SetHEIF_Lossless(true);
  params.SetEXIF_HasEXIFData(true);
  params.SetEXIF_Make("Test Camera");
  // Orientation 6 is written. The loaded parameters report 1, so a caller honouring EXIF
  // orientation does not turn the already-turned picture again.
  params.SetEXIF_Orientation(6);
  auto d = Load(Encode(IEWriteAvifStream, src, params));
  ASSERT_FALSE(d->aborted);
  EXPECT_TRUE(d->params.EXIF_HasEXIFData());
  EXPECT_EQ(d->params.EXIF_Make(), "Test Camera");
  EXPECT_EQ(d->params.EXIF_Orientation(), 1);
}

TEST(HeifCodec, DamagedFilesFailWithTheirReason) {
  if (!Can(true)) GTEST_SKIP() << "no AV1 coder";
  TIEBitmap src;
  Photo(src, 64, 64, false);
  const std::string good = Save(src, true, 50, false);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no file-type box", "\0\0\0\x10wxyzabcd\0\0\0\0"},
      {"only the file-type box", good.substr(0, 32)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = Load(c.bytes);
    // Each broken input must abort and carry a non-empty failure message, not merely return
    // nothing.
    EXPECT_TRUE(d->aborted);
    EXPECT_TRUE(d->failure.Failed());
    EXPECT_FALSE(d->failure.Message.empty());
  }
  const int64_t saved = IEGlobalSettings().MaxDecodePixels;
  // A budget of 1000 pixels is below the 4096 of the 64 x 64 file. It is restored right after
  // Load, before any check, so the global value is back whatever the outcome.
  IEGlobalSettings().MaxDecodePixels = 1000;
  auto d = Load(good);
  IEGlobalSettings().MaxDecodePixels = saved;
  EXPECT_EQ(d->failure.Kind, TIEFailureKind::OverBudget);
  EXPECT_TRUE(d->bmp.IsEmpty());
}

// The file with the size its item-size property ('ispe') declares replaced, the coded stream
// left as it is.
std::string WithDeclaredSize(std::string file, uint32_t w, uint32_t h) {
  // Only the first occurrence of the four characters is taken. Version and flags fill the next 4
  // bytes, then width and height follow as 32-bit big-endian values at offsets 8 and 12. An empty
  // return is caught by the ASSERT in the test.
  const size_t at = file.find("ispe");
  if (at == std::string::npos || at + 16 > file.size()) return "";
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first: w = 7 writes 0, 0, 0, 7.
    file[at + 8 + i] = char(w >> (24 - 8 * i));
    file[at + 12 + i] = char(h >> (24 - 8 * i));
  }
  return file;
}

// The decoders allocate for the size the coded stream (or a grid's description) announces; a file
// declaring less must be refused before decoding, naming the part that disagrees.
TEST(HeifCodec, StreamsLargerThanTheirDeclaredSizeAreRefusedBeforeDecoding) {
  struct Case {
    std::string what;
    std::string bytes;
    TIEFailureKind kind;
    std::string reason;
  };
  // Each case pairs the failure kind with the start of the message that names the disagreeing
  // part.
  std::vector<Case> cases = {
      // Found by fuzzing: a 1 x 1 grid declared 7 x 5 whose description asks for a 16973 x 20562
      // canvas; libheif allocated some 2 GB for it.
      {"grid canvas",
       ReadFile(std::string(RGBCHAN_SOURCE_DIR) +
                "/fuzz/regressions/load_heif/grid-canvas-far-over-declared-7x5.heic"),
       TIEFailureKind::OverBudget, "the grid of image item 2 makes a picture of 16973 x 20562 pixels"},
  };
  TIEBitmap src;
  Photo(src, 200, 120, false);
  for (bool avif : {true, false}) {
    if (!Can(avif)) continue;
    const std::string good = Save(src, avif, 50, false);
    const std::string stream = avif ? "the AV1 stream of image item 1 allows frames of 200 x 120 pixels"
                                    : "the HEVC stream of image item 1 codes a picture of 200 x 120 pixels";
    // The 7 x 5 declaration is far below the stream's 200 x 120, while 100 x 120 disagrees only in
    // width; both must be reported as Corrupt.
    cases.push_back({std::string(avif ? "AVIF" : "HEIC") + " declaring 7 x 5", WithDeclaredSize(good, 7, 5),
                     TIEFailureKind::Corrupt, stream + ", but the item declares 7 x 5"});
    cases.push_back({std::string(avif ? "AVIF" : "HEIC") + " declaring 100 x 120",
                     WithDeclaredSize(good, 100, 120), TIEFailureKind::Corrupt,
                     stream + ", but the item declares 100 x 120"});
  }
  const int64_t saved = IEGlobalSettings().MaxDecodePixels;
  // The budget is 16777216 pixels, enough for the 24000-pixel streams but not the grid's 16973 x
  // 20562, about 349 million. So the grid fails as OverBudget while the mismatches fail as
  // Corrupt.
  IEGlobalSettings().MaxDecodePixels = int64_t(1) << 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    // The size check is run on its own first; Load must then report exactly the same kind and
    // message.
    const TIEFailure direct =
        IEHeifCodedSizeProblem(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(direct.Kind, c.kind);
    EXPECT_EQ(direct.Message.substr(0, c.reason.size()), c.reason);
    auto d = Load(c.bytes);
    EXPECT_TRUE(d->aborted);
    EXPECT_EQ(d->failure.Kind, c.kind);
    EXPECT_EQ(d->failure.Message, direct.Message);
    EXPECT_TRUE(d->bmp.IsEmpty());
  }
  // The stream's own size is held to the decode budget too, whatever the item declares.
  if (Can(true)) {
    // 10000 pixels is below the stream's 24000 though the item claims only 35, so the budget is
    // checked against the stream's size.
    IEGlobalSettings().MaxDecodePixels = 10000;
    const std::string small = WithDeclaredSize(Save(src, true, 50, false), 7, 5);
    const TIEFailure f = IEHeifCodedSizeProblem(reinterpret_cast<const uint8_t*>(small.data()), small.size());
    EXPECT_EQ(f.Kind, TIEFailureKind::OverBudget) << f.Message;
  }
  IEGlobalSettings().MaxDecodePixels = saved;
}

TEST(HeifCodec, ContentTestTellsHeicFromAvif) {
  struct Case {
    std::string head;
    TIOFileType kind;
  } cases[] = {
      {std::string("\0\0\0\x18"
                   "ftypavif\0\0\0\0mif1miaf",
                   24),
       ftAVIF},
      {std::string("\0\0\0\x18"
                   "ftypheic\0\0\0\0mif1heic",
                   24),
       ftHEIF},
      {std::string("\0\0\0\x18"
                   "ftypmif1\0\0\0\0mif1avif",
                   24),
       ftAVIF},
      {std::string("\0\0\0\x18"
                   "ftypisom\0\0\0\0isommp41",
                   24),
       ftUnknown},
  };
  for (const Case& c : cases) {
    auto s = StreamOf(c.head);
    // Bytes 8 to 11 hold the major brand, printed on failure. The third case has major brand mif1
    // and must be recognised as AVIF from its compatible brands; the isom file is neither format.
    EXPECT_EQ(IEHeifStreamKind(*s), c.kind) << c.head.substr(8, 4);
    // The probe must leave the stream at its start so a reader can begin from the first byte.
    EXPECT_EQ(s->Position(), 0);
  }
}

}  // namespace
