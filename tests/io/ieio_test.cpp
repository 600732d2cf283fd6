// TIEIO: format choice by extension and content, name preprocessing, saving (never destroying an
// existing file), stream headers, progress and work notifications, and attachment to a view.
#include "io/ieio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "io/ieformatrecord.h"
#include "io/ieioformats.h"
#include "platform/ieexception.h"
#include "short_save_stream.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A missing or unreadable file yields an empty vector rather than
// an error.
std::vector<uint8_t> ReadFile(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Writes in binary mode, creating or truncating the file. The temporary stream closes at the end
// of the statement, so the bytes are on disk before the next step reads them.
void WriteFile(const std::string& f, const std::vector<uint8_t>& d) {
  std::ofstream(f, std::ios::binary)
      .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

// Red is x*20, green is y*40 and blue is always 100, so pixel (3, 2) is (60, 80, 100). The load
// checks compare against these values.
std::unique_ptr<TIEBitmap> Picture(int w = 9, int h = 5) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->Pixels_ie24RGB(x, y) = CreateRGB(x * 20, y * 40, 100);
  return b;
}

// Writes a small picture in the given format and answers the file name.
std::string MakeFile(const testutil::TempDir& dir, const std::string& name, TIOFileType ft) {
  auto b = Picture();
  auto io = TIEIO::CreateFromBitmap(b.get());
  io->SaveToFile(dir.file(name), ft);
  // A failed save shows up only through Aborting, so it is checked here and tagged with the name,
  // before any test relies on the file.
  EXPECT_FALSE(io->Aborting()) << name;
  return dir.file(name);
}

// Counts end-of-work notifications and records each progress value together with the task the
// TIEIO reports at that moment. The handlers capture this Recorder and the TIEIO by reference, so
// both must outlive every load that runs through them.
struct Recorder {
  int finished = 0;
  std::vector<int> percents;
  std::vector<TIETask> tasks;
  void Attach(TIEIO& io) {
    io.OnFinishWork = [this](void*) { ++finished; };
    io.OnProgress = [this, &io](void*, int p) {
      percents.push_back(p);
      tasks.push_back(io.ProgressTask());
    };
  }
};

// Each case copies a BMP or PCX file under a new name and loads it. The flag passed to
// LoadFromFile decides whether the content is examined when no reader claims the extension or the
// extension's reader refuses the file.
TEST(TIEIOLoad, ExtensionFirstThenContent) {
  testutil::TempDir dir;
  const std::string bmp = MakeFile(dir, "src.bmp", ftBMP);
  const std::string pcx = MakeFile(dir, "src.pcx", ftPCX);
  struct Case {
    std::string copyFrom, name;
    bool checkUnknown, loads;
    TIOFileType type;
  } cases[] = {
      {bmp, "a.bmp", false, true, ftBMP},
      {bmp, "a.xyz", true, true, ftBMP},  // unclaimed extension: content
                                          // decides
      {bmp, "b.xyz", false, false, 0},    // ... unless content detection is off
      {bmp, "a.pcx", true, true, ftBMP},  // the PCX reader refuses it, then content says BMP
      {bmp, "b.pcx", false, false, 0},
      {pcx, "c.bmp", true, true, ftPCX},
      {pcx, "d.BMP", false, false, 0},
  };
  // In the last case the upper-case extension still selects the BMP reader, which refuses PCX
  // content. With content detection off, nothing else is tried.
  for (const Case& c : cases) {
    fs::copy_file(c.copyFrom, dir.file(c.name), fs::copy_options::overwrite_existing);
    TIEBitmap target;
    auto io = TIEIO::CreateFromBitmap(&target);
    Recorder r;
    r.Attach(*io);
    const bool ok = io->LoadFromFile(dir.file(c.name), c.checkUnknown);
    EXPECT_EQ(ok, c.loads) << c.name;
    // Aborting mirrors the result: it is set exactly when the load fails.
    EXPECT_EQ(io->Aborting(), !c.loads) << c.name;
    EXPECT_GE(r.finished, 1) << c.name;  // every way out signals the end of the work
    if (c.loads) {
      EXPECT_EQ(io->Params().FileType(), c.type) << c.name;
      EXPECT_EQ(io->Params().Filename(), dir.file(c.name));
      EXPECT_EQ(target.Width(), 9);
      // Pixel (3, 2) must come back as (60, 80, 100), whether the bytes went through the BMP or
      // the PCX writer and reader.
      EXPECT_EQ(target.GetPixelRGB(3, 2), CreateRGB(60, 80, 100));
    }
  }
}

// A PNG saved under a .jpg name loads only with content detection on, and the resulting type is
// PNG, not JPEG.
TEST(TIEIOLoad, PngNamedJpgFollowsCheckUnknown) {
  if (!IECanReadFormat(ftPNG)) GTEST_SKIP() << "this build has no PNG codec yet";
  SKIP_WITHOUT_CORPUS("png");
  fs::path png;
  // rfind with position 0 is a prefix test. If several corpus files share the prefix, the last one
  // the iterator yields is used.
  for (const auto& e : fs::directory_iterator(testutil::CorpusDir("png")))
    if (e.path().filename().string().rfind("basn2c08", 0) == 0) png = e.path();
  if (png.empty()) GTEST_SKIP() << "basn2c08.png is not in the corpus";
  testutil::TempDir dir;
  fs::copy_file(png, dir.file("pic.jpg"));
  TIEBitmap b;
  auto io = TIEIO::CreateFromBitmap(&b);
  EXPECT_FALSE(io->LoadFromFile(dir.file("pic.jpg"), false));
  EXPECT_TRUE(io->LoadFromFile(dir.file("pic.jpg"), true));
  EXPECT_EQ(io->Params().FileType(), ftPNG);
}

TEST(TIEIOLoad, NamePreprocessing) {
  testutil::TempDir dir;
  const std::string bmp = MakeFile(dir, "p.bmp", ftBMP);
  TIEBitmap b;
  auto io = TIEIO::CreateFromBitmap(&b);
  // The "::2" suffix is split off before the file is opened, and 2 is stored in both ImageIndex
  // and GIF_ImageIndex.
  EXPECT_TRUE(io->LoadFromFile(bmp + "::2", true));
  EXPECT_EQ(io->Params().ImageIndex(), 2);
  EXPECT_EQ(io->Params().GIF_ImageIndex(), 2);
  // A non-numeric suffix still lets the load succeed, but the index goes back to 0.
  EXPECT_TRUE(io->LoadFromFile(bmp + "::page", true));
  EXPECT_EQ(io->Params().ImageIndex(), 0);

  // Remote URLs in any letter case and device-style names must return false rather than throw.
  for (const char* name : {"http://example.invalid/a.bmp", "HTTPS://x/y.png", "ftp://h/f.gif",
                           "WPD:device/a.jpg", "\\\\?\\usb#thing"}) {
    bool ok = true;
    EXPECT_NO_THROW(ok = io->LoadFromFile(name, true)) << name;
    EXPECT_FALSE(ok) << name;
  }
  // An empty name fails without raising and leaves Aborting set.
  EXPECT_FALSE(io->LoadFromFile(std::string(), true));
  EXPECT_TRUE(io->Aborting());
  EXPECT_FALSE(io->LoadFromFile(std::string(), ftBMP));

  // The "::12" suffix is dropped, and a null second argument is accepted when the index is not
  // wanted.
  EXPECT_EQ(TIEIO::SplitImageIndex("a.tif::12", nullptr), "a.tif");
  // While no none.zip exists, the path comes back unchanged. Once real.zip exists, only that
  // file's path is returned, and its single byte shows that existence alone decides.
  EXPECT_EQ(TIEIO::ArchivePathOf(dir.file("none.zip/inner.bmp")), dir.file("none.zip/inner.bmp"));
  WriteFile(dir.file("real.zip"), {1});
  EXPECT_EQ(TIEIO::ArchivePathOf(dir.file("real.zip/inner.bmp")), dir.file("real.zip"));
}

TEST(TIEIOLoad, MissingFiles) {
  testutil::TempDir dir;
  TIEBitmap b;
  auto io = TIEIO::CreateFromBitmap(&b);
  // A missing file with a known extension throws EFOpenError. One whose extension no reader claims
  // just returns false, as the next check expects.
  EXPECT_THROW(io->LoadFromFile(dir.file("missing.bmp"), true), EFOpenError);
  bool ok = true;
  EXPECT_NO_THROW(ok = io->LoadFromFile(dir.file("missing.xyz"), true));
  EXPECT_FALSE(ok);
  // LoadFromFileFormat with format 0 returns false for the missing file instead of throwing.
  EXPECT_FALSE(io->LoadFromFileFormat(dir.file("missing.bmp"), 0));
  EXPECT_FALSE(io->LoadFromFile(dir.path(), ftUnknown));  // a folder has no content
}

TEST(TIEIOLoad, ReadableFormatWithoutCodecFailsCleanly) {
  testutil::TempDir dir;
  // A valid Photoshop header: detected, but this build has no Photoshop reader.
  std::vector<uint8_t> psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0,
                              0,   0,   1,   0,   0, 0, 1, 0, 8, 0, 3, 1, 2, 3};
  WriteFile(dir.file("t.psd"), psd);
  if (IECanReadFormat(ftPSD)) GTEST_SKIP() << "a Photoshop codec is installed";
  TIEBitmap b(3, 3, ie24RGB);
  auto io = TIEIO::CreateFromBitmap(&b);
  Recorder r;
  r.Attach(*io);
  bool ok = true;
  EXPECT_NO_THROW(ok = io->LoadFromFile(dir.file("t.psd"), true));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(b.Width(), 3);  // the target keeps its picture
  // The same bytes given as a stream fail the same way, with no file name to go on.
  TMemoryStream ms(psd.data(), static_cast<int64_t>(psd.size()));
  EXPECT_FALSE(io->LoadFromStream(ms));
}

TEST(TIEIOLoad, ProgressAndWorkNotifications) {
  testutil::TempDir dir;
  // The tall 40x300 picture makes the load report at least the 50 distinct progress values
  // asserted below.
  auto big = Picture(40, 300);
  auto saver = TIEIO::CreateFromBitmap(big.get());
  saver->SaveToFile(dir.file("p.bmp"));
  TIEBitmap b;
  auto io = TIEIO::CreateFromBitmap(&b);
  Recorder r;
  r.Attach(*io);
  ASSERT_TRUE(io->LoadFromFile(dir.file("p.bmp"), true));
  EXPECT_EQ(r.finished, 1);
  ASSERT_GE(r.percents.size(), 50u);
  // Progress values rise, never repeat and end at exactly 100. The first report is made under
  // ietLoading, and the task returns to ietUnknown once the load ends.
  EXPECT_EQ(r.percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(r.percents.begin(), r.percents.end()));
  EXPECT_EQ(std::adjacent_find(r.percents.begin(), r.percents.end()), r.percents.end());  // only on change
  EXPECT_EQ(r.tasks.front(), ietLoading);
  EXPECT_EQ(io->ProgressTask(), ietUnknown);

  // A handler that raises is ignored; one that sets Aborting stops the load.
  io->OnProgress = [](void*, int) { throw std::runtime_error("handler"); };
  // Even though every progress call throws, the load completes and returns true.
  EXPECT_TRUE(io->LoadFromFile(dir.file("p.bmp"), true));
  io->OnProgress = [&](void*, int p) {
    // Setting Aborting from the handler once progress reaches 30 makes LoadFromFile return false.
    if (p >= 30) io->SetAborting(true);
  };
  EXPECT_FALSE(io->LoadFromFile(dir.file("p.bmp"), false));
}

TEST(TIEIOSave, FormatFromExtensionThenLastLoadThenJpeg) {
  testutil::TempDir dir;
  auto b = Picture();
  auto io = TIEIO::CreateFromBitmap(b.get());
  // The upper-case extension still selects BMP, and Params records the type and name of the save
  // just as a load would.
  io->SaveToFile(dir.file("a.BMP"));
  EXPECT_EQ(DetectFileFormat(dir.file("a.BMP")), ftBMP);
  EXPECT_EQ(io->Params().FileType(), ftBMP);
  EXPECT_EQ(io->Params().Filename(), dir.file("a.BMP"));
  io->SaveToFile(dir.file("a.pcx"));
  EXPECT_EQ(DetectFileFormat(dir.file("a.pcx")), ftPCX);
  io->SaveToFile(dir.file("a.unknown"));  // the format of the last load or save: PCX
  EXPECT_EQ(DetectFileFormat(dir.file("a.unknown")), ftPCX);

  // A fresh TIEIO with no earlier load or save, and an unknown extension, falls back to JPEG when
  // a JPEG writer exists. Otherwise it aborts and creates no file.
  TIEIO fresh;
  fresh.SetAttachedIEBitmap(b.get());
  fresh.SaveToFile(dir.file("b.unknown"));
  if (IECanWriteFormat(ftJPEG)) {
    EXPECT_EQ(DetectFileFormat(dir.file("b.unknown")), ftJPEG);
  } else {
    EXPECT_TRUE(fresh.Aborting());
    EXPECT_FALSE(fs::exists(dir.file("b.unknown")));
  }

  // A registry format without writer writes nothing and raises nothing.
  EXPECT_NO_THROW(io->SaveToFile(dir.file("c.cur")));
  EXPECT_TRUE(io->Aborting());
  EXPECT_FALSE(fs::exists(dir.file("c.cur")));
  // An empty file name must not raise.
  EXPECT_NO_THROW(io->SaveToFile(""));
}

TEST(TIEIOSave, InvalidBitmapsRaise) {
  TIEBitmap empty;
  auto io = TIEIO::CreateFromBitmap(&empty);
  testutil::TempDir dir;
  try {
    io->SaveToFile(dir.file("x.bmp"));
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    // An empty bitmap is refused with this exact message before anything is written.
    EXPECT_STREQ(e.what(), "Bitmap is not valid");
  }
  TIEIO none;
  // A null attached bitmap also raises EIEException, and neither failing save leaves x.bmp on
  // disk.
  none.SetAttachedIEBitmap(nullptr);
  EXPECT_THROW(none.SaveToFile(dir.file("x.bmp")), EIEException);
  EXPECT_FALSE(fs::exists(dir.file("x.bmp")));
}

TEST(TIEIOSave, FailedSaveLeavesTheTargetUntouched) {
  testutil::TempDir dir;
  const std::vector<uint8_t> original = {'o', 'l', 'd', ' ', 'd', 'a', 't', 'a'};
  auto b = Picture(50, 50);
  for (const char* name : {"t.bmp", "t.pcx"}) {
    // The writer stops itself (the progress handler asks it to).
    WriteFile(dir.file(name), original);
    auto io = TIEIO::CreateFromBitmap(b.get());
    io->OnProgress = [&](void*, int p) {
      // Aborting once progress reaches 50 stops the writer partway, yet the eight original bytes
      // must still be there.
      if (p >= 50) io->SetAborting(true);
    };
    io->SaveToFile(dir.file(name));
    EXPECT_TRUE(io->Aborting()) << name;
    EXPECT_EQ(ReadFile(dir.file(name)), original) << name;

    // The disk fills up.
    testutil::ShortSaveStreamIO full;
    full.room = 100;
    full.SetAttachedIEBitmap(b.get());
    // The helper's failing save must likewise abort and leave the eight original bytes in place.
    full.SaveToFile(dir.file(name));
    EXPECT_TRUE(full.Aborting()) << name;
    EXPECT_EQ(ReadFile(dir.file(name)), original) << name;
  }
  // Nothing half-written stays behind.
  int files = 0;
  // Only t.bmp and t.pcx may remain, still holding their original bytes: no temporary or partial
  // file from the four failed saves.
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);

  // A successful save replaces the target and keeps its permissions.
  ::chmod(dir.file("t.bmp").c_str(), 0640);
  auto io = TIEIO::CreateFromBitmap(b.get());
  io->SaveToFile(dir.file("t.bmp"));
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(DetectFileFormat(dir.file("t.bmp")), ftBMP);
  struct stat st {};
  ::stat(dir.file("t.bmp").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A folder that does not exist cannot be saved into.
  EXPECT_THROW(io->SaveToFile(dir.file("no/such/dir/x.bmp")), EFCreateError);
}

// A target that is not a regular file (a named pipe here; /dev/null or /dev/stdout alike) is written
// into, not replaced by a renamed temporary file, which as root would even replace a device.
TEST(TIEIOSave, NamedPipeIsWrittenIntoNotReplaced) {
  testutil::TempDir dir;
  auto b = Picture(40, 30);
  for (const char* name : {"p.jpg", "p.bmp"}) {
    SCOPED_TRACE(name);
    // Each format is first saved to an ordinary file named "r" plus the name, whose bytes are the
    // reference for what the pipe must deliver.
    const std::string regular = dir.file(std::string("r") + name), pipe = dir.file(name);
    auto io = TIEIO::CreateFromBitmap(b.get());
    io->SaveToFile(regular);
    ASSERT_FALSE(io->Aborting());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
    std::vector<uint8_t> received;
    // The reader thread starts before the save because opening a FIFO for writing blocks until a
    // reader opens it. The thread reads until the writer closes.
    std::thread reader([&] { received = ReadFile(pipe); });
    io->SaveToFile(pipe);
    reader.join();
    EXPECT_FALSE(io->Aborting()) << io->LastFailure().Message;
    // The path is still a FIFO afterwards, so the save wrote into it instead of renaming a file
    // over it.
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(received, ReadFile(regular));
  }
}

TEST(TIEIOStream, HeadersRoundTripAndStayZeroWhenAborted) {
  auto b = Picture();
  auto io = TIEIO::CreateFromBitmap(b.get());
  io->SetStreamHeaders(true);
  TMemoryStream ms;
  ms.WriteBuffer("xy", 2);  // the header goes where the stream stands
  io->SaveToStream(ms, ftPCX);
  ASSERT_FALSE(io->Aborting());
  const uint8_t* m = ms.Memory();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + 2), 4), "PCX2");
  // The header occupies 12 bytes from offset 2. "PCX2" sits at 2..5 and a little-endian length at
  // 10..13 counts the data after the header, so the length equals Size minus 2 minus 12.
  const uint32_t len = m[10] | (m[11] << 8) | (m[12] << 16) | (uint32_t(m[13]) << 24);
  EXPECT_EQ(len, ms.Size() - 14);
  // After the save the stream stands past the data, not back at the header.
  EXPECT_EQ(ms.Position(), ms.Size());

  // Detection and the loader see through the header.
  ms.SetPosition(2);
  TIEBitmap back;
  auto reader = TIEIO::CreateFromBitmap(&back);
  EXPECT_TRUE(reader->LoadFromStream(ms));
  // Pixel (4, 4) follows Picture's pattern: (80, 160, 100).
  EXPECT_EQ(back.GetPixelRGB(4, 4), CreateRGB(80, 160, 100));
  EXPECT_EQ(reader->Params().FileType(), ftPCX);

  // BMP writes no header; an aborted PCX leaves the placeholder zero.
  TMemoryStream plain;
  io->SaveToStream(plain, ftBMP);
  EXPECT_EQ(plain.Memory()[0], 'B');
  TMemoryStream aborted;
  io->OnProgress = [&](void*, int p) {
    if (p > 10) io->SetAborting(true);
  };
  io->SaveToStream(aborted, ftPCX);
  EXPECT_TRUE(io->Aborting());
  // An aborted save leaves the 12-byte header placeholder all zero, including its length field.
  EXPECT_EQ(std::vector<uint8_t>(aborted.Memory(), aborted.Memory() + 12), std::vector<uint8_t>(12, 0));
}

// A view as the layers library provides one: layers with bitmaps, notifications recorded.
struct FakeView : TIEIOViewTarget {
  std::vector<std::unique_ptr<TIEBitmap>> layers;
  int current = 0;
  std::vector<TIEIOWorkType> work;
  int updates = 0;
  std::vector<TIEIO*> subscribers;
  bool grid = false;
  // Returns null when there are no layers, which SetAttachedIEView rejects. Otherwise it returns
  // whatever the current slot holds, a null bitmap included.
  TIEBitmap* IOCurrentBitmap() override { return layers.empty() ? nullptr : layers[current].get(); }
  void IOSelectLayer0() override { current = 0; }
  TColor IOBackground() override { return 0x123456; }
  void IOUpdate() override { ++updates; }
  void IOWorkNotify(TIEIOWorkType k) override { work.push_back(k); }
  void IOClearModified(bool) override {}
  void IOSubscribe(TIEIO* io) override { subscribers.push_back(io); }
  // std::erase removes every copy of the pointer, so a repeated subscription is fully undone.
  void IOUnsubscribe(TIEIO* io) override { std::erase(subscribers, io); }
  bool IOIsThumbnailGrid() override { return grid; }
  int IOLayerCount() override { return static_cast<int>(layers.size()); }
};

TEST(TIEIOView, AttachLoadSaveAndDetach) {
  testutil::TempDir dir;
  const std::string bmp = MakeFile(dir, "v.bmp", ftBMP);
  FakeView view;
  TIEIO io;
  try {
    // With no layers the view offers no bitmap, so attaching throws with the message checked
    // below.
    io.SetAttachedIEView(&view);
    FAIL() << "a view without bitmap was accepted";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "IEBitmap invalid!");
  }
  // Layer 0 holds an empty bitmap and layer 1 a 4x4 one. With current set to 1, attaching picks
  // layer 1 and subscribes the TIEIO once.
  view.layers.push_back(std::make_unique<TIEBitmap>());
  view.layers.push_back(std::make_unique<TIEBitmap>(4, 4, ie24RGB));
  view.current = 1;
  io.SetAttachedIEView(&view);
  EXPECT_EQ(io.IEBitmap(), view.layers[1].get());
  EXPECT_EQ(view.subscribers.size(), 1u);
  EXPECT_EQ(io.Background(), 0x123456);

  ASSERT_TRUE(io.LoadFromFile(bmp, true));
  EXPECT_EQ(view.layers[1]->Width(), 9);  // the current layer's bitmap receives the picture
  EXPECT_EQ(view.updates, 1);
  // One load gives one view update and exactly one before-load and one after-load notice, in that
  // order.
  EXPECT_EQ(view.work, (std::vector<TIEIOWorkType>{ieftBeforeLoad, ieftAfterLoad}));

  // Saving writes the current layer only.
  io.SaveToFile(dir.file("layer.bmp"));
  TIEBitmap check;
  ASSERT_TRUE(TIEIO::CreateFromBitmap(&check)->LoadFromFile(dir.file("layer.bmp"), false));
  EXPECT_EQ(check.Width(), 9);

  // The view changes its current layer and says so.
  view.current = 0;
  // ViewBitmapChanged rereads the view's current bitmap. The check expects layer 0 afterwards, not
  // the layer 1 picked at attach time.
  io.ViewBitmapChanged();
  EXPECT_EQ(io.IEBitmap(), view.layers[0].get());

  // A current layer without bitmap falls back to layer 0; none at all raises.
  view.layers[0].reset();
  view.current = 1;
  io.ViewBitmapChanged();
  // With layer 0 now null and current, the save finds no bitmap and raises the message checked
  // below.
  view.current = 0;
  try {
    io.SaveToFile(dir.file("z.bmp"));
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Active layer does not contain a bitmap");
  }

  FakeView grid;
  grid.grid = true;
  grid.layers.push_back(std::make_unique<TIEBitmap>(1, 1, ie24RGB));
  io.SetAttachedIEView(&grid);
  EXPECT_EQ(io.AttachedIEView(), &view);  // a thumbnail grid is refused

  // ViewFreed detaches the view and clears IEBitmap as well.
  io.ViewFreed();
  EXPECT_EQ(io.AttachedIEView(), nullptr);
  EXPECT_EQ(io.IEBitmap(), nullptr);
  // Passing null makes the TIEIO allocate a bitmap of its own, which IEBitmapCreated then reports.
  io.SetAttachedIEView(nullptr);  // back to a bitmap of its own
  ASSERT_NE(io.IEBitmap(), nullptr);
  EXPECT_TRUE(io.IEBitmapCreated());
}

// Stand-ins for the layer-file record's reader and writer, counting their calls.
int gStandInLoads = 0, gStandInSaves = 0;
// The comma expression counts the call and returns true, leaving the stream unread.
bool StandInLayerRead(TIEIO&, TStream&, bool) { return ++gStandInLoads, true; }
// Writes only the 13-byte tag, with nothing after it, which is why the saved file is too short to
// detect.
bool StandInLayerWrite(TIEIO&, TStream& s, bool) {
  ++gStandInSaves;
  s.WriteBuffer("IELAYERSTREAM", 13);
  return true;
}

TEST(TIEIOLayers, LayerFilesGoThroughTheirRecord) {
  // A 40-byte zero buffer starting with the tag, plus the two bytes at 13 and 14, matches the
  // layer-file sample in the detection test.
  std::vector<uint8_t> file(40, 0);
  std::memcpy(file.data(), "IELAYERSTREAM", 13);
  file[13] = 0x20;
  file[14] = 0x35;
  TIEBitmap b(2, 2, ie24RGB);
  auto io = TIEIO::CreateFromBitmap(&b);
  // IEReplaceFormatRecord returns the record it replaced, which is kept so the last line can
  // restore it. Only EXPECT checks come in between, so a failing check does not skip the restore.
  TIEFormatRecord real = IEReplaceFormatRecord(TIEFormatRecord{.Id = ftLYR, .Name = "Layer Stack"});
  {
    TMemoryStream ms(file.data(), static_cast<int64_t>(file.size()));
    EXPECT_FALSE(io->LoadFromStream(ms));  // a record without reader
  }
  TIEFormatRecord standIn = real;
  standIn.ReadView = StandInLayerRead;
  standIn.WriteView = StandInLayerWrite;
  IEReplaceFormatRecord(standIn);
  gStandInLoads = gStandInSaves = 0;
  TMemoryStream ms(file.data(), static_cast<int64_t>(file.size()));
  // Content detection still yields ftLYR, and the load now goes through the record's reader.
  EXPECT_TRUE(io->LoadFromStream(ms));
  EXPECT_EQ(gStandInLoads, 1);
  EXPECT_EQ(io->Params().FileType(), ftLYR);
  testutil::TempDir dir;
  // The .ien extension selects ftLYR, so the record's writer produces the file.
  io->SaveToFile(dir.file("x.ien"));
  EXPECT_EQ(gStandInSaves, 1);
  EXPECT_EQ(DetectFileFormat(dir.file("x.ien")), 0);  // 13 bytes: too short for the magic test
  IEReplaceFormatRecord(real);
}

TEST(TIEIOGeneric, OutsideFormatsUseTheirFunctions) {
  // A static local can be used inside a lambda without capturing it, so the lambdas stay
  // captureless.
  static int written = 0;
  auto reader = [](TStream& s, TIEBitmap* bmp, TIOParams& p, TProgressRec& prog, bool) {
    uint8_t w = 0;
    // An empty stream aborts through the progress record instead of allocating a zero-width
    // bitmap.
    if (s.Read(&w, 1) != 1) return prog.Abort();
    bmp->Allocate(w, 1, ie24RGB);
    p.SetWidth(w);
  };
  auto writer = [](TStream& s, TIEBitmap* bmp, TIOParams&, TProgressRec&) {
    ++written;
    // The outside writer receives ie1g or ie24RGB.
    if (bmp->PixelFormat() != ie24RGB) return;
    // The width goes into a single byte; the 7-pixel source gives the file {7}.
    uint8_t w = uint8_t(bmp->Width());
    s.WriteBuffer(&w, 1);
  };
  auto emptyWriter = [](TStream&, TIEBitmap*, TIOParams&, TProgressRec&) {};
  // Ids 4601 and 4602 are registered here and removed at the end of the test.
  IEAddFileFormat(4601, "One Byte", "ONEB", reader, writer, nullptr);
  IEAddFileFormat(4602, "Nothing", "NOTH", reader, emptyWriter, nullptr);
  testutil::TempDir dir;
  TIEBitmap src(7, 2, ie8g);
  auto io = TIEIO::CreateFromBitmap(&src);
  io->SaveToFile(dir.file("a.oneb"));
  EXPECT_FALSE(io->Aborting());
  // A file holding the byte 7 shows the writer received an ie24RGB version of the 7x2 ie8g picture
  // rather than returning early.
  EXPECT_EQ(ReadFile(dir.file("a.oneb")), std::vector<uint8_t>{7});
  EXPECT_EQ(src.PixelFormat(), ie8g);  // the caller's picture is not converted
  io->SaveToFile(dir.file("b.noth"));
  EXPECT_TRUE(io->Aborting());  // zero bytes written count as failure
  EXPECT_FALSE(fs::exists(dir.file("b.noth")));
  TIEBitmap back;
  auto reader2 = TIEIO::CreateFromBitmap(&back);
  // With detection off, the .oneb extension picks the registered reader, which takes the width
  // from the byte.
  EXPECT_TRUE(reader2->LoadFromFile(dir.file("a.oneb"), false));
  EXPECT_EQ(back.Width(), 7);
  EXPECT_EQ(reader2->Params().FileType(), 4601);
  IERemoveFileFormat(4601);
  IERemoveFileFormat(4602);
}

TEST(TIEIOProgress, ProgressStepRule) {
  bool aborting = false;
  int calls = 0;
  TProgressRec p;
  p.Aborting = &aborting;
  p.OnProgress = [&](void*, int) { ++calls; };
  int last = -1;
  // The first step at 5 reports and stores 5 in last. The repeat at 5 is not reported, so calls
  // stays at 1.
  EXPECT_TRUE(ProgressStep(p, 5, last));
  EXPECT_TRUE(ProgressStep(p, 5, last));
  EXPECT_EQ(calls, 1);
  aborting = true;
  // With the abort flag set, the step returns false.
  EXPECT_FALSE(ProgressStep(p, 6, last));
  p.Aborting = nullptr;
  // With no abort flag at all, the step at 7 continues.
  EXPECT_TRUE(ProgressStep(p, 7, last));
}

}  // namespace
