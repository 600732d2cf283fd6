// Streams: file errors with their messages, file and memory streams, the buffered wrappers.
#include "platform/iestreams.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "platform/ieexception.h"
#include "test_util.h"

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  return v;
}

}  // namespace

TEST(FileStream, OpenAndCreateFailuresCarryTheUsualMessages) {
  testutil::TempDir dir;
  try {
    TFileStream f(dir.file("missing.bmp"), fmOpenRead);
    FAIL() << "opening a missing file must raise";
  } catch (const EFOpenError& e) {
    EXPECT_TRUE(StartsWith(e.what(), "Cannot open file")) << e.what();
    EXPECT_NE(std::string(e.what()).find("missing.bmp"), std::string::npos);
  }
  try {
    TFileStream f(dir.file("no-such-folder/out.bmp"), fmCreate);
    FAIL() << "creating in a missing folder must raise";
  } catch (const EFCreateError& e) {
    EXPECT_TRUE(StartsWith(e.what(), "Cannot create file")) << e.what();
  }
  // A folder is not a file to read from.
  EXPECT_THROW(TFileStream(dir.path(), fmOpenRead), EFOpenError);
  // Both are stream errors and image exceptions, so callers can catch them either way.
  EXPECT_THROW(TFileStream(dir.file("missing"), fmOpenReadWrite), EIEException);
}

TEST(FileStream, WriteReadSeekAndResize) {
  testutil::TempDir dir;
  const auto data = Bytes(5000);
  {
    TFileStream f(dir.file("a.bin"), fmCreate);
    f.WriteBuffer(data.data(), 5000);
    EXPECT_EQ(f.Position(), 5000);
    EXPECT_EQ(f.Size(), 5000);
    f.SetSize(3000);
    EXPECT_EQ(f.Size(), 3000);
    EXPECT_EQ(f.Position(), 3000);  // past the new end: moved back to it
  }
  TFileStream f(dir.file("a.bin"), fmOpenRead);
  std::vector<uint8_t> back(3000);
  f.ReadBuffer(back.data(), 3000);
  EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 3000));
  EXPECT_EQ(f.Read(back.data(), 10), 0);  // at the end
  EXPECT_EQ(f.Seek(-10, soEnd), 2990);
  uint8_t b = 0;
  f.ReadBuffer(&b, 1);
  EXPECT_EQ(b, data[2990]);
  f.SetPosition(0);
  EXPECT_THROW(f.ReadBuffer(back.data(), 3001), EReadError);
  EXPECT_EQ(f.Seek(0, soCurrent), 3000);
}

TEST(MemoryStream, GrowsSeeksAndReadsBack) {
  TMemoryStream m;
  const auto data = Bytes(100);
  m.WriteBuffer(data.data(), 100);
  EXPECT_EQ(m.Size(), 100);
  // Writing past the end fills the gap with zeros.
  m.Seek(110, soBeginning);
  m.WriteBuffer(data.data(), 5);
  EXPECT_EQ(m.Size(), 115);
  EXPECT_EQ(m.Memory()[105], 0);
  EXPECT_EQ(m.Memory()[110], data[0]);
  EXPECT_EQ(m.Seek(-1, soBeginning), -1);
  m.SetPosition(0);
  std::vector<uint8_t> back(100);
  EXPECT_EQ(m.Read(back.data(), 100), 100);
  EXPECT_EQ(back, data);
  EXPECT_EQ(m.Seek(0, soEnd), 115);
  EXPECT_EQ(m.Read(back.data(), 1), 0);
  m.SetSize(10);
  EXPECT_EQ(m.Position(), 10);
  // Growing again shows zeros, not the bytes that were cut off; a write past the new end leaves
  // zeros before it too.
  m.SetSize(20);
  EXPECT_EQ(m.Memory()[9], data[9]);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(m.Memory()[i], 0) << i;
  m.SetSize(12);
  m.Seek(30, soBeginning);
  m.WriteBuffer(data.data(), 2);
  for (int i = 12; i < 30; ++i) EXPECT_EQ(m.Memory()[i], 0) << i;
}

TEST(MemoryStream, BorrowedMemoryIsReadOnly) {
  const auto data = Bytes(64);
  TMemoryStream m(data.data(), 64);
  EXPECT_EQ(m.Size(), 64);
  EXPECT_EQ(m.Write(data.data(), 4), 0);
  EXPECT_THROW(m.WriteBuffer(data.data(), 4), EWriteError);
  EXPECT_THROW(m.SetSize(10), EStreamError);
  uint8_t b[4];
  m.ReadBuffer(b, 4);
  EXPECT_EQ(b[3], data[3]);
}

TEST(MemoryStream, CopyFromAndFiles) {
  testutil::TempDir dir;
  const auto data = Bytes(3 << 20);  // more than one copy block
  TMemoryStream src;
  src.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  TMemoryStream dst;
  EXPECT_EQ(dst.CopyFrom(src, 0), static_cast<int64_t>(data.size()));  // 0: all of it, from the start
  EXPECT_EQ(dst.Data(), data);
  dst.SaveToFile(dir.file("m.bin"));
  TMemoryStream loaded;
  loaded.LoadFromFile(dir.file("m.bin"));
  EXPECT_EQ(loaded.Data(), data);
  EXPECT_THROW(loaded.LoadFromFile(dir.file("none.bin")), EFOpenError);
}

TEST(BufferedReadStream, SmallReadsAndSeeksMatchTheSource) {
  const auto data = Bytes(200000);
  TMemoryStream src(data.data(), static_cast<int64_t>(data.size()));
  src.SetPosition(7);
  {
    TIEBufferedReadStream r(src, 4096);
    EXPECT_EQ(r.Position(), 7);
    EXPECT_EQ(r.Size(), 200000);
    std::vector<uint8_t> got;
    uint8_t buf[37];
    // Reads straddling buffer refills.
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(r.Read(buf, 37), 37);
      got.insert(got.end(), buf, buf + 37);
    }
    EXPECT_EQ(got, std::vector<uint8_t>(data.begin() + 7, data.begin() + 7 + 300 * 37));
    // Backwards and far forwards.
    r.Seek(100, soBeginning);
    r.ReadBuffer(buf, 1);
    EXPECT_EQ(buf[0], data[100]);
    r.Seek(150000, soBeginning);
    std::vector<uint8_t> big(10000);  // larger than the buffer: read directly
    EXPECT_EQ(r.Read(big.data(), 10000), 10000);
    EXPECT_EQ(big, std::vector<uint8_t>(data.begin() + 150000, data.begin() + 160000));
    r.Seek(-5, soEnd);
    EXPECT_EQ(r.Read(big.data(), 100), 5);
    EXPECT_EQ(r.Write(buf, 1), 0);
    r.Seek(1234, soBeginning);
  }
  // The source is left where the reader logically stood.
  EXPECT_EQ(src.Position(), 1234);
}

TEST(BufferedWriteStream, EverythingReachesTheDestinationInOrder) {
  const auto data = Bytes(50000);
  TMemoryStream dst;
  {
    TIEBufferedWriteStream w(dst, 1024);
    size_t pos = 0;
    for (size_t n : {1u, 7u, 500u, 3000u, 2u, 1023u, 20000u}) {
      w.WriteBuffer(data.data() + pos, static_cast<int64_t>(n));
      pos += n;
    }
    EXPECT_EQ(w.Size(), static_cast<int64_t>(pos));  // asking the size flushes
    // Seeking flushes too, then writes land at the new place.
    w.Seek(0, soBeginning);
    const uint8_t mark[3] = {0xAA, 0xBB, 0xCC};
    w.WriteBuffer(mark, 3);
    w.Seek(0, soEnd);
    w.WriteBuffer(data.data() + pos, 100);
  }
  ASSERT_EQ(dst.Size(), 1 + 7 + 500 + 3000 + 2 + 1023 + 20000 + 100);
  EXPECT_EQ(dst.Memory()[0], 0xAA);
  EXPECT_EQ(dst.Memory()[2], 0xCC);
  EXPECT_TRUE(std::equal(dst.Memory() + 3, dst.Memory() + dst.Size(), data.begin() + 3));
}
