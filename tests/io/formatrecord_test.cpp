// The format records: one list that TIEIO, the dialogs' filters and the queries all read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "io/ieformatrecord.h"
#include "io/iegraphics.h"
#include "io/ieio.h"
#include "io/ieioformats.h"

namespace {

// True when any entry of the listing carries the id; an empty listing gives false.
bool Listed(const std::vector<TIEFormatListing>& list, TIOFileType id) {
  return std::any_of(list.begin(), list.end(), [&](const TIEFormatListing& l) { return l.Id == id; });
}

TEST(FormatRecords, EveryBuiltInCodecHasOneRecord) {
  ASSERT_TRUE(IEFormatRecordsInstalled());
  for (TIOFileType id : {ftTIFF, ftGIF, ftJPEG, ftPCX, ftBMP, ftPNG, ftLYR}) {
    int count = 0;
    // Adding the bool counts every record with this id, so a duplicate record makes the count 2
    // and fails the check below.
    for (const TIEFormatRecord& r : IEFormatRecords()) count += r.Id == id;
    EXPECT_EQ(count, 1) << id;
    EXPECT_TRUE(IECanReadFormat(id)) << id;
    EXPECT_TRUE(IECanWriteFormat(id)) << id;
    // The record's name is the one the registry lists for its id.
    EXPECT_EQ(IEFindFormatRecord(id)->Name, FindFormatById(id)->FullName) << id;
  }
  // These ids are in the registry but have no codec, so they can be neither read nor written.
  for (TIOFileType id : {ftICO, ftDICOM, ftPSD}) {
    EXPECT_FALSE(IECanReadFormat(id)) << id;
    EXPECT_FALSE(IECanWriteFormat(id)) << id;
  }
  EXPECT_STREQ(IEStreamHeaderTag(ftJPEG), "JFIF");
  // A format with no header tag gives a null pointer, not an empty string.
  EXPECT_EQ(IEStreamHeaderTag(ftBMP), nullptr);
}

TEST(FormatRecords, DialogFiltersListWhatThisBuildReadsAndWrites) {
  const std::string open = IEOpenDialogFilter(), save = IESaveDialogFilter();
  // rfind from position 0 only matches at the start, so this checks that the open filter begins
  // with the combined entry.
  EXPECT_EQ(open.rfind("All pictures (", 0), 0u) << open;
  for (const std::string* f : {&open, &save}) {
    EXPECT_NE(f->find("|Layer Stack (*.ien;*.lyr)|*.ien;*.lyr"), std::string::npos) << *f;
    EXPECT_NE(f->find("|Windows Bitmap (*.bmp;*.dib;*.rle)|*.bmp;*.dib;*.rle"), std::string::npos) << *f;
    EXPECT_EQ(f->find("*.ico"), std::string::npos) << *f;  // in the registry, but no codec
  }
  // A format with a reader only is offered for opening, not for saving.
  const TIOFileType id = 4601;
  // Only Read is set, so the record counts as readable but not writable.
  TIEFormatRecord readOnly{.Id = id,
                           .Name = "Read Only Test",
                           .Extensions = "ROT",
                           .Read = [](TStream&, TIEBitmap*, TIOParams&, TProgressRec&, bool) {}};
  IEReplaceFormatRecord(readOnly);
  // The extension "ROT" is shown lowercased in the filter, as "(*.rot)".
  EXPECT_NE(IEOpenDialogFilter().find("Read Only Test (*.rot)"), std::string::npos);
  EXPECT_EQ(IESaveDialogFilter().find("Read Only Test"), std::string::npos);
  EXPECT_TRUE(Listed(IEReadableFormats(), id));
  EXPECT_FALSE(Listed(IEWritableFormats(), id));
  EXPECT_EQ(FileTypeFromExtension("x.rot"), id);  // the record gave the catalogue a row
  // The record is first replaced by one holding only the Id, then the catalogue row is removed;
  // after both, the format is no longer listed as readable.
  IEReplaceFormatRecord(TIEFormatRecord{.Id = id});
  IERemoveFileFormat(id);
  EXPECT_FALSE(Listed(IEReadableFormats(), id));
}

TEST(FormatRecords, ARecordsContentTestTakesPartInDetection) {
  const TIOFileType id = 4602;
  TIEFormatRecord record{
      .Id = id,
      .Name = "Content Test Format",
      .Extensions = "CTF",
      .IsFormat =
          [](TStream& s) {
            char magic[4] = {};
            // A stream shorter than four bytes fails the read count before the compare.
            return s.Read(magic, 4) == 4 && std::memcmp(magic, "CTF1", 4) == 0;
          },
      .Read = [](TStream&, TIEBitmap* b, TIOParams&, TProgressRec&, bool) { b->Allocate(3, 2, ie24RGB); }};
  IEReplaceFormatRecord(record);
  std::string bytes = "CTF1";
  bytes.resize(64, 'x');
  TMemoryStream ms(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(DetectStreamFormat(ms), id);
  // Detection must leave the stream at 0, so the load below reads from the first byte.
  EXPECT_EQ(ms.Position(), 0);
  TIEBitmap bitmap;
  auto io = TIEIO::CreateFromBitmap(&bitmap);
  EXPECT_TRUE(io->LoadFromStream(ms));
  EXPECT_EQ(bitmap.Width(), 3);
  IEReplaceFormatRecord(TIEFormatRecord{.Id = id});
  IERemoveFileFormat(id);
  // The load moved the position, so it is rewound before detecting again without the record.
  ms.SetPosition(0);
  EXPECT_EQ(DetectStreamFormat(ms), ftUnknown);
}

}  // namespace
