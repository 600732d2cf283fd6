#include "io/ieio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "io/bmpfilt.h"
#include "io/ieioformats.h"
#include "io/pcxfilter.h"
#include "platform/ieexception.h"
#include "platform/ieglobalsettings.h"

const char* const kIEBitmapNotValid = "Bitmap is not valid";
const char* const kIEActiveLayerNoBitmap = "Active layer does not contain a bitmap";
const char* const kIEBitmapInvalidAttach = "IEBitmap invalid!";
const char* const kIEVectorHandlerMissing = "Vector objects are not supported by this build";

namespace {

TIELayerFileHandler& LayerHandlerSlot() {
  static TIELayerFileHandler handler;
  return handler;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A window onto part of another stream, position 0 being the window's start. Readers behind a
// 12-byte stream header see only the image that the header announces.
class TWindowStream : public TStream {
 public:
  TWindowStream(TStream& source, int64_t start, int64_t length)
      : fSource(source), fStart(start), fLength(length) {
    fSource.Seek(fStart, soBeginning);
  }
  int64_t Read(void* buffer, int64_t count) override {
    count = std::max<int64_t>(0, std::min(count, fLength - fPos));
    if (count == 0) return 0;
    fSource.Seek(fStart + fPos, soBeginning);
    int64_t n = fSource.Read(buffer, count);
    if (n > 0) fPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? fPos : fLength;
    fPos = std::max<int64_t>(0, base + offset);
    return fPos;
  }
  int64_t Size() override { return fLength; }
  // Leaves the source just after the window's last byte read, like reading the source itself would.
  ~TWindowStream() override {
    try {
      fSource.Seek(fStart + std::min(fPos, fLength), soBeginning);
    } catch (...) {
    }
  }

 private:
  TStream& fSource;
  int64_t fStart, fLength, fPos = 0;
};

// When the stream holds the 12-byte header of this format at its position, answers the length of
// the image behind it (and leaves the position after the header); otherwise -1 and the position unchanged.
int64_t SkipStreamHeader(TStream& stream, TIOFileType fileType) {
  const char* tag = IEStreamHeaderTag(fileType);
  if (!tag) return -1;
  const int64_t pos = stream.Position();
  uint8_t h[kIEStreamHeaderSize];
  if (stream.Read(h, kIEStreamHeaderSize) == kIEStreamHeaderSize && std::memcmp(h, tag, 4) == 0 &&
      h[4] == 0 && h[5] == 0 && h[6] == 0 && h[7] == 0) {
    const int64_t len =
        int64_t(h[8]) | (int64_t(h[9]) << 8) | (int64_t(h[10]) << 16) | (int64_t(h[11]) << 24);
    return std::min(len, std::max<int64_t>(0, stream.Size() - pos - kIEStreamHeaderSize));
  }
  stream.Seek(pos, soBeginning);
  return -1;
}

// Nearest-neighbour stretch of one axis so that both resolutions agree (the larger one wins).
void AdjustDpi(TIEBitmap& bmp, TIOParams& params) {
  const int dx = params.DpiX(), dy = params.DpiY();
  if (dx == dy || dx <= 0 || dy <= 0 || bmp.IsEmpty()) return;
  const int w = bmp.Width(), h = bmp.Height();
  int64_t nw = w, nh = h;
  if (dx < dy)
    nw = int64_t(w) * dy / dx;
  else
    nh = int64_t(h) * dx / dy;
  if (nw <= 0 || nh <= 0 || nw > INT32_MAX || nh > INT32_MAX) return;
  TIEBitmap out;
  if (!out.Allocate(int(nw), int(nh), bmp.PixelFormat())) return;
  bmp.CopyPaletteTo(&out);
  const int bpp = IEBitsPerPixel(bmp.PixelFormat());
  for (int y = 0; y < nh; ++y) {
    const int sy = int(int64_t(y) * h / nh);
    uint8_t* src = bmp.GetRow(sy);
    uint8_t* dst = out.Scanline(y);
    for (int x = 0; x < nw; ++x) {
      const int sx = int(int64_t(x) * w / nw);
      if (bpp == 1) {
        const bool on = (src[sx >> 3] >> (7 - (sx & 7))) & 1;
        if (on)
          dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
        else
          dst[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      } else {
        std::memcpy(dst + int64_t(x) * (bpp / 8), src + int64_t(sx) * (bpp / 8), bpp / 8);
      }
    }
    bmp.FreeRow(sy);
  }
  bmp.Assign(&out);
  params.UpdateDpi(std::max(dx, dy), std::max(dx, dy));
}

}  // namespace

void IEInstallLayerFileHandler(TIELayerFileHandler handler) { LayerHandlerSlot() = std::move(handler); }
const TIELayerFileHandler& IELayerFileHandler() { return LayerHandlerSlot(); }

// ---------------------------------------------------------------------------------------------
// Construction and attachment

TIEIO::TIEIO() : TIEIO(nullptr) {}

TIEIO::TIEIO(void* owner) : fOwner(owner) {
  fIEBitmap = new TIEBitmap();
  fIEBitmapCreated = true;
  fParams = std::make_unique<TIOParams>(this);
}

std::unique_ptr<TIEIO> TIEIO::CreateFromBitmap(TIEBitmap* bitmap) {
  auto io = std::make_unique<TIEIO>();
  io->SetAttachedIEBitmap(bitmap);
  return io;
}

TIEIO::~TIEIO() {
  if (fView) fView->IOUnsubscribe(this);
  if (fIEBitmapCreated) delete fIEBitmap;
}

void TIEIO::SetAttachedIEBitmap(TIEBitmap* value) {
  if (fView) fView->IOUnsubscribe(this);
  if (!value && fView) return;
  if (fIEBitmapCreated) delete fIEBitmap;
  fIEBitmapCreated = false;
  fIEBitmap = value;
  if (value) fView = nullptr;
}

void TIEIO::SetAttachedIEView(TIEIOViewTarget* view) {
  if (view && view->IOIsThumbnailGrid()) return;
  if (fView) fView->IOUnsubscribe(this);
  if (!view) {
    fView = nullptr;
    if (!fIEBitmapCreated) {
      fIEBitmap = new TIEBitmap();
      fIEBitmapCreated = true;
    }
    return;
  }
  TIEBitmap* bmp = view->IOCurrentBitmap();
  if (!bmp) {
    fView = nullptr;
    throw EIEException(kIEBitmapInvalidAttach);
  }
  if (fIEBitmapCreated) delete fIEBitmap;
  fIEBitmapCreated = false;
  fIEBitmap = bmp;
  fView = view;
  fView->IOSubscribe(this);
}

void TIEIO::ViewBitmapChanged() {
  if (fView && !fIEBitmapCreated) fIEBitmap = fView->IOCurrentBitmap();
}

void TIEIO::ViewFreed() {
  // The view's bitmaps go with it; keeping a pointer to one would leave us writing freed memory.
  fView = nullptr;
  if (!fIEBitmapCreated) fIEBitmap = nullptr;
}

TIOParams& TIEIO::Params() {
  if (fIEBitmap && fIEBitmap->ParamsEnabled() && fIEBitmap->IOParamsHolder())
    return *fIEBitmap->IOParamsHolder();
  return *fParams;
}

TColor TIEIO::Background() const { return fView ? fView->IOBackground() : fBackground; }

std::shared_ptr<void>& TIEIO::CodecCache(TIOFileType fileType) {
  for (auto& c : fCodecCaches)
    if (c.first == fileType) return c.second;
  fCodecCaches.emplace_back(fileType, nullptr);
  return fCodecCaches.back().second;
}

// ---------------------------------------------------------------------------------------------
// Supporting steps

void TIEIO::CheckBitmapReady(bool forSaving) {
  if (fView) {
    TIEBitmap* bmp = fView->IOCurrentBitmap();
    if (!bmp) {
      fView->IOSelectLayer0();
      bmp = fView->IOCurrentBitmap();
    }
    if (!bmp) throw EIEException(kIEActiveLayerNoBitmap);
    fIEBitmap = bmp;
    return;
  }
  if (!fIEBitmap || (forSaving && fIEBitmap->IsEmpty())) throw EIEException(kIEBitmapNotValid);
}

bool TIEIO::PrepareBitmap(bool forSaving, bool honourTransparency) {
  CheckBitmapReady(false);
  if (!fIEBitmap) return false;
  if (forSaving && honourTransparency && IEGlobalSettings().AutoOptimizeOnSave &&
      fIEBitmap->HasAlphaChannel())
    fIEBitmap->AlphaChannel()->SyncFull();
  return true;
}

void TIEIO::BeginWork(TIEIOWorkType kind) {
  switch (kind) {
    case ieftBeforeLoad:
      fProgressTask = ietLoading;
      break;
    case ieftBeforeSave:
      fProgressTask = ietSaving;
      break;
    case ieftBeforeAcquire:
      fProgressTask = ietAcquisition;
      break;
    case ieftBeforeOther:
      fProgressTask = ietOtherIO;
      break;
    default:
      throw EIEException("Unknown work type");
  }
  if (fView) {
    fView->IOTaskChanged(fProgressTask);
    fView->IOWorkNotify(kind);
  }
}

void TIEIO::EndWork(TIEIOWorkType kind) {
  if (fView) fView->IOWorkNotify(kind);
  // A raising progress handler is ignored here as in ProgressStep: the work itself is done.
  try {
    ReportProgress(this, 100);
  } catch (...) {
  }
  if (OnFinishWork) OnFinishWork(this);
  fProgressTask = ietUnknown;
  if (fView) fView->IOTaskChanged(fProgressTask);
}

void TIEIO::ReportProgress(void* sender, int per) {
  if (OnProgress) OnProgress(sender, per);
}

void TIEIO::Update() {
  if (fView) fView->IOUpdate();
}

void TIEIO::ClearModified(bool all) {
  if (fIEBitmap) fIEBitmap->SetModified(false);
  if (fView && (all || fView->IOLayerCount() == 1)) fView->IOClearModified(all);
}

TProgressRec TIEIO::InitProgress() {
  TProgressRec p;
  p.OnProgress = [this](void* sender, int per) { ReportProgress(sender, per); };
  p.Sender = this;
  p.val = 0;
  p.tot = 0;
  p.Aborting = &fAborting;
  fFailure.Clear();
  p.Failure = &fFailure;
  return p;
}

bool ProgressStep(TProgressRec& progress, int per, int& last) {
  if (progress.OnProgress && per != last) {
    last = per;
    try {
      progress.OnProgress(progress.Sender, per);
    } catch (...) {
      return true;
    }
  }
  return !progress.Aborted();
}

// ---------------------------------------------------------------------------------------------
// Name preprocessing

std::string TIEIO::SplitImageIndex(const std::string& fileName, int* index) {
  const size_t p = fileName.find("::");
  if (p == std::string::npos) return fileName;
  const std::string tail = fileName.substr(p + 2);
  int value = 0;
  if (!tail.empty()) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(tail.c_str(), &end, 10);
    if (errno == 0 && end && *end == 0 && v >= INT32_MIN && v <= INT32_MAX) value = static_cast<int>(v);
  }
  if (index) *index = value;
  return fileName.substr(0, p);
}

std::string TIEIO::ArchivePathOf(const std::string& fileName) {
  static const char* const exts[] = {".zip", ".zipx", ".epub", ".7z",  ".bzip2", ".bz2", ".gzip",
                                     ".cab", ".rar",  ".tar",  ".iso", ".chm",   ".lzh"};
  const std::string lower = Lower(fileName);
  for (const char* ext : exts) {
    for (const char* delim : {"/", "\\"}) {
      const size_t p = lower.find(std::string(ext) + delim);
      if (p == std::string::npos) continue;
      const std::string archive = fileName.substr(0, p + std::strlen(ext));
      std::error_code ec;
      return std::filesystem::is_regular_file(archive, ec) ? archive : fileName;
    }
  }
  return fileName;
}

namespace {
// URL and portable-device names need facilities this build does not have.
bool IsUrlName(const std::string& name) {
  const std::string l = Lower(name);
  return StartsWith(l, "http://") || StartsWith(l, "https://") || StartsWith(l, "ftp://");
}
bool IsDeviceName(const std::string& name) {
  if (StartsWith(name, "WPD:")) return true;
  return StartsWith(name, "\\\\?\\") && !(name.size() > 5 && name[5] == ':');
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Load by file name

bool TIEIO::LoadFromFile(const std::string& fileNameArg, bool bCheckUnknown) {
  fAborting = true;
  bool result = false;
  int index = 0;
  std::string fileName = SplitImageIndex(fileNameArg, &index);
  if (fileName != fileNameArg) Params().SetImageIndex(index);
  if (IsUrlName(fileName) || IsDeviceName(fileName)) return false;

  TIOFileType ft =
      Lower(IEExtractFileExt(fileName)) == ".avi" ? ftAVI : FileTypeFromExtension(ArchivePathOf(fileName));
  if (ft != ftUnknown) result = LoadFromFile(fileName, ft);
  TIOFileType ft2 = ftUnknown;
  if (!result && bCheckUnknown) {
    ft2 = DetectFileFormat(fileName, dmContent);
    if (ft2 != ft) result = LoadFromFile(fileName, ft2);
  }
  if (ft == ftUnknown && (!bCheckUnknown || ft2 == ftUnknown)) EndWork(ieftAborted);
  return result;
}

bool TIEIO::LoadFromFile(const std::string& fileNameArg, TIOFileType fileFormat) {
  if (!fIEBitmap && !fView) return false;
  int index = 0;
  std::string fileName = SplitImageIndex(fileNameArg, &index);
  if (fileName != fileNameArg) Params().SetImageIndex(index);
  if (IsUrlName(fileName) || IsDeviceName(fileName)) {
    fAborting = true;
    return false;
  }
  if (fileName.empty()) {
    fAborting = true;
    EndWork(ieftAborted);
    return false;
  }
  if (fileFormat == ftUnknown) fileFormat = DetectFileFormat(ArchivePathOf(fileName), dmContent);
  if (fileFormat == ftUnknown) {
    fAborting = true;
    EndWork(ieftAborted);
    return false;
  }
  if (fileFormat != ftLYR) CheckBitmapReady(false);
  if (fileFormat == ftAVI) {
    // No video facility in this build.
    fAborting = true;
    EndWork(ieftAborted);
    return false;
  }
  TIEFileFormatInfo* entry = FindFormatById(fileFormat);
  if (!entry) {
    fAborting = true;
    EndWork(ieftAborted);
    return false;
  }
  if (entry->InternalFormat) {
    bool handled = false;
    return DispatchLoadFile(fileName, fileFormat, handled);
  }
  return GenericLoadFile(fileName, fileFormat);
}

bool TIEIO::DispatchLoadFile(const std::string& fileName, TIOFileType fileType, bool& handled) {
  handled = true;
  switch (fileType) {
    case ftTIFF:
      return LoadFromFileTIFF(fileName) >= 0;
    case ftGIF:
      return LoadFromFileGIF(fileName) > 0;
    case ftJPEG:
      return LoadFromFileJpeg(fileName);
    case ftPCX:
      return LoadFromFilePCX(fileName);
    case ftBMP:
      return LoadFromFileBMP(fileName);
    case ftPNG:
      return LoadFromFilePNG(fileName);
    case ftLYR:
      return LoadFromFileIEN(fileName, false);
    case ftIEV:
    case ftALL:
      throw EIEException(kIEVectorHandlerMissing);
    default:
      return LoadFromFileFormatCodec(fileName, fileType);
  }
}

bool TIEIO::LoadFromFileAuto(const std::string& fileName) {
  return LoadFromFile(fileName, DetectFileFormat(fileName, dmContentElseExtension));
}

bool TIEIO::LoadFromFileFormat(const std::string& fileName, TIOFileType fileFormat) {
  fAborting = true;
  if (fileFormat == ftUnknown) return false;
  return LoadFromFile(fileName, fileFormat);
}

bool TIEIO::GenericLoadFile(const std::string& fileName, TIOFileType fileType) {
  TIEFileFormatInfo* entry = FindFormatById(fileType);
  fAborting = true;
  Params().ResetInfo();
  Params().SetFilename("");
  Params().SetFileType(ftUnknown);
  if (!entry || !entry->ReadFunction) {
    EndWork(ieftAborted);
    return false;
  }
  TProgressRec progress = InitProgress();
  PrepareBitmap(false);
  BeginWork(ieftBeforeLoad);
  bool result = false;
  try {
    TFileStream fs(fileName, fmOpenRead);
    fAborting = false;
    Params().SetFilename(fileName);
    Params().SetFileType(entry->FileType);
    fCurrentFileName = fileName;
    entry->ReadFunction(fs, fIEBitmap, Params(), progress, false);
    fCurrentFileName.clear();
    if (fAutoAdjustDPI) AdjustDpi(*fIEBitmap, Params());
    Update();
    ClearModified(false);
    result = !fAborting;
  } catch (...) {
    fCurrentFileName.clear();
    EndWork(ieftAfterLoad);
    throw;
  }
  EndWork(ieftAfterLoad);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Load from a stream

bool TIEIO::LoadFromStream(TStream& stream, TIOFileType fileFormat) {
  if (fileFormat == ftUnknown) fileFormat = DetectStreamFormat(stream);
  if (fileFormat != ftLYR && fileFormat != ftUnknown) CheckBitmapReady(false);
  TIEFileFormatInfo* entry = FindFormatById(fileFormat);
  if (!entry) {
    fAborting = true;
    return false;
  }
  if (entry->InternalFormat) {
    bool handled = false;
    return DispatchLoadStream(stream, fileFormat, handled);
  }
  return GenericLoadStream(stream, fileFormat);
}

bool TIEIO::DispatchLoadStream(TStream& stream, TIOFileType fileType, bool& handled) {
  handled = true;
  switch (fileType) {
    case ftTIFF:
      LoadFromStreamTIFF(stream);
      return !fAborting;
    case ftGIF:
      LoadFromStreamGIF(stream);
      return !fAborting;
    case ftJPEG:
      return LoadFromStreamJpeg(stream);
    case ftPCX:
      return LoadFromStreamPCX(stream);
    case ftBMP:
      return LoadFromStreamBMP(stream);
    case ftPNG:
      return LoadFromStreamPNG(stream);
    case ftLYR:
      return LoadFromStreamIEN(stream, false);
    case ftIEV:
    case ftALL:
      throw EIEException(kIEVectorHandlerMissing);
    default:
      return LoadFromStreamFormatCodec(stream, fileType);
  }
}

bool TIEIO::GenericLoadStream(TStream& stream, TIOFileType fileType) {
  TIEFileFormatInfo* entry = FindFormatById(fileType);
  fAborting = true;
  Params().ResetInfo();
  Params().SetFilename("");
  Params().SetFileType(ftUnknown);
  if (!entry || !entry->ReadFunction) {
    EndWork(ieftAborted);
    return false;
  }
  TProgressRec progress = InitProgress();
  PrepareBitmap(false);
  BeginWork(ieftBeforeLoad);
  bool result = false;
  try {
    fAborting = false;
    Params().SetFileType(entry->FileType);
    entry->ReadFunction(stream, fIEBitmap, Params(), progress, false);
    if (fAutoAdjustDPI) AdjustDpi(*fIEBitmap, Params());
    Update();
    ClearModified(false);
    result = !fAborting;
  } catch (...) {
    EndWork(ieftAfterLoad);
    throw;
  }
  EndWork(ieftAfterLoad);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The shared per-format load wrapper

bool TIEIO::LoadFileWith(const std::string& fileName, TIOFileType fileType, bool buffered) {
  CheckBitmapReady(false);
  fAborting = true;
  TFileStream fs(fileName, fmOpenRead);
  if (buffered) {
    TIEBufferedReadStream bs(fs, 65536);
    return LoadStreamWith(bs, fileType, fileName);
  }
  return LoadStreamWith(fs, fileType, fileName);
}

bool TIEIO::RunReader(TStream& stream, TIOFileType fileType) {
  TProgressRec progress = InitProgress();
  TIOParams& params = Params();
  switch (fileType) {
    case ftBMP: {
      std::unique_ptr<TIEBitmap> alpha;
      BMPReadStream(stream, fIEBitmap, 0, params, progress, false, &alpha, params.IsResource(), false);
      // A 32-bit file whose fourth bytes carry transparency becomes the bitmap's alpha channel.
      if (alpha && !alpha->IsEmpty() && alpha->Width() == fIEBitmap->Width() &&
          alpha->Height() == fIEBitmap->Height()) {
        TIEBitmap* dst = fIEBitmap->AlphaChannel();
        for (int y = 0; y < alpha->Height(); ++y)
          std::memcpy(dst->Scanline(y), alpha->Scanline(y), static_cast<size_t>(alpha->Width()));
        dst->SetFull(false);
        params.SetBMP_HandleTransparency(true);
      }
      return true;
    }
    case ftPCX: {
      const int64_t block = stream.Size() - stream.Position();
      ReadPCXStream(stream, fIEBitmap, params, block, progress, false);
      return true;
    }
    default: {
      TIEReadImageStream reader = IEInstalledReader(fileType);
      if (!reader) {
        // Readable by the registry, but this build installed no codec for it.
        fAborting = true;
        return false;
      }
      reader(stream, fIEBitmap, params, progress, false);
      return true;
    }
  }
}

bool TIEIO::LoadStreamWith(TStream& streamArg, TIOFileType fileType, const std::string& fileName) {
  fAborting = false;
  if (!PrepareBitmap(false)) {
    EndWork(ieftAfterLoad);
    return !fAborting;
  }
  BeginWork(ieftBeforeLoad);
  fCurrentFileName = fileName;
  try {
    Params().ResetInfo();
    fIEBitmap->RemoveAlphaChannel(false);
    const int64_t headerLen = SkipStreamHeader(streamArg, fileType);
    if (headerLen >= 0) {
      TWindowStream window(streamArg, streamArg.Position(), headerLen);
      RunReader(window, fileType);
    } else {
      RunReader(streamArg, fileType);
    }
    if (fAutoAdjustDPI && !fAborting) AdjustDpi(*fIEBitmap, Params());
    Params().SetFilename(fileName);
    Params().SetFileType(fileType);
    Update();
    ClearModified(false);
  } catch (...) {
    fCurrentFileName.clear();
    EndWork(ieftAfterLoad);
    throw;
  }
  fCurrentFileName.clear();
  const bool result = !fAborting;
  EndWork(ieftAfterLoad);
  return result;
}

bool TIEIO::LoadFromFileBMP(const std::string& f) { return LoadFileWith(f, ftBMP, false); }
bool TIEIO::LoadFromStreamBMP(TStream& s) { return LoadStreamWith(s, ftBMP, ""); }
bool TIEIO::LoadFromFilePCX(const std::string& f) { return LoadFileWith(f, ftPCX, false); }
bool TIEIO::LoadFromStreamPCX(TStream& s) { return LoadStreamWith(s, ftPCX, ""); }
bool TIEIO::LoadFromFileJpeg(const std::string& f) { return LoadFileWith(f, ftJPEG, true); }
bool TIEIO::LoadFromStreamJpeg(TStream& s) { return LoadStreamWith(s, ftJPEG, ""); }
bool TIEIO::LoadFromFilePNG(const std::string& f) { return LoadFileWith(f, ftPNG, false); }
bool TIEIO::LoadFromStreamPNG(TStream& s) { return LoadStreamWith(s, ftPNG, ""); }

int TIEIO::LoadFromFileGIF(const std::string& f) {
  if (!LoadFileWith(f, ftGIF, false)) return 0;
  return std::max(1, Params().ImageCount());
}
int TIEIO::LoadFromStreamGIF(TStream& s) {
  if (!LoadStreamWith(s, ftGIF, "")) return 0;
  return std::max(1, Params().ImageCount());
}
int TIEIO::LoadFromFileTIFF(const std::string& f) {
  if (!LoadFileWith(f, ftTIFF, false)) return -1;
  return std::max(0, Params().ImageCount());
}
int TIEIO::LoadFromStreamTIFF(TStream& s) {
  if (!LoadStreamWith(s, ftTIFF, "")) return -1;
  return std::max(0, Params().ImageCount());
}

bool TIEIO::LoadFromFileFormatCodec(const std::string& fileName, TIOFileType fileType) {
  if (!IEInstalledReader(fileType)) {
    fAborting = true;
    EndWork(ieftAborted);
    return false;
  }
  return LoadFileWith(fileName, fileType, false);
}

bool TIEIO::LoadFromStreamFormatCodec(TStream& stream, TIOFileType fileType) {
  if (!IEInstalledReader(fileType)) {
    fAborting = true;
    EndWork(ieftAborted);
    return false;
  }
  return LoadStreamWith(stream, fileType, "");
}

// ---------------------------------------------------------------------------------------------
// Layer files

bool TIEIO::LoadFromFileIEN(const std::string& fileName, bool append) {
  TFileStream fs(fileName, fmOpenRead);
  const bool ok = LoadFromStreamIEN(fs, append);
  if (ok) Params().SetFilename(fileName);
  return ok;
}

bool TIEIO::LoadFromStreamIEN(TStream& stream, bool append) {
  const TIELayerFileHandler& h = IELayerFileHandler();
  if (!h.Load) {
    fAborting = true;
    EndWork(ieftAborted);
    return false;
  }
  fAborting = false;
  Params().ResetInfo();
  BeginWork(ieftBeforeLoad);
  try {
    const bool ok = h.Load(*this, stream, append);
    fAborting = fAborting || !ok;
    Params().SetFileType(ftLYR);
    Update();
    ClearModified(false);
  } catch (...) {
    EndWork(ieftAfterLoad);
    throw;
  }
  const bool result = !fAborting;
  EndWork(ieftAfterLoad);
  return result;
}

bool TIEIO::SaveToFileIEN(const std::string& fileName, bool selectedOnly) {
  if (fileName.empty()) return false;
  fAborting = true;
  if (!IELayerFileHandler().Save) return false;
  const bool ok = SaveFileAtomically(fileName, [&](TStream& s) { return SaveToStreamIEN(s, selectedOnly); });
  if (ok) {
    Params().SetFilename(fileName);
    Params().SetFileType(ftLYR);
  }
  return ok;
}

bool TIEIO::SaveToStreamIEN(TStream& stream, bool selectedOnly) {
  const TIELayerFileHandler& h = IELayerFileHandler();
  if (!h.Save) {
    fAborting = true;
    return false;
  }
  fAborting = false;
  BeginWork(ieftBeforeSave);
  try {
    if (!h.Save(*this, stream, selectedOnly)) fAborting = true;
  } catch (...) {
    fAborting = true;
  }
  const bool result = !fAborting;
  EndWork(ieftAfterSave);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Saving

std::unique_ptr<TStream> TIEIO::CreateSaveStream(const std::string& fileName) {
  return std::make_unique<TFileStream>(fileName, fmCreate);
}

bool TIEIO::SaveFileAtomically(const std::string& fileNameArg, const std::function<bool(TStream&)>& writeTo) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Replace what a symbolic link points at, not the link.
  std::string fileName = fileNameArg;
  if (fs::is_symlink(fileName, ec)) {
    fs::path target = fs::weakly_canonical(fileName, ec);
    if (!ec) fileName = target.string();
  }
  const fs::path target(fileName);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw EFCreateError("Cannot create file \"" + fileNameArg + "\". " + std::strerror(errno));
  // mkstemp makes the file private; a saved picture gets the target's mode, or the usual one.
  struct stat st {};
  mode_t mode;
  if (::stat(fileName.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  ::close(fd);
  const std::string tmpName = tmpl;
  auto removeTmp = [&] { ::unlink(tmpName.c_str()); };
  bool ok = false;
  try {
    std::unique_ptr<TStream> stream = CreateSaveStream(tmpName);
    ok = writeTo(*stream);
    if (ok) {
      if (auto* f = dynamic_cast<TFileStream*>(stream.get())) ok = f->Sync();
      if (ok && stream->Size() == 0) ok = false;
    }
    stream.reset();
  } catch (...) {
    removeTmp();
    throw;
  }
  if (!ok) {
    removeTmp();
    fAborting = true;
    return false;
  }
  if (::rename(tmpName.c_str(), fileName.c_str()) != 0) {
    const int err = errno;
    removeTmp();
    throw EFCreateError("Cannot create file \"" + fileNameArg + "\". " + std::strerror(err));
  }
  return true;
}

void TIEIO::SaveToFile(const std::string& fileName, TIOFileType imageFormat) {
  if (fileName.empty()) return;
  if (imageFormat <= 0) imageFormat = SaveTypeFromExtension(fileName);
  if (imageFormat == ftUnknown) imageFormat = Params().FileType();
  if (imageFormat == ftUnknown) imageFormat = ftJPEG;
  if (imageFormat != ftPDF && imageFormat != ftLYR && imageFormat != ftSVG) CheckBitmapReady(true);
  switch (imageFormat) {
    case ftBMP:
      SaveToFileBMP(fileName);
      return;
    case ftPCX:
      SaveToFilePCX(fileName);
      return;
    case ftJPEG:
      SaveToFileJpeg(fileName);
      return;
    case ftPNG:
      SaveToFilePNG(fileName);
      return;
    case ftGIF:
      SaveToFileGIF(fileName);
      return;
    case ftTIFF:
      SaveToFileTIFF(fileName);
      return;
    case ftLYR:
      SaveToFileIEN(fileName, false);
      return;
    case ftIEV:
    case ftALL:
      throw EIEException(kIEVectorHandlerMissing);
    default:
      break;
  }
  TIEFileFormatInfo* entry = FindFormatById(imageFormat);
  if (entry && entry->InternalFormat) {
    // A built-in format whose writer lives in a codec this build may not have installed.
    SaveToFileFormatCodec(fileName, imageFormat);
    return;
  }
  if (!entry || !entry->WriteFunction) {
    fAborting = true;
    return;
  }
  fAborting = true;
  const bool ok = SaveFileAtomically(fileName, [&](TStream& s) {
    GenericSaveStream(s, imageFormat);
    return !fAborting;
  });
  if (!ok) fAborting = true;
}

void TIEIO::GenericSaveStream(TStream& stream, TIOFileType fileType) {
  TIEFileFormatInfo* entry = FindFormatById(fileType);
  fAborting = true;
  if (!entry || !entry->WriteFunction) return;
  TProgressRec progress = InitProgress();
  PrepareBitmap(true);
  BeginWork(ieftBeforeSave);
  try {
    // Outside writers take ie1g or ie24RGB; convert a copy so that saving never changes the picture.
    TIEBitmap* src = fIEBitmap;
    std::unique_ptr<TIEBitmap> converted;
    if (src->PixelFormat() != ie1g && src->PixelFormat() != ie24RGB) {
      converted = std::make_unique<TIEBitmap>();
      converted->Assign(src);
      converted->SetPixelFormat(ie24RGB);
      src = converted.get();
    }
    if (IEGlobalSettings().AutoSetBitDepth) Params().UpdateBitDepth(src->PixelFormat(), entry->FileType);
    fAborting = false;
    const int64_t start = stream.Position();
    entry->WriteFunction(stream, src, Params(), progress);
    if (stream.Position() == start) fAborting = true;
  } catch (...) {
    EndWork(ieftAfterSave);
    throw;
  }
  EndWork(ieftAfterSave);
}

bool TIEIO::RunWriter(TStream& stream, TIOFileType fileType) {
  TProgressRec progress = InitProgress();
  TIOParams& params = Params();
  switch (fileType) {
    case ftBMP:
      BMPWriteStream(stream, fIEBitmap, params, progress, params.BMP_HandleTransparency());
      return true;
    case ftPCX:
      WritePCXStream(stream, fIEBitmap, params, progress);
      return true;
    default: {
      TIEWriteImageStream writer = IEInstalledWriter(fileType);
      if (!writer) {
        fAborting = true;
        return false;
      }
      writer(stream, fIEBitmap, params, progress);
      return true;
    }
  }
}

bool TIEIO::SaveStreamWith(TStream& stream, TIOFileType fileType, bool withStreamHeader) {
  fAborting = false;
  const bool honour = fileType == ftBMP && Params().BMP_HandleTransparency();
  if (!PrepareBitmap(true, honour)) {
    EndWork(ieftAfterSave);
    return false;
  }
  BeginWork(ieftBeforeSave);
  try {
    if (IEGlobalSettings().AutoSetBitDepth) Params().UpdateBitDepth(fIEBitmap->PixelFormat(), fileType);
    const char* tag = withStreamHeader ? IEStreamHeaderTag(fileType) : nullptr;
    const int64_t headerPos = stream.Position();
    if (tag) {
      uint8_t zero[kIEStreamHeaderSize] = {};
      if (stream.Write(zero, kIEStreamHeaderSize) != kIEStreamHeaderSize) fAborting = true;
    }
    if (!fAborting) RunWriter(stream, fileType);
    if (tag && !fAborting) {
      const int64_t end = stream.Position();
      const uint64_t len = static_cast<uint64_t>(end - headerPos - kIEStreamHeaderSize);
      uint8_t h[kIEStreamHeaderSize] = {};
      std::memcpy(h, tag, 4);
      for (int i = 0; i < 4; ++i) h[8 + i] = uint8_t(len >> (8 * i));
      stream.Seek(headerPos, soBeginning);
      if (stream.Write(h, kIEStreamHeaderSize) != kIEStreamHeaderSize) fAborting = true;
      stream.Seek(end, soBeginning);
    }
  } catch (...) {
    EndWork(ieftAfterSave);
    throw;
  }
  const bool result = !fAborting;
  EndWork(ieftAfterSave);
  return result;
}

bool TIEIO::SaveFileWith(const std::string& fileName, TIOFileType fileType) {
  CheckBitmapReady(true);
  fAborting = true;
  // The writer sees the target's name (a portable anymap picks PBM, PGM, PPM or PAM by it); a
  // failed save leaves the name of the picture as it was.
  const std::string previousName = Params().Filename();
  Params().SetFilename(fileName);
  const bool ok =
      SaveFileAtomically(fileName, [&](TStream& s) { return SaveStreamWith(s, fileType, false); });
  if (ok) {
    Params().SetFileType(fileType);
  } else {
    Params().SetFilename(previousName);
    fAborting = true;
  }
  return ok;
}

bool TIEIO::SaveToFileBMP(const std::string& f) { return SaveFileWith(f, ftBMP); }
bool TIEIO::SaveToStreamBMP(TStream& s) { return SaveStreamWith(s, ftBMP, false); }
bool TIEIO::SaveToFilePCX(const std::string& f) { return SaveFileWith(f, ftPCX); }
bool TIEIO::SaveToStreamPCX(TStream& s) { return SaveStreamWith(s, ftPCX, fStreamHeaders); }
bool TIEIO::SaveToFileJpeg(const std::string& f) { return SaveToFileFormatCodec(f, ftJPEG); }
bool TIEIO::SaveToStreamJpeg(TStream& s) { return SaveToStreamFormatCodec(s, ftJPEG); }
bool TIEIO::SaveToFilePNG(const std::string& f) { return SaveToFileFormatCodec(f, ftPNG); }
bool TIEIO::SaveToStreamPNG(TStream& s) { return SaveToStreamFormatCodec(s, ftPNG); }
bool TIEIO::SaveToFileGIF(const std::string& f) { return SaveToFileFormatCodec(f, ftGIF); }
bool TIEIO::SaveToStreamGIF(TStream& s) { return SaveToStreamFormatCodec(s, ftGIF); }
bool TIEIO::SaveToFileTIFF(const std::string& f) { return SaveToFileFormatCodec(f, ftTIFF); }
bool TIEIO::SaveToStreamTIFF(TStream& s) { return SaveToStreamFormatCodec(s, ftTIFF); }

bool TIEIO::SaveToFileFormatCodec(const std::string& fileName, TIOFileType fileType) {
  if (fileType != ftBMP && fileType != ftPCX && !IEInstalledWriter(fileType)) {
    // No writer in this build: nothing is created and nothing is signalled.
    fAborting = true;
    return false;
  }
  return SaveFileWith(fileName, fileType);
}

bool TIEIO::SaveToStreamFormatCodec(TStream& stream, TIOFileType fileType) {
  if (fileType != ftBMP && fileType != ftPCX && !IEInstalledWriter(fileType)) {
    fAborting = true;
    return false;
  }
  return SaveStreamWith(stream, fileType, fStreamHeaders && IEStreamHeaderTag(fileType) != nullptr);
}

void TIEIO::SaveToStream(TStream& stream, TIOFileType fileType) {
  if (fileType == ftUnknown) fileType = Params().FileType();
  if (fileType == ftUnknown) fileType = ftJPEG;
  if (fileType != ftPDF && fileType != ftLYR && fileType != ftSVG) CheckBitmapReady(true);
  switch (fileType) {
    case ftBMP:
      SaveToStreamBMP(stream);
      return;
    case ftPCX:
      SaveToStreamPCX(stream);
      return;
    case ftJPEG:
      SaveToStreamJpeg(stream);
      return;
    case ftPNG:
      SaveToStreamPNG(stream);
      return;
    case ftGIF:
      SaveToStreamGIF(stream);
      return;
    case ftTIFF:
      SaveToStreamTIFF(stream);
      return;
    case ftLYR:
      SaveToStreamIEN(stream, false);
      return;
    case ftIEV:
    case ftALL:
      throw EIEException(kIEVectorHandlerMissing);
    default:
      break;
  }
  TIEFileFormatInfo* entry = FindFormatById(fileType);
  if (entry && entry->InternalFormat) {
    SaveToStreamFormatCodec(stream, fileType);
    return;
  }
  if (!entry || !entry->WriteFunction) {
    fAborting = true;
    return;
  }
  GenericSaveStream(stream, fileType);
}
