// The GIF codec against the world: real files from the corpus, files ImageMagick and gifsicle
// write, and files we write as Pillow and giflib read them.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "gif_test_util.h"

using namespace giftest;

namespace {

std::unique_ptr<Loaded> ReadGifFile(const std::string& path, int index) {
  return ReadGif(ReadFile(path), index);
}

bool RunQuiet(const std::string& cmd) {
  return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0;
}

// ---- the corpus

// Files other readers refuse or only half read; for them the rule is no crash, no hang, and a
// clean answer either way.
bool IsMalformed(const std::string& name) {
  return name.rfind("decompression_bomb", 0) == 0 || name == "zero_width.gif";
}

// Pillow reads LZW minimum code sizes up to 12; we refuse anything above 9 by rule (the 8-bit
// indices of GIF never need more), so this file must fail cleanly here.
bool RefusedByRule(const std::string& name) { return name == "issue_2811.gif"; }

TEST(GifCorpus, FirstFrameMatchesPillow) {
  SKIP_WITHOUT_CORPUS("gif");
  if (!HavePillow()) GTEST_SKIP() << "Pillow (/usr/bin/python3 with PIL) is missing";
  testutil::TempDir dir;
  int compared = 0;
  for (const auto& e : std::filesystem::directory_iterator(testutil::CorpusDir("gif"))) {
    const std::string path = e.path().string(), name = e.path().filename().string();
    if (IsMalformed(name)) continue;
    SCOPED_TRACE(name);
    std::vector<Image> ref = PillowFrames(path, dir);
    if (ref.empty()) continue;  // Pillow does not read it either
    auto ours = ReadGifFile(path, 0);
    if (RefusedByRule(name)) {
      EXPECT_FALSE(ours->ok);
      continue;
    }
    ASSERT_TRUE(ours->ok);
    EXPECT_EQ(ours->params->ImageCount(), int(ref.size()));
    Image im = ToImage(ours->bitmap);
    if (ours->params->ImageCount() == 1) {
      // A single frame loads as itself; Pillow shows it on its logical screen.
      EXPECT_TRUE(SamePicture(im, ref[0], ours->params->GIF_XPos(), ours->params->GIF_YPos()));
    } else {
      EXPECT_TRUE(SamePicture(im, ref[0]));
    }
    ++compared;
  }
  EXPECT_GT(compared, 15);
}

TEST(GifCorpus, AnimationsComposeLikeImageMagick) {
  SKIP_WITHOUT_CORPUS("gif");
  if (!testutil::HaveTool("convert")) GTEST_SKIP() << "ImageMagick's convert is missing";
  testutil::TempDir dir;
  int frames = 0;
  for (const auto& e : std::filesystem::directory_iterator(testutil::CorpusDir("gif"))) {
    const std::string path = e.path().string(), name = e.path().filename().string();
    if (IsMalformed(name)) continue;
    auto first = ReadGifFile(path, 0);
    if (!first->ok || first->params->ImageCount() < 2) continue;
    std::vector<Image> ref = MagickCoalesce(path, dir);
    if (int(ref.size()) != first->params->ImageCount()) continue;  // ImageMagick reads it differently
    for (size_t i = 0; i < ref.size(); ++i) {
      SCOPED_TRACE(testing::Message() << name << " frame " << i);
      auto ours = ReadGifFile(path, int(i));
      ASSERT_TRUE(ours->ok);
      EXPECT_TRUE(SamePicture(ToImage(ours->bitmap), ref[i]));
      ++frames;
    }
  }
  EXPECT_GT(frames, 20);
}

TEST(GifCorpus, MalformedFilesFailCleanly) {
  SKIP_WITHOUT_CORPUS("gif");
  for (const auto& e : std::filesystem::directory_iterator(testutil::CorpusDir("gif"))) {
    const std::string name = e.path().filename().string();
    if (!IsMalformed(name)) continue;
    SCOPED_TRACE(name);
    auto bytes = ReadFile(e.path().string());
    for (int index : {0, 1})
      for (bool raw : {false, true}) {
        auto l = ReadGif(bytes, index, raw);
        if (l->ok) EXPECT_FALSE(l->bitmap.IsEmpty());
      }
    // A refusal of the whole file names a size its data cannot fill, or damage.
    auto whole = ReadGif(bytes);
    if (whole->ok)
      EXPECT_FALSE(whole->bitmap.IsEmpty());
    else
      EXPECT_TRUE(whole->failure.Kind == TIEFailureKind::OverBudget ||
                  whole->failure.Kind == TIEFailureKind::Corrupt)
          << IEFailureText(whole->failure);
    // Every truncation of the file too: each answers with a picture or a reason, and a file cut
    // inside its 13-byte header is cut short.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      auto l = ReadGif(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
      if (l->ok) {
        EXPECT_FALSE(l->bitmap.IsEmpty()) << "cut at " << cut;
      } else {
        EXPECT_TRUE(l->failure.Failed()) << "cut at " << cut << " failed without a reason";
      }
      if (cut < 13) EXPECT_EQ(l->failure.Kind, TIEFailureKind::CutShort) << "cut at " << cut;
    }
  }
}

TEST(GifCorpus, DamagedFilesAnswerWithoutHarm) {
  SKIP_WITHOUT_CORPUS("gif");
  std::mt19937 rng(2024);
  for (const char* name : {"dispose_bgnd.gif", "test_extents_transparency.gif", "transparent_dispose.gif",
                           "no_palette_with_transparency.gif", "second_frame_comment.gif"}) {
    SCOPED_TRACE(name);
    const auto bytes = ReadFile(testutil::CorpusDir("gif") + "/" + name);
    ASSERT_FALSE(bytes.empty());
    for (int variant = 0; variant < 60; ++variant) {
      auto damaged = bytes;
      for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) damaged[rng() % damaged.size()] = uint8_t(rng());
      for (int index : {0, 1, 2}) {
        auto l = ReadGif(damaged, index, variant % 5 == 0);
        if (l->ok) EXPECT_FALSE(l->bitmap.IsEmpty());
      }
    }
  }
}

TEST(GifCorpus, TruncatedRealFilesLoadPartlyOrFail) {
  SKIP_WITHOUT_CORPUS("gif");
  for (const char* name : {"chi.gif", "dispose_bgnd_transparency.gif", "issue_2811.gif"}) {
    SCOPED_TRACE(name);
    auto bytes = ReadFile(testutil::CorpusDir("gif") + "/" + name);
    ASSERT_FALSE(bytes.empty());
    for (size_t cut : {size_t(13), size_t(40), bytes.size() / 3, bytes.size() / 2, bytes.size() - 2}) {
      std::vector<uint8_t> part(bytes.begin(), bytes.begin() + ptrdiff_t(cut));
      for (int index : {0, 3}) {
        auto l = ReadGif(part, index);
        if (l->ok) EXPECT_FALSE(l->bitmap.IsEmpty());
      }
    }
  }
}

// ---- files the peers write

struct PeerCase {
  const char* what;
  const char* tool;
  std::string command;  // {src} is a 64 x 48 GIF with many colours, {out} the file to write
};

std::string Fill(std::string cmd, const std::string& src, const std::string& out,
                 const testutil::TempDir& dir) {
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{src}", src}, {"{out}", out}, {"{dir}", dir.path()}})
    for (size_t p; (p = cmd.find(key)) != std::string::npos;) cmd.replace(p, key.size(), value);
  return cmd;
}

TEST(GifPeers, FilesImageMagickAndGifsicleWriteLoadEveryFrame) {
  if (!testutil::HaveTool("convert")) GTEST_SKIP() << "ImageMagick's convert is missing";
  const bool haveGifsicle = testutil::HaveTool("gifsicle");
  testutil::TempDir dir;
  const std::string src = dir.file("src.gif");
  ASSERT_TRUE(RunQuiet("convert -size 64x48 radial-gradient:yellow-navy -swirl 90 -colors 200 " + src));
  // Small parts for animations: a background, squares, and a square with a transparent hole.
  ASSERT_TRUE(RunQuiet("convert -size 40x30 xc:red " + dir.file("red.gif")));
  ASSERT_TRUE(RunQuiet("convert -size 12x8 xc:blue " + dir.file("blue.gif")));
  ASSERT_TRUE(
      RunQuiet("convert -size 10x10 xc:lime -fill white -draw 'rectangle 3,3 6,6' " + dir.file("hole.gif")));
  ASSERT_TRUE(RunQuiet("convert -size 6x6 xc:yellow " + dir.file("yellow.gif")));
  const std::string im = "convert -dispose none -page 40x30+0+0 {dir}/red.gif ";
  const PeerCase cases[] = {
      {"interlaced", "convert", "convert {src} -interlace GIF {out}"},
      {"transparent", "convert", "convert {src} -fuzz 10% -transparent navy {out}"},
      {"animated, every disposal, offsets", "convert",
       im + "-dispose background -page 40x30+5+4 {dir}/blue.gif -dispose previous -page 40x30+20+10 "
            "{dir}/hole.gif "
            "-dispose none -page 40x30+2+2 {dir}/yellow.gif -page 40x30+24+12 {dir}/blue.gif -loop 0 {out}"},
      {"animated, transparent frame kept then removed", "convert",
       im + "-dispose none -page 40x30+8+8 \\( {dir}/hole.gif -transparent white \\) -dispose background "
            "-page 40x30+25+2 \\( {dir}/hole.gif -transparent white \\) -dispose none -page 40x30+0+20 "
            "{dir}/yellow.gif {out}"},
      {"interlaced", "gifsicle", "gifsicle -i {src} > {out}"},
      {"transparent", "gifsicle", "gifsicle --transparent '#FFFF00' {src} > {out}"},
      {"animated, every disposal, offsets", "gifsicle",
       // A delay on every frame makes gifsicle write each frame's graphic control: ImageMagick and
       // Pillow let a frame without one inherit the previous frame's disposal, which the format
       // does not (a control block governs only the image right after it).
       "gifsicle -d 5 --logical-screen 40x30 --disposal none {dir}/red.gif --disposal background --position "
       "5,4 "
       "{dir}/blue.gif --disposal previous --position 20,10 --transparent '#FFFFFF' {dir}/hole.gif "
       "--disposal none --position 2,2 {dir}/yellow.gif --position 24,12 {dir}/blue.gif > {out}"},
      {"animated, interlaced frames, background disposal with transparency", "gifsicle",
       "gifsicle -i -d 5 --logical-screen 40x30 --disposal none {dir}/red.gif --disposal background "
       "--position 8,8 "
       "--transparent '#FFFFFF' {dir}/hole.gif --disposal background --position 28,18 {dir}/hole.gif "
       "--position 0,0 {dir}/yellow.gif > {out}"},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tool << ": " << c.what);
    if (std::string(c.tool) == "gifsicle" && !haveGifsicle) continue;
    const std::string out = dir.file("peer.gif");
    std::filesystem::remove(out);
    ASSERT_TRUE(RunQuiet(Fill(c.command, src, out, dir)));
    std::vector<Image> ref = MagickCoalesce(out, dir);
    ASSERT_FALSE(ref.empty());
    for (size_t i = 0; i < ref.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      auto ours = ReadGifFile(out, int(i));
      ASSERT_TRUE(ours->ok);
      EXPECT_EQ(ours->params->ImageCount(), int(ref.size()));
      EXPECT_TRUE(SamePicture(ToImage(ours->bitmap), ref[i]));
    }
  }
}

// ---- files we write

struct OurCase {
  const char* what;
  int depth;
  int colours;
  bool interlaced;
  bool transparent;
  std::vector<std::string> comments;
};

TEST(GifPeers, FilesWeWriteDecodeIdenticallyInPillowAndGiflib) {
  const bool pillow = HavePillow(), giflib = testutil::HaveTool("gif2rgb");
  if (!pillow && !giflib) GTEST_SKIP() << "neither Pillow nor giflib's gif2rgb is available";
  testutil::TempDir dir;
  const OurCase cases[] = {
      {"1-bit", 1, 2, false, false, {}},
      {"4 colours", 2, 4, false, false, {"four"}},
      {"16 colours, interlaced", 4, 16, true, false, {}},
      {"256 colours", 8, 256, false, false, {"a comment", "and another"}},
      {"256 colours, interlaced, transparent", 8, 255, true, true, {"x"}},
      {"16 colours, transparent", 4, 15, false, true, {}},
  };
  for (const OurCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int w = 97, h = 61;
    TIEBitmap bmp(w, h, ie24RGB);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int k = (x / 3 + y * 5 + (x * y) % 7) % c.colours;
        bmp.Pixels_ie24RGB(x, y) = c.depth == 1 ? (k ? TRGB{255, 255, 255} : TRGB{0, 0, 0})
                                                : TRGB{uint8_t(k * 29), uint8_t(k * 7), uint8_t(255 - k)};
      }
    if (c.transparent)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if ((x - 40) * (x - 40) + (y - 30) * (y - 30) < 200) bmp.Alpha(x, y) = 0;
    TIOParams params;
    params.SetBitsPerSample(c.depth);
    params.SetGIF_Interlaced(c.interlaced);
    params.SetGIF_Comments(c.comments);
    const std::string file = dir.file("ours.gif");
    WriteFile(file, WriteGif(bmp, params));
    const Image expected = ToImage(bmp);
    if (pillow) {
      std::vector<Image> ref = PillowFrames(file, dir);
      ASSERT_EQ(ref.size(), 1u);
      EXPECT_TRUE(SamePicture(expected, ref[0])) << "Pillow";
    }
    if (giflib) {
      Image g;
      ASSERT_TRUE(Gif2Rgb(file, dir, w, h, g));
      Image opaque = expected;
      for (size_t i = 3; i < opaque.rgba.size(); i += 4) {
        if (opaque.rgba[i] == 0) {  // giflib shows the reserved entry's colour there: black
          opaque.rgba[i - 3] = opaque.rgba[i - 2] = opaque.rgba[i - 1] = 0;
          opaque.rgba[i] = 255;
        }
      }
      EXPECT_TRUE(SamePicture(opaque, g)) << "gif2rgb";
    }
    // giflib's own tools read the file whole (an empty comment extension made them refuse it).
    for (const char* tool : {"giftext", "gifbuild -d"}) {
      const std::string name = std::string(tool).substr(0, std::string(tool).find(' '));
      if (testutil::HaveTool(name))
        EXPECT_TRUE(RunQuiet(std::string(tool) + " " + file + " > /dev/null")) << tool;
    }
    if (testutil::HaveTool("gifsicle") && !c.comments.empty()) {
      // The comment follows the image; gifsicle lists it as the file's end comment, sub-blocks joined.
      std::string joined;
      for (const auto& s : c.comments) joined += s;
      const std::string info = dir.file("info.txt");
      ASSERT_TRUE(RunQuiet("gifsicle --info " + file + " > " + info));
      auto text = ReadFile(info);
      EXPECT_NE(std::string(text.begin(), text.end()).find("end comment " + joined), std::string::npos);
    }
  }
}

}  // namespace
