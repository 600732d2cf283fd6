// Every corpus file, cut short at 25, 50 and 90 % and with bytes flipped at fixed offsets, through
// the reader of its format and through content detection: each load answers (a picture or a
// refusal) within a generous time, and in the sanitizer build with no report.
#include <chrono>
#include <set>

#include "hostile_util.h"
#include "io/ieioformats.h"

namespace {

using hostile::Bytes;

// Far above what any of these few-megabyte files needs even under the sanitizers; a reader that
// spins on a count taken from the file runs into it.
constexpr double kLoadSeconds = 20.0;

struct Folder {
  const char* sub;
  TIOFileType format;
};
const Folder kFolders[] = {{"bmp", ftBMP}, {"pcx", ftPCX}, {"jpg", ftJPEG},
                           {"png", ftPNG}, {"gif", ftGIF}, {"tif", ftTIFF}};

// Damaged variants of one file: three truncations, then single-byte flips at fixed offsets in
// the header region (where sizes, counts and offsets live) and at fixed fractions of the body.
std::vector<std::pair<std::string, Bytes>> Variants(const Bytes& original) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (int pct : {25, 50, 90}) {
    Bytes b(original.begin(), original.begin() + original.size() * pct / 100);
    out.emplace_back("cut at " + std::to_string(pct) + "%", std::move(b));
  }
  std::set<size_t> offsets = {0,  2,  3,  4,  6,  8,  10, 12, 14, 16, 18,
                              19, 20, 22, 24, 26, 28, 30, 33, 41, 47, 66};
  for (int frac : {10, 30, 50, 70, 97}) offsets.insert(original.size() * frac / 100);
  for (size_t at : offsets) {
    if (at >= original.size()) continue;
    Bytes b = original;
    b[at] ^= 0xFF;
    out.emplace_back("byte " + std::to_string(at) + " inverted", std::move(b));
  }
  return out;
}

// Every refusal names its kind; a file whose first byte (its signature) is gone is refused as
// corrupt; a file cut short is refused, or loads saying that the picture is partial (checked for
// our own files, whose pixel data runs to their end; real files may carry trailing data that a cut
// removes harmlessly). Detection names the format of the whole file, and of a cut file its own
// format or none.
// Whether the bytes hold a JPEG start (FF D8 FF) where the JPEG signature test looks for one: a file
// cut before its own directory may then be taken for the JPEG it carries.
bool CarriesAJpegStart(const Bytes& b) {
  for (size_t i = 0; i + 2 < b.size() && i < 150; ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) return true;
  return false;
}

void CheckAll(const std::string& name, const Bytes& original, TIOFileType format, bool cutsAreSeen,
              bool firstByteIsSignature = true) {
  if (!CarriesAJpegStart(original)) {
    TMemoryStream whole(original.data(), int64_t(original.size()));
    EXPECT_EQ(DetectStreamFormat(whole), format) << name << " whole";
  }
  for (const auto& [what, bytes] : Variants(original)) {
    SCOPED_TRACE(name + ", " + what);
    hostile::LoadResult r = hostile::Load(bytes, format);
    EXPECT_LT(r.seconds.count(), kLoadSeconds);
    if (r.ok) {
      EXPECT_GT(r.width, 0);
      EXPECT_GT(r.height, 0);
    } else {
      EXPECT_TRUE(r.failure.Failed()) << "refused without a reason";
      EXPECT_FALSE(IEFailureText(r.failure).empty());
    }
    const bool cut = what.rfind("cut at", 0) == 0;
    if (what == "byte 0 inverted" && firstByteIsSignature) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.failure.Kind, TIEFailureKind::Corrupt) << IEFailureText(r.failure);
    }
    if (cut && cutsAreSeen && r.ok) EXPECT_FALSE(r.failure.Warning.empty()) << "a cut file loaded as whole";
    // Detection reads every format's signature test over the same damaged bytes.
    TMemoryStream ms(bytes.data(), int64_t(bytes.size()));
    const TIOFileType found = DetectStreamFormat(ms);
    if (cut && !CarriesAJpegStart(bytes))
      EXPECT_TRUE(found == format || found == ftUnknown) << "detected as format " << found;
  }
}

class DamagedCorpus : public ::testing::TestWithParam<Folder> {};

TEST_P(DamagedCorpus, EveryFileCutAndFlipped) {
  const Folder f = GetParam();
  if (!testutil::HaveCorpus(f.sub)) GTEST_SKIP() << "../shared/corpus/" << f.sub << " is absent";
  for (const auto& path : hostile::CorpusFiles(f.sub))
    CheckAll(path.filename().string(), hostile::ReadFile(path), f.format, false);
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedCorpus, ::testing::ValuesIn(kFolders),
                         [](const auto& info) { return std::string(info.param.sub); });

// The corpus has no layer files and no files of our own writers; damage those too.
TEST(DamagedOwnFiles, WritersOutputCutAndFlipped) {
  for (TIOFileType format :
       {ftBMP, ftPCX, ftJPEG, ftPNG, ftGIF, ftTIFF, ftLYR, ftPXM, ftTGA, ftWEBP, ftAVIF}) {
    Bytes b = hostile::Written(format);
    ASSERT_FALSE(b.empty()) << "format " << format;
    // A Targa file has no signature (its first byte is the length of the ID field) and ends with
    // the 521 bytes of its extension area and footer, which a cut at 90 % may take alone.
    const bool targa = format == ftTGA;
    CheckAll("our format " + std::to_string(format), b, format, !targa, !targa);
  }
}

}  // namespace
