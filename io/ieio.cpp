/*
 * Implements TIEIO, which loads pictures into one bitmap and saves them from it: either its own
 * bitmap, one a caller attaches, or the current layer of a subscribed view. Loads pick a format by
 * explicit id, extension or content, then go either to the format records' codecs (LoadFileWith,
 * LoadStreamWith, RunReader, or ReadView for whole-view layer files) or to the registry's generic
 * read function. Saves go through RunWriter, WriteView or the generic write function, and file
 * saves go through SaveFileAtomically. Each load and save brackets its work with BeginWork and
 * EndWork, shares fAborting and fFailure with readers and writers through InitProgress, answers
 * !fAborting, and keeps the first failure reported. Streams may carry a 12-byte header of tag,
 * four zero bytes and a little-endian length, which SaveStreamWith writes and LoadStreamWith
 * honours through a window stream. ConvertFileInBands converts file to file band by band when both
 * format records support it.
 */
#include "io/ieio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "io/ieformatrecord.h"
#include "io/ieioformats.h"
#include "platform/ieexception.h"
#include "platform/ieglobalsettings.h"
#include "platform/ietext.h"

// Messages for the exceptions thrown when no usable bitmap is present, an attach finds no bitmap,
// or a vector format is requested.
const char* const kIEBitmapNotValid = "Bitmap is not valid";
const char* const kIEActiveLayerNoBitmap = "Active layer does not contain a bitmap";
const char* const kIEBitmapInvalidAttach = "IEBitmap invalid!";
const char* const kIEVectorHandlerMissing = "Vector objects are not supported by this build";

namespace {

// True when s begins with prefix: rfind starting at position 0 can only match there.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Falls back to "format " plus the number, such as "format 7", when the id has no registry entry
// or its full name is empty, so failure messages always name something.
std::string FormatNameOf(TIOFileType fileType) {
  TIEFileFormatInfo* entry = FindFormatById(fileType);
  return entry && !entry->FullName.empty() ? entry->FullName : "format " + std::to_string(fileType);
}

// A window onto part of another stream, position 0 being the window's start. Readers behind a
// 12-byte stream header see only the image that the header announces.
class TWindowStream : public TStream {
 public:
  // Positions the source at the window's start. Read seeks again before every read, so other code
  // may move the source between reads.
  TWindowStream(TStream& source, int64_t start, int64_t length)
      : fSource(source), fStart(start), fLength(length) {
    fSource.Seek(fStart, soBeginning);
  }
  int64_t Read(void* buffer, int64_t count) override {
    // Clamps the request to the bytes left in the window: with length 1000, position 990 and count
    // 64, it reads 10. A position past the end, which Seek allows, gives a negative remainder that
    // is clamped to 0.
    count = std::max<int64_t>(0, std::min(count, fLength - fPos));
    if (count == 0) return 0;
    fSource.Seek(fStart + fPos, soBeginning);
    int64_t n = fSource.Read(buffer, count);
    // The position advances only by what the source actually delivered, so a short read keeps it
    // exact.
    if (n > 0) fPos += n;
    return n;
  }
  // Writes are refused by reporting 0 bytes written.
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // soEnd counts from the window's length, not the source's. Results below 0 are clamped to 0,
    // but a position beyond the length is kept.
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? fPos : fLength;
    fPos = std::max<int64_t>(0, base + offset);
    return fPos;
  }
  int64_t Size() override { return fLength; }
  // Leaves the source just after the window's last byte read, like reading the source itself would.
  ~TWindowStream() override {
    try {
      // min stops a position sought past the window from moving the source into the bytes after
      // it. Exceptions are swallowed because a destructor must not throw.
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
  // A format without a header tag never has a header.
  const char* tag = IEStreamHeaderTag(fileType);
  if (!tag) return -1;
  const int64_t pos = stream.Position();
  uint8_t h[kIEStreamHeaderSize];
  // Header layout: 4 tag bytes, 4 zero bytes, then the image length as 4 little-endian bytes.
  if (stream.Read(h, kIEStreamHeaderSize) == kIEStreamHeaderSize && std::memcmp(h, tag, 4) == 0 &&
      h[4] == 0 && h[5] == 0 && h[6] == 0 && h[7] == 0) {
    const int64_t len =
        int64_t(h[8]) | (int64_t(h[9]) << 8) | (int64_t(h[10]) << 16) | (int64_t(h[11]) << 24);
    // The announced length is clamped to what the stream still holds after the header. A header at
    // position 0 of a 1012-byte stream that announces 5000 gives 1000.
    return std::min(len, std::max<int64_t>(0, stream.Size() - pos - kIEStreamHeaderSize));
  }
  // Not a header: the position is restored so the reader sees the data from its first byte.
  stream.Seek(pos, soBeginning);
  return -1;
}

// Nearest-neighbour stretch of one axis so that both resolutions agree (the larger one wins).
void AdjustDpi(TIEBitmap& bmp, TIOParams& params) {
  const int dx = params.DpiX(), dy = params.DpiY();
  // Nothing changes when the resolutions agree, when either is 0 or less, or when there are no
  // pixels.
  if (dx == dy || dx <= 0 || dy <= 0 || bmp.IsEmpty()) return;
  const int w = bmp.Width(), h = bmp.Height();
  int64_t nw = w, nh = h;
  // The axis with the lower resolution is stretched. A 100x80 picture at 72 by 144 dpi becomes
  // 200x80, and both resolutions become 144.
  if (dx < dy)
    nw = int64_t(w) * dy / dx;
  else
    nh = int64_t(h) * dx / dy;
  // The method also gives up without change when the new size does not fit an int; a failed
  // allocation on the next line does the same.
  if (nw <= 0 || nh <= 0 || nw > INT32_MAX || nh > INT32_MAX) return;
  TIEBitmap out;
  if (!out.Allocate(int(nw), int(nh), bmp.PixelFormat())) return;
  bmp.CopyPaletteTo(&out);
  const int bpp = IEBitsPerPixel(bmp.PixelFormat());
  for (int y = 0; y < nh; ++y) {
    // Picks the nearest source row by integer scaling: with h 80 and nh 160, rows 0 and 1 both
    // take source row 0.
    const int sy = int(int64_t(y) * h / nh);
    // Each row obtained with GetRow is released with FreeRow once its pass is done.
    uint8_t* src = bmp.GetRow(sy);
    uint8_t* dst = out.Scanline(y);
    for (int x = 0; x < nw; ++x) {
      const int sx = int(int64_t(x) * w / nw);
      if (bpp == 1) {
        // 1-bit rows pack pixels most significant bit first. Each destination bit is written
        // either way, so the result does not depend on the new bitmap's initial contents.
        const bool on = (src[sx >> 3] >> (7 - (sx & 7))) & 1;
        if (on)
          dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
        else
          dst[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      } else {
        // Byte-aligned formats copy whole pixels of bpp/8 bytes each.
        std::memcpy(dst + int64_t(x) * (bpp / 8), src + int64_t(sx) * (bpp / 8), bpp / 8);
      }
    }
    bmp.FreeRow(sy);
  }
  // The stretched copy replaces the picture, and both resolutions take the larger value.
  bmp.Assign(&out);
  params.UpdateDpi(std::max(dx, dy), std::max(dx, dy));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and attachment

TIEIO::TIEIO() : TIEIO(nullptr) {}

// Starts on an owned bitmap. The parameters' callback reads fIEBitmap each time it is called, so
// it follows later attachments rather than the bitmap present at construction.
TIEIO::TIEIO(void* owner) : fOwner(owner) {
  fOwnBitmap = std::make_unique<TIEBitmap>();
  fIEBitmap = fOwnBitmap.get();
  fParams = std::make_unique<TIOParams>([this] { return fIEBitmap; });
}

// The returned object reads and writes the given bitmap without owning it, so the caller must keep
// the bitmap alive while the object uses it.
std::unique_ptr<TIEIO> TIEIO::CreateFromBitmap(TIEBitmap* bitmap) {
  auto io = std::make_unique<TIEIO>();
  io->SetAttachedIEBitmap(bitmap);
  return io;
}

TIEIO::~TIEIO() {
  // Unsubscribes so the view keeps no pointer to this object once it is gone.
  if (fView) fView->IOUnsubscribe(this);
}

// Attaching a non-null bitmap drops the owned bitmap and detaches from any view; the bitmap stays
// the caller's.
void TIEIO::SetAttachedIEBitmap(TIEBitmap* value) {
  if (fView) fView->IOUnsubscribe(this);
  if (!value && fView) return;
  fOwnBitmap.reset();
  fIEBitmap = value;
  if (value) fView = nullptr;
}

void TIEIO::SetAttachedIEView(TIEIOViewTarget* view) {
  // Thumbnail-grid views are ignored: the call returns and the current attachment is unchanged.
  if (view && view->IOIsThumbnailGrid()) return;
  if (fView) fView->IOUnsubscribe(this);
  // Detaching from a view returns to an owned bitmap, creating a fresh one if none is kept.
  if (!view) {
    fView = nullptr;
    if (!fOwnBitmap) {
      fOwnBitmap = std::make_unique<TIEBitmap>();
      fIEBitmap = fOwnBitmap.get();
    }
    return;
  }
  TIEBitmap* bmp = view->IOCurrentBitmap();
  // If the view has no current bitmap, the object ends up unsubscribed and detached from views,
  // fIEBitmap keeps its previous value, and the call throws.
  if (!bmp) {
    fView = nullptr;
    throw EIEException(kIEBitmapInvalidAttach);
  }
  // The view's bitmap replaces any owned one, and the view keeps ownership of it.
  fOwnBitmap.reset();
  fIEBitmap = bmp;
  fView = view;
  fView->IOSubscribe(this);
}

void TIEIO::ViewBitmapChanged() {
  // Follows the view's current bitmap only while no owned bitmap is in use.
  if (fView && !fOwnBitmap) fIEBitmap = fView->IOCurrentBitmap();
}

void TIEIO::ViewFreed() {
  // The view's bitmaps go with it; keeping a pointer to one would leave us writing freed memory.
  fView = nullptr;
  if (!fOwnBitmap) fIEBitmap = nullptr;
}

TIOParams& TIEIO::Params() {
  // The bitmap's own parameter holder, when it has one and it is enabled, takes precedence, so
  // loads and saves use the parameters stored with that bitmap. Otherwise this object's own set is
  // used.
  if (fIEBitmap && fIEBitmap->ParamsEnabled() && fIEBitmap->IOParamsHolder())
    return *fIEBitmap->IOParamsHolder();
  return *fParams;
}

// An attached view supplies the background. fBackground, which context readers set in RunReader,
// is used only when there is no view.
TColor TIEIO::Background() const { return fView ? fView->IOBackground() : fBackground; }

// Reader state is created on first use for each file type and kept for the object's lifetime, so a
// reader can keep data between loads. A type whose record makes no state is not cached and gives
// nullptr on every call.
TIEReaderState* TIEIO::ReaderState(TIOFileType fileType) {
  for (auto& s : fReaderStates)
    if (s.first == fileType) return s.second.get();
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  if (!record || !record->MakeReaderState) return nullptr;
  fReaderStates.emplace_back(fileType, record->MakeReaderState());
  return fReaderStates.back().second.get();
}

// ---------------------------------------------------------------------------------------------
// Supporting steps

void TIEIO::CheckBitmapReady(bool forSaving) {
  // With a view, the current layer's bitmap is used, switching to layer 0 first if the current
  // layer has none. The empty-bitmap check for saving is not made on this path.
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
  // Without a view, a missing bitmap always fails, and an empty one fails only when saving.
  if (!fIEBitmap || (forSaving && fIEBitmap->IsEmpty())) throw EIEException(kIEBitmapNotValid);
}

// CheckBitmapReady throws rather than leave fIEBitmap null, so any return from here is true.
// forSaving is not passed on, so an empty bitmap passes; SaveToFile, SaveToStream and SaveFileWith
// check for that beforehand.
bool TIEIO::PrepareBitmap(bool /*forSaving*/) {
  CheckBitmapReady(false);
  return fIEBitmap != nullptr;
}

void TIEIO::BeginWork(TIEIOWorkType kind) {
  // Maps the work kind to a progress task. Any kind other than the four "before" kinds throws, so
  // the "after" and aborted kinds are only valid in EndWork.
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
  // The view hears about the task before the work notification.
  if (fView) {
    fView->IOTaskChanged(fProgressTask);
    fView->IOWorkNotify(kind);
  }
}

void TIEIO::EndWork(TIEIOWorkType kind) {
  // The view is notified of the kind first. The task is reset to unknown last, so it is still set
  // while OnFinishWork runs.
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
  // The bitmap's modified flag is always cleared. The view's is cleared only when all is asked for
  // or the view has a single layer, so loading into one layer of several keeps the view marked
  // modified.
  if (fView && (all || fView->IOLayerCount() == 1)) fView->IOClearModified(all);
}

bool TIEIO::ReportFailure(TIEFailureKind kind, std::string message) {
  // Any failure aborts the work. Only the first failure's kind and message are kept, so a later
  // generic message cannot overwrite a precise one; callers that want to replace it clear fFailure
  // first. Returns false so callers can return its value directly.
  fAborting = true;
  if (!fFailure.Failed()) {
    fFailure.Kind = kind;
    fFailure.Message = std::move(message);
  }
  return false;
}

void TIEIO::ReportWarning(std::string message) {
  // As with failures, only the first warning is kept.
  if (fFailure.Warning.empty()) fFailure.Warning = std::move(message);
}

TProgressRec TIEIO::InitProgress() {
  TProgressRec p;
  // The record's handler forwards to ReportProgress, and its Aborting and Failure fields point at
  // this object's own fields. A reader or writer that stops or reports a failure is therefore seen
  // here once it returns.
  p.OnProgress = [this](void* sender, int per) { ReportProgress(sender, per); };
  p.Sender = this;
  p.val = 0;
  p.tot = 0;
  p.Aborting = &fAborting;
  // Clears any earlier failure so each run starts with none. Callers report their own failures
  // after this call, not before it.
  fFailure.Clear();
  p.Failure = &fFailure;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Name preprocessing

std::string TIEIO::SplitImageIndex(const std::string& fileName, int* index) {
  // Only the first "::" splits: "a.tif::3" gives "a.tif" with index 3. A tail that is empty, not
  // wholly a decimal number, or outside int range gives index 0, as with "a.tif::x". Without "::"
  // the name comes back whole and *index is left untouched.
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
  // Archive extensions, tried in this order.
  static const char* const exts[] = {".zip", ".zipx", ".epub", ".7z",  ".bzip2", ".bz2", ".gzip",
                                     ".cab", ".rar",  ".tar",  ".iso", ".chm",   ".lzh"};
  const std::string lower = IELower(fileName);
  for (const char* ext : exts) {
    for (const char* delim : {"/", "\\"}) {
      // Searches the lowercased name for an extension followed by a separator, trying "/" before
      // "\\".
      const size_t p = lower.find(std::string(ext) + delim);
      if (p == std::string::npos) continue;
      const std::string archive = fileName.substr(0, p + std::strlen(ext));
      std::error_code ec;
      // The first match decides. "/p/set.zip/a.png" gives "/p/set.zip" when that is a regular
      // file, and otherwise the full name unchanged, without trying later extensions.
      return std::filesystem::is_regular_file(archive, ec) ? archive : fileName;
    }
  }
  return fileName;
}

namespace {
// Vector-object files need a handler this build does not have.
void ThrowIfVectorFormat(TIOFileType fileType) {
  // Vector formats and ftALL throw instead of being reported as failures.
  if (fileType == ftIEV || fileType == ftALL) throw EIEException(kIEVectorHandlerMissing);
}

// URL and portable-device names need facilities this build does not have.
bool IsUrlName(const std::string& name) {
  const std::string l = IELower(name);
  return StartsWith(l, "http://") || StartsWith(l, "https://") || StartsWith(l, "ftp://");
}
bool IsDeviceName(const std::string& name) {
  // A name starting with "\\?\" counts as a device unless character 5 is ':', as in "\\?\C:\x",
  // which is a long drive path.
  if (StartsWith(name, "WPD:")) return true;
  return StartsWith(name, "\\\\?\\") && !(name.size() > 5 && name[5] == ':');
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Load by file name

bool TIEIO::LoadFromFile(const std::string& fileNameArg, bool bCheckUnknown) {
  // Starts as aborted, so an early return that loads nothing answers failure through fAborting.
  fAborting = true;
  fFailure.Clear();
  bool result = false;
  int index = 0;
  // An "::n" suffix selects image n and is stripped. The index goes into the parameters only when
  // a suffix was present.
  std::string fileName = SplitImageIndex(fileNameArg, &index);
  if (fileName != fileNameArg) Params().SetImageIndex(index);
  if (IsUrlName(fileName) || IsDeviceName(fileName))
    return ReportFailure(TIEFailureKind::Unsupported, "this build reads no URLs or devices");

  // The type comes from the extension, taken from the archive when the name points inside one.
  // ".avi" maps straight to ftAVI, which the typed load answers with a no-reader failure.
  TIOFileType ft =
      IELower(IEExtractFileExt(fileName)) == ".avi" ? ftAVI : FileTypeFromExtension(ArchivePathOf(fileName));
  if (ft != ftUnknown) result = LoadFromFile(fileName, ft);
  TIOFileType ft2 = ftUnknown;
  // The content is examined only after the extension's load fails, and only if bCheckUnknown asks
  // for it.
  if (!result && bCheckUnknown) {
    ft2 = DetectFileFormat(fileName, dmContent);
    // If the content names another known format, the file is loaded with it. If the content names
    // nothing while the extension named something, the else branch handles it. If the content
    // agrees with the extension, the extension's failure stands.
    if (ft2 != ft && ft2 != ftUnknown) {
      result = LoadFromFile(fileName, ft2);
    } else if (ft2 != ft) {
      // The content names no format either. Bytes the extension's reader found contradicting its
      // format are bytes of no format we know; any other reason (cut short, unsupported variant,
      // over budget, the system) stays the reader's.
      if (fFailure.Kind == TIEFailureKind::Corrupt) {
        // The reader's failure is cleared first, because ReportFailure keeps only the first one.
        fFailure.Clear();
        ReportFailure(TIEFailureKind::NoCodec, "the format is not recognised");
      }
      fAborting = true;
      EndWork(ieftAborted);
    }
  }
  // No type came from the extension and none from the content, or content was not examined, so
  // nothing was tried and the format is reported unknown.
  if (ft == ftUnknown && (!bCheckUnknown || ft2 == ftUnknown)) {
    ReportFailure(TIEFailureKind::NoCodec, "the format is not recognised");
    EndWork(ieftAborted);
  }
  return result;
}

bool TIEIO::LoadFromFile(const std::string& fileNameArg, TIOFileType fileFormat) {
  fFailure.Clear();
  // A load needs a bitmap or a view to load into.
  if (!fIEBitmap && !fView) return ReportFailure(TIEFailureKind::Corrupt, "there is no picture to load into");
  int index = 0;
  std::string fileName = SplitImageIndex(fileNameArg, &index);
  if (fileName != fileNameArg) Params().SetImageIndex(index);
  if (IsUrlName(fileName) || IsDeviceName(fileName))
    return ReportFailure(TIEFailureKind::Unsupported, "this build reads no URLs or devices");
  if (fileName.empty()) {
    ReportFailure(TIEFailureKind::SystemError, "no file name was given");
    EndWork(ieftAborted);
    return false;
  }
  // ftUnknown means detect the format from the content, taken from the archive when the name
  // points inside one.
  if (fileFormat == ftUnknown) fileFormat = DetectFileFormat(ArchivePathOf(fileName), dmContent);
  if (fileFormat == ftUnknown) {
    ReportFailure(TIEFailureKind::NoCodec, "the format is not recognised");
    EndWork(ieftAborted);
    return false;
  }
  // Layer files fill the view themselves, so no bitmap check is made for them.
  if (fileFormat != ftLYR) CheckBitmapReady(false);
  if (fileFormat == ftAVI) {
    // No video facility in this build.
    ReportFailure(TIEFailureKind::NoCodec, "this build has no reader for AVI video");
    EndWork(ieftAborted);
    return false;
  }
  TIEFileFormatInfo* entry = FindFormatById(fileFormat);
  if (!entry) {
    ReportFailure(TIEFailureKind::NoCodec, "no format is registered with id " + std::to_string(fileFormat));
    EndWork(ieftAborted);
    return false;
  }
  ThrowIfVectorFormat(fileFormat);
  // Formats with records in this build take the codec path; the others use the registry's read
  // function.
  if (entry->InternalFormat) return LoadFromFileFormatCodec(fileName, fileFormat);
  return GenericLoadFile(fileName, fileFormat);
}

bool TIEIO::LoadFromFileAuto(const std::string& fileName) {
  // The content decides first; the extension is used only when the content names no format.
  return LoadFromFile(fileName, DetectFileFormat(fileName, dmContentElseExtension));
}

bool TIEIO::LoadFromFileFormat(const std::string& fileName, TIOFileType fileFormat) {
  // Unlike LoadFromFile, ftUnknown is refused here instead of detected.
  fAborting = true;
  fFailure.Clear();
  if (fileFormat == ftUnknown) return ReportFailure(TIEFailureKind::NoCodec, "the format is not recognised");
  return LoadFromFile(fileName, fileFormat);
}

bool TIEIO::GenericLoadFile(const std::string& fileName, TIOFileType fileType) {
  TIEFileFormatInfo* entry = FindFormatById(fileType);
  // Marked aborted until the reader begins, so any exit before that counts as a failure. The name
  // and type are blanked so a failed load leaves no stale values.
  fAborting = true;
  Params().ResetInfo();
  Params().SetFilename("");
  Params().SetFileType(ftUnknown);
  if (!entry || !entry->ReadFunction) {
    ReportFailure(TIEFailureKind::NoCodec, "this build has no reader for " + FormatNameOf(fileType));
    EndWork(ieftAborted);
    return false;
  }
  TProgressRec progress = InitProgress();
  // Its answer is not needed, since it throws when no bitmap is usable.
  PrepareBitmap(false);
  BeginWork(ieftBeforeLoad);
  bool result = false;
  try {
    // OpenForReading reports and rethrows an open failure; the handler below still calls EndWork.
    std::unique_ptr<TFileStream> file = OpenForReading(fileName);
    TFileStream& fs = *file;
    fAborting = false;
    Params().SetFilename(fileName);
    Params().SetFileType(entry->FileType);
    fCurrentFileName = fileName;
    // The reader may set fAborting through the progress record, and that flag decides the result.
    entry->ReadFunction(fs, fIEBitmap, Params(), progress, false);
    fCurrentFileName.clear();
    if (fAutoAdjustDPI) AdjustDpi(*fIEBitmap, Params());
    Update();
    ClearModified(false);
    result = !fAborting;
  } catch (...) {
    // The current name is cleared on every exit, so a later load's context does not see this
    // file's name.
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
  fFailure.Clear();
  // An unknown type is detected from the stream's content. If detection fails too, no bitmap check
  // is made and the no-entry failure below is reported.
  if (fileFormat == ftUnknown) fileFormat = DetectStreamFormat(stream);
  if (fileFormat != ftLYR && fileFormat != ftUnknown) CheckBitmapReady(false);
  TIEFileFormatInfo* entry = FindFormatById(fileFormat);
  if (!entry) {
    if (fileFormat == ftUnknown)
      return ReportFailure(TIEFailureKind::NoCodec, "the format of the data is not recognised");
    return ReportFailure(TIEFailureKind::NoCodec,
                         "no format is registered with id " + std::to_string(fileFormat));
  }
  ThrowIfVectorFormat(fileFormat);
  if (entry->InternalFormat) return LoadFromStreamFormatCodec(stream, fileFormat);
  return GenericLoadStream(stream, fileFormat);
}

bool TIEIO::GenericLoadStream(TStream& stream, TIOFileType fileType) {
  TIEFileFormatInfo* entry = FindFormatById(fileType);
  // As in GenericLoadFile, except that no file name is set, because streams carry none.
  fAborting = true;
  Params().ResetInfo();
  Params().SetFilename("");
  Params().SetFileType(ftUnknown);
  if (!entry || !entry->ReadFunction) {
    ReportFailure(TIEFailureKind::NoCodec, "this build has no reader for " + FormatNameOf(fileType));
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

std::unique_ptr<TFileStream> TIEIO::OpenForReading(const std::string& fileName) {
  try {
    // An open failure replaces any earlier failure, is reported as a system error, and is rethrown
    // for the caller.
    return std::make_unique<TFileStream>(fileName, fmOpenRead);
  } catch (const EStreamError& e) {
    fFailure.Clear();
    ReportFailure(TIEFailureKind::SystemError, e.what());
    throw;
  }
}

bool TIEIO::LoadFileWith(const std::string& fileName, TIOFileType fileType, bool buffered) {
  // Throws before the file is opened when there is no bitmap to load into.
  CheckBitmapReady(false);
  fAborting = true;
  std::unique_ptr<TFileStream> file = OpenForReading(fileName);
  TFileStream& fs = *file;
  // Readers that keep state between loads tell a rewritten file from the one they saw by its time.
  int64_t fileTime = -1;
  struct stat st {};
  // Modification time in nanoseconds; it stays -1 when fstat fails.
  if (::fstat(fs.Handle(), &st) == 0) fileTime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Readers that read a few bytes at a time get a 64 KiB read buffer over the file.
  if (buffered) {
    TIEBufferedReadStream bs(fs, 65536);
    return LoadStreamWith(bs, fileType, fileName, fileTime);
  }
  return LoadStreamWith(fs, fileType, fileName, fileTime);
}

bool TIEIO::RunReader(TStream& stream, TIOFileType fileType) {
  // Clears fFailure and ties the reader to fAborting and fFailure.
  TProgressRec progress = InitProgress();
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  // Context readers receive the file name, time and per-type state. They may ask for the current
  // layer to be moved or the background to be set, and both requests are applied only when the
  // read was not aborted.
  if (record && record->ReadInContext) {
    TIEReadContext context;
    context.FileName = fCurrentFileName;
    context.FileTime = fCurrentFileTime;
    context.State = ReaderState(fileType);
    record->ReadInContext(stream, fIEBitmap, Params(), progress, context);
    // Moving a layer needs a view.
    if (!fAborting && context.PlaceAt && fView) fView->IOMoveCurrentLayer(context.X, context.Y);
    if (!fAborting && context.SetsBackground) fBackground = context.Background;
    // true means a reader ran, not that it succeeded; callers check fAborting.
    return true;
  }
  if (!record || !record->Read)  // readable by the registry, but this build has no codec for it
    return ReportFailure(TIEFailureKind::NoCodec, "this build has no reader for " + FormatNameOf(fileType));
  record->Read(stream, fIEBitmap, Params(), progress, false);
  return true;
}

bool TIEIO::LoadStreamWith(TStream& streamArg, TIOFileType fileType, const std::string& fileName,
                           int64_t fileTime) {
  // Not aborted at the start: from here on, fAborting is set only by failures.
  fAborting = false;
  if (!PrepareBitmap(false)) {
    EndWork(ieftAfterLoad);
    return !fAborting;
  }
  BeginWork(ieftBeforeLoad);
  // RunReader reads these for context readers; they are cleared on every exit below.
  fCurrentFileName = fileName;
  fCurrentFileTime = fileTime;
  try {
    Params().ResetInfo();
    // The previous picture's alpha channel is removed before the reader fills the bitmap.
    fIEBitmap->RemoveAlphaChannel(false);
    // With a header for this format, the reader gets a window of exactly the announced bytes: a
    // header announcing 4000 bytes gives a 4000-byte window starting just after it. The window's
    // destructor leaves the source just after the bytes read.
    const int64_t headerLen = SkipStreamHeader(streamArg, fileType);
    if (headerLen >= 0) {
      TWindowStream window(streamArg, streamArg.Position(), headerLen);
      RunReader(window, fileType);
    } else {
      RunReader(streamArg, fileType);
    }
    // A reader that aborted without giving a reason gets a generic corrupt-data failure.
    if (fAborting && !fFailure.Failed())
      ReportFailure(TIEFailureKind::Corrupt,
                    "the " + FormatNameOf(fileType) + " reader could not read the data");
    // Rows the temporary-file store refused to keep are lost: the picture is not what was read.
    if (!fAborting && !fIEBitmap->StoreError().empty())
      ReportFailure(TIEFailureKind::SystemError, fIEBitmap->StoreError());
    // DPI adjustment applies only to a picture that was read in full.
    if (fAutoAdjustDPI && !fAborting) AdjustDpi(*fIEBitmap, Params());
    // The name and type are recorded even after an abort.
    Params().SetFilename(fileName);
    Params().SetFileType(fileType);
    Update();
    ClearModified(false);
  } catch (const std::exception& e) {
    // Recorded as a system error unless a failure was already reported, then rethrown after
    // EndWork.
    ReportFailure(TIEFailureKind::SystemError, e.what());
    fCurrentFileName.clear();
    fCurrentFileTime = -1;
    EndWork(ieftAfterLoad);
    throw;
  } catch (...) {
    fCurrentFileName.clear();
    fCurrentFileTime = -1;
    EndWork(ieftAfterLoad);
    throw;
  }
  fCurrentFileName.clear();
  fCurrentFileTime = -1;
  // The result is read before EndWork runs the finish handler.
  const bool result = !fAborting;
  EndWork(ieftAfterLoad);
  return result;
}

// Per-format shortcuts that skip detection and go straight to the format's record.
bool TIEIO::LoadFromFileBMP(const std::string& f) { return LoadFromFileFormatCodec(f, ftBMP); }
bool TIEIO::LoadFromStreamBMP(TStream& s) { return LoadFromStreamFormatCodec(s, ftBMP); }
bool TIEIO::LoadFromFilePCX(const std::string& f) { return LoadFromFileFormatCodec(f, ftPCX); }
bool TIEIO::LoadFromStreamPCX(TStream& s) { return LoadFromStreamFormatCodec(s, ftPCX); }
bool TIEIO::LoadFromFileJpeg(const std::string& f) { return LoadFromFileFormatCodec(f, ftJPEG); }
bool TIEIO::LoadFromStreamJpeg(TStream& s) { return LoadFromStreamFormatCodec(s, ftJPEG); }
bool TIEIO::LoadFromFilePNG(const std::string& f) { return LoadFromFileFormatCodec(f, ftPNG); }
bool TIEIO::LoadFromStreamPNG(TStream& s) { return LoadFromStreamFormatCodec(s, ftPNG); }

// Returns the image count, at least 1, after a successful GIF load, and 0 on failure.
int TIEIO::LoadFromFileGIF(const std::string& f) {
  if (!LoadFromFileFormatCodec(f, ftGIF)) return 0;
  return std::max(1, Params().ImageCount());
}
int TIEIO::LoadFromStreamGIF(TStream& s) {
  if (!LoadFromStreamFormatCodec(s, ftGIF)) return 0;
  return std::max(1, Params().ImageCount());
}
// Returns -1 on failure and the image count, at least 0, on success, so a successful load with a
// count of 0 or less returns 0.
int TIEIO::LoadFromFileTIFF(const std::string& f) {
  if (!LoadFromFileFormatCodec(f, ftTIFF)) return -1;
  return std::max(0, Params().ImageCount());
}
int TIEIO::LoadFromStreamTIFF(TStream& s) {
  if (!LoadFromStreamFormatCodec(s, ftTIFF)) return -1;
  return std::max(0, Params().ImageCount());
}

bool TIEIO::LoadFromFileFormatCodec(const std::string& fileName, TIOFileType fileType) {
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  // A record that reads whole views sends the file to LoadFromFileIEN, without appending.
  if (record && record->ReadView) return LoadFromFileIEN(fileName, false);
  // This build has no reader for the format, and this failure replaces any earlier one.
  if (!record || !record->Read) {
    fFailure.Clear();
    ReportFailure(TIEFailureKind::NoCodec, "this build has no reader for " + FormatNameOf(fileType));
    EndWork(ieftAborted);
    return false;
  }
  // The record decides whether the file gets a read buffer.
  return LoadFileWith(fileName, fileType, record->ReadsInSmallPieces);
}

bool TIEIO::LoadFromStreamFormatCodec(TStream& stream, TIOFileType fileType) {
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  if (record && record->ReadView) return LoadViewStream(stream, fileType, false);
  if (!record || !record->Read) {
    fFailure.Clear();
    ReportFailure(TIEFailureKind::NoCodec, "this build has no reader for " + FormatNameOf(fileType));
    EndWork(ieftAborted);
    return false;
  }
  // Streams have no name to pass.
  return LoadStreamWith(stream, fileType, "");
}

// ---------------------------------------------------------------------------------------------
// Whole-view formats (layer files)

bool TIEIO::LoadFromFileIEN(const std::string& fileName, bool append) {
  // An open failure throws from here without EndWork, because no work has begun yet. The file name
  // is recorded only on success.
  std::unique_ptr<TFileStream> file = OpenForReading(fileName);
  const bool ok = LoadFromStreamIEN(*file, append);
  if (ok) Params().SetFilename(fileName);
  return ok;
}

bool TIEIO::LoadFromStreamIEN(TStream& stream, bool append) { return LoadViewStream(stream, ftLYR, append); }

// Whole-view readers receive this object instead of a bitmap, and no bitmap check is made.
bool TIEIO::LoadViewStream(TStream& stream, TIOFileType fileType, bool append) {
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  fFailure.Clear();
  if (!record || !record->ReadView) {
    ReportFailure(TIEFailureKind::NoCodec, "this build has no reader for " + FormatNameOf(fileType));
    EndWork(ieftAborted);
    return false;
  }
  fAborting = false;
  Params().ResetInfo();
  BeginWork(ieftBeforeLoad);
  try {
    const bool ok = record->ReadView(*this, stream, append);
    // Either a false answer or an abort through progress fails the load.
    fAborting = fAborting || !ok;
    if (fAborting && !fFailure.Failed())
      ReportFailure(TIEFailureKind::Corrupt, "the " + FormatNameOf(fileType) + " could not be read");
    Params().SetFileType(fileType);
    Update();
    ClearModified(false);
  } catch (const std::exception& e) {
    // Unlike the other load paths, an exception here is recorded as corrupt data before it is
    // rethrown.
    ReportFailure(TIEFailureKind::Corrupt,
                  "the " + FormatNameOf(fileType) + " could not be read: " + e.what());
    EndWork(ieftAfterLoad);
    throw;
  } catch (...) {
    EndWork(ieftAfterLoad);
    throw;
  }
  const bool result = !fAborting;
  EndWork(ieftAfterLoad);
  return result;
}

bool TIEIO::SaveToFileIEN(const std::string& fileName, bool selectedOnly) {
  return SaveViewFile(fileName, ftLYR, selectedOnly);
}

bool TIEIO::SaveToStreamIEN(TStream& stream, bool selectedOnly) {
  return SaveViewStream(stream, ftLYR, selectedOnly);
}

bool TIEIO::SaveViewFile(const std::string& fileName, TIOFileType fileType, bool selectedOnly) {
  fFailure.Clear();
  // An empty name returns false without recording a failure and without touching fAborting.
  if (fileName.empty()) return false;
  fAborting = true;
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  // Without a writer, nothing is written and the file is left as it was.
  if (!record || !record->WriteView)
    return ReportFailure(TIEFailureKind::NoCodec, "this build has no writer for " + FormatNameOf(fileType));
  const bool ok =
      SaveFileAtomically(fileName, [&](TStream& s) { return SaveViewStream(s, fileType, selectedOnly); });
  // The name and type become the file's only when the atomic save succeeded.
  if (ok) {
    Params().SetFilename(fileName);
    Params().SetFileType(fileType);
  }
  return ok;
}

bool TIEIO::SaveViewStream(TStream& stream, TIOFileType fileType, bool selectedOnly) {
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  fFailure.Clear();
  if (!record || !record->WriteView)
    return ReportFailure(TIEFailureKind::NoCodec, "this build has no writer for " + FormatNameOf(fileType));
  fAborting = false;
  BeginWork(ieftBeforeSave);
  const std::string what = "the " + FormatNameOf(fileType) + " could not be written";
  try {
    // Exceptions from the writer become failures and are not rethrown, so the save answers false
    // instead of throwing.
    if (!record->WriteView(*this, stream, selectedOnly)) ReportFailure(TIEFailureKind::SystemError, what);
  } catch (const std::exception& e) {
    ReportFailure(TIEFailureKind::SystemError, what + ": " + e.what());
  } catch (...) {
    ReportFailure(TIEFailureKind::SystemError, what);
  }
  const bool result = !fAborting;
  EndWork(ieftAfterSave);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Saving

std::unique_ptr<TStream> TIEIO::CreateSaveStream(const std::string& fileName) {
  // Creates the stream for a save target; SaveFileAtomically opens its temporary file through this
  // method.
  return std::make_unique<TFileStream>(fileName, fmCreate);
}

bool TIEIO::SaveIntoSpecialFile(const std::string& fileName, const std::function<bool(TStream&)>& writeTo) {
  // Writers seek back to fill in headers, which a pipe cannot do: the file is made in memory first and
  // then sent in order.
  TMemoryStream made;
  // The whole picture is written to memory first, so a writer failure leaves the target untouched.
  if (!writeTo(made)) {
    ReportFailure(TIEFailureKind::SystemError, "the picture could not be written");
    return false;
  }
  std::unique_ptr<TStream> target;
  try {
    // Write-only: a named pipe then waits for its reader, as a shell redirection does.
    target = std::make_unique<TFileStream>(fileName, fmOpenWrite);
  } catch (const std::exception& e) {
    ReportFailure(TIEFailureKind::SystemError, e.what());
    throw;
  }
  // The whole buffer goes out in one write, and a short write is reported with the system's error
  // text.
  if (target->Write(made.Memory(), made.Size()) != made.Size())
    return ReportFailure(TIEFailureKind::SystemError,
                         "Cannot write to \"" + fileName + "\". " + std::strerror(errno));
  return true;
}

bool TIEIO::SaveFileAtomically(const std::string& fileNameArg, const std::function<bool(TStream&)>& writeTo) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Named pipes, devices and other special files are written in place, because replacing them by
  // rename would swap them for a regular file.
  if (struct stat existing{};
      ::stat(fileNameArg.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode))
    return SaveIntoSpecialFile(fileNameArg, writeTo);
  // Replace what a symbolic link points at, not the link.
  std::string fileName = fileNameArg;
  // weakly_canonical resolves the whole chain of links; on error, the link's own name is kept.
  if (fs::is_symlink(fileName, ec)) {
    fs::path target = fs::weakly_canonical(fileName, ec);
    if (!ec) fileName = target.string();
  }
  const fs::path target(fileName);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the target's directory so the final rename stays on one file
  // system. For example, "out/a.png" gets "out/.a.png.XXXXXX", with the X's filled in by mkstemp.
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  // If the temporary file cannot be made, the failure is recorded and EFCreateError is thrown.
  if (fd < 0) {
    const std::string why = "Cannot create file \"" + fileNameArg + "\". " + std::strerror(errno);
    ReportFailure(TIEFailureKind::SystemError, why);
    throw EFCreateError(why);
  }
  // mkstemp makes the file private; a saved picture gets the target's mode, or the usual one.
  struct stat st {};
  mode_t mode;
  // An existing target keeps its permission bits. A new one gets 0666 minus the umask, such as
  // 0644 under umask 022.
  if (::stat(fileName.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  ::close(fd);
  // The descriptor is closed above, and the file is reopened by name for the writer.
  const std::string tmpName = tmpl;
  auto removeTmp = [&] { ::unlink(tmpName.c_str()); };
  bool ok = false;
  try {
    std::unique_ptr<TStream> stream = CreateSaveStream(tmpName);
    ok = writeTo(*stream);
    // A true answer from the writer must also pass two more checks: the data must reach the disk,
    // and an empty file counts as a failure.
    if (ok) {
      if (auto* f = dynamic_cast<TFileStream*>(stream.get()); f && !f->Sync())
        ok = ReportFailure(
            TIEFailureKind::SystemError,
            std::string("the system could not write the file to the disk: ") + std::strerror(errno));
      if (ok && stream->Size() == 0)
        ok = ReportFailure(TIEFailureKind::SystemError, "the writer produced no data");
    }
    // The stream is closed before the rename so all of its data is in the file.
    stream.reset();
  } catch (const std::exception& e) {
    ReportFailure(TIEFailureKind::SystemError, e.what());
    removeTmp();
    // The temporary file is removed on every failure path, including exceptions, so a failed save
    // leaves no hidden file behind and the target untouched.
    throw;
  } catch (...) {
    removeTmp();
    throw;
  }
  if (!ok) {
    removeTmp();
    ReportFailure(TIEFailureKind::SystemError, "the picture could not be written");
    return false;
  }
  // rename replaces the target in one step, so readers see either the old file or the whole new
  // one.
  if (::rename(tmpName.c_str(), fileName.c_str()) != 0) {
    const int err = errno;
    removeTmp();
    const std::string why = "Cannot create file \"" + fileNameArg + "\". " + std::strerror(err);
    ReportFailure(TIEFailureKind::SystemError, why);
    throw EFCreateError(why);
  }
  return true;
}

void TIEIO::SaveToFile(const std::string& fileName, TIOFileType imageFormat) {
  fFailure.Clear();
  if (fileName.empty()) return;
  // The format is chosen in this order: an explicit id above 0, then the name's extension, then
  // the picture's last file type, then JPEG.
  if (imageFormat <= 0) imageFormat = SaveTypeFromExtension(fileName);
  if (imageFormat == ftUnknown) imageFormat = Params().FileType();
  if (imageFormat == ftUnknown) imageFormat = ftJPEG;
  // PDF, layer and SVG saves do not need a non-empty bitmap.
  if (imageFormat != ftPDF && imageFormat != ftLYR && imageFormat != ftSVG) CheckBitmapReady(true);
  ThrowIfVectorFormat(imageFormat);
  TIEFileFormatInfo* entry = FindFormatById(imageFormat);
  if (entry && entry->InternalFormat) {
    // A built-in format: its record names the writer, when this build has one.
    SaveToFileFormatCodec(fileName, imageFormat);
    return;
  }
  if (!entry || !entry->WriteFunction) {
    ReportFailure(TIEFailureKind::NoCodec, "this build has no writer for " + FormatNameOf(imageFormat));
    return;
  }
  // The result is left in fAborting, since the method returns nothing.
  fAborting = true;
  const bool ok = SaveFileAtomically(fileName, [&](TStream& s) {
    GenericSaveStream(s, imageFormat);
    return !fAborting;
  });
  // A failed atomic save marks the work aborted even when the writer itself finished.
  if (!ok) fAborting = true;
}

void TIEIO::GenericSaveStream(TStream& stream, TIOFileType fileType) {
  TIEFileFormatInfo* entry = FindFormatById(fileType);
  fAborting = true;
  if (!entry || !entry->WriteFunction) {
    ReportFailure(TIEFailureKind::NoCodec, "this build has no writer for " + FormatNameOf(fileType));
    return;
  }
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
    // With AutoSetBitDepth on, the parameters' bit depth follows the pixel format actually
    // written.
    if (IEGlobalSettings().AutoSetBitDepth) Params().UpdateBitDepth(src->PixelFormat(), entry->FileType);
    fAborting = false;
    const int64_t start = stream.Position();
    entry->WriteFunction(stream, src, Params(), progress);
    // A writer that leaves the position where it started counts as having written nothing.
    if (stream.Position() == start)
      ReportFailure(TIEFailureKind::SystemError, "the " + FormatNameOf(fileType) + " writer wrote nothing");
  } catch (...) {
    EndWork(ieftAfterSave);
    throw;
  }
  EndWork(ieftAfterSave);
}

bool TIEIO::RunWriter(TStream& stream, TIOFileType fileType) {
  TProgressRec progress = InitProgress();
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  if (!record || !record->Write)
    return ReportFailure(TIEFailureKind::NoCodec, "this build has no writer for " + FormatNameOf(fileType));
  // As in RunReader, true means the writer ran; failures show in fAborting.
  record->Write(stream, fIEBitmap, Params(), progress);
  return true;
}

bool TIEIO::SaveStreamWith(TStream& stream, TIOFileType fileType, bool withStreamHeader) {
  fAborting = false;
  if (!PrepareBitmap(true)) {
    EndWork(ieftAfterSave);
    return false;
  }
  BeginWork(ieftBeforeSave);
  try {
    if (IEGlobalSettings().AutoSetBitDepth) Params().UpdateBitDepth(fIEBitmap->PixelFormat(), fileType);
    // With a header, 12 zero bytes reserve its place. They are filled in after the writer has run,
    // once the length is known.
    const char* tag = withStreamHeader ? IEStreamHeaderTag(fileType) : nullptr;
    const int64_t headerPos = stream.Position();
    if (tag) {
      uint8_t zero[kIEStreamHeaderSize] = {};
      if (stream.Write(zero, kIEStreamHeaderSize) != kIEStreamHeaderSize)
        ReportFailure(TIEFailureKind::SystemError, "the system refused to write the stream header");
    }
    if (!fAborting) RunWriter(stream, fileType);
    if (!fAborting && !fIEBitmap->StoreError().empty())
      ReportFailure(TIEFailureKind::SystemError, fIEBitmap->StoreError());
    if (fAborting && !fFailure.Failed())
      ReportFailure(TIEFailureKind::SystemError, "the " + FormatNameOf(fileType) + " writer failed");
    if (tag && !fAborting) {
      const int64_t end = stream.Position();
      // The length of what the writer produced after the header is stored as 4 little-endian
      // bytes, with bytes 4 to 7 zero as SkipStreamHeader expects. For example, 5000 bytes give 88
      // 13 00 00, and only the low 32 bits of a length are kept.
      const uint64_t len = static_cast<uint64_t>(end - headerPos - kIEStreamHeaderSize);
      uint8_t h[kIEStreamHeaderSize] = {};
      std::memcpy(h, tag, 4);
      for (int i = 0; i < 4; ++i) h[8 + i] = uint8_t(len >> (8 * i));
      stream.Seek(headerPos, soBeginning);
      if (stream.Write(h, kIEStreamHeaderSize) != kIEStreamHeaderSize)
        ReportFailure(TIEFailureKind::SystemError, "the system refused to write the stream header");
      // The stream ends up after the image, just as it would without a header.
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
  // An empty or missing bitmap throws before anything is created.
  CheckBitmapReady(true);
  fAborting = true;
  // The writer sees the target's name (a portable anymap picks PBM, PGM, PPM or PAM by it); a
  // failed save leaves the name of the picture as it was.
  const std::string previousName = Params().Filename();
  Params().SetFilename(fileName);
  const bool ok =
      SaveFileAtomically(fileName, [&](TStream& s) { return SaveStreamWith(s, fileType, false); });
  if (ok) {
    // On success the file type becomes the saved one. On failure the earlier name is restored and
    // the work is marked aborted.
    Params().SetFileType(fileType);
  } else {
    Params().SetFilename(previousName);
    fAborting = true;
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Conversion in bands of rows

namespace {
// Rows a band holds: about 1 MB of pixels, which stays in the caches between the reader and the
// writer, and never fewer than 16 rows (a JPEG row of blocks at 4:2:0).
int BandRows(int width, TIEPixelFormat pf, int height) {
  // Bytes per row are rounded up and at least 1. Width 1000 at 24 bits gives 3000 bytes, and 1 MiB
  // / 3000 gives 349 rows. At width 100000 the share would be 3 rows, raised to 16. A picture
  // shorter than the result gets one band of its full height.
  const int64_t rowBytes = std::max<int64_t>(1, (int64_t(width) * IEBitsPerPixel(pf) + 7) / 8);
  const int64_t rows = std::max<int64_t>(16, (int64_t(1) << 20) / rowBytes);
  return static_cast<int>(std::min<int64_t>(rows, height));
}
}  // namespace

TIEIO::TBandConversion TIEIO::ConvertFileInBands(const std::string& source, TIOFileType sourceType,
                                                 const std::string& target, TIOFileType targetType,
                                                 const std::function<void(TIOParams&)>& prepareSave) {
  const TIEFormatRecord* in = IEFindFormatRecord(sourceType);
  const TIEFormatRecord* out = IEFindFormatRecord(targetType);
  // Falls back to the whole-picture path when either format lacks band support, when DPI
  // adjustment is on (it needs the whole picture), or when a view is attached.
  if (!in || !out || !in->OpenBandReader || !out->OpenBandWriter || fAutoAdjustDPI || fView)
    return TBandConversion::NotInBands;
  std::unique_ptr<TFileStream> file;
  try {
    file = OpenForReading(source);
  } catch (const std::exception&) {
    // Open errors are not reported here; the whole-picture load that follows reports them.
    fFailure.Clear();
    return TBandConversion::NotInBands;  // the whole-picture load reports it
  }
  // The reader's record of progress shares the abort flag and the failure but shows nothing: the
  // writer's rows are the conversion's progress.
  TProgressRec progress = InitProgress();
  TProgressRec readProgress = progress;
  readProgress.OnProgress = nullptr;
  fAborting = false;
  Params().ResetInfo();
  std::unique_ptr<TIEBufferedReadStream> buffered;
  TStream* stream = file.get();
  // Readers that read a few bytes at a time get a 64 KiB read buffer, as in LoadFileWith.
  if (in->ReadsInSmallPieces) {
    buffered = std::make_unique<TIEBufferedReadStream>(*file, 65536);
    stream = buffered.get();
  }
  std::unique_ptr<TIEBandReader> reader = in->OpenBandReader(*stream, Params(), readProgress);
  // A reader that cannot start is not a failure: its failure and abort are cleared, and the caller
  // converts the whole picture instead.
  if (!reader || fAborting) {
    fAborting = false;
    fFailure.Clear();
    return TBandConversion::NotInBands;
  }
  Params().SetFilename(source);
  Params().SetFileType(sourceType);
  // prepareSave sees the source's parameters and may change them before the writer is made.
  if (prepareSave) prepareSave(Params());
  // As a save of the whole picture: the writer sees the target's name and the depth it can hold.
  const std::string previousName = Params().Filename();
  Params().SetFilename(target);
  if (IEGlobalSettings().AutoSetBitDepth) Params().UpdateBitDepth(reader->PixelFormat(), targetType);
  std::unique_ptr<TIEBandWriter> writer = out->OpenBandWriter(
      reader->Width(), reader->Height(), reader->PixelFormat(), reader->Alpha(), Params(), progress);
  if (!writer) {
    Params().SetFilename(previousName);
    return TBandConversion::NotInBands;
  }
  // One band of rows, reused; the last band of a height the bands do not divide is shorter.
  std::unique_ptr<TIEBitmap> band;
  // Replaces the band. On allocation failure it records a system failure and answers false.
  const auto makeBand = [&](int rows) {
    band = std::make_unique<TIEBitmap>();
    if (!band->Allocate(reader->Width(), rows, reader->PixelFormat()))
      return ReportFailure(TIEFailureKind::SystemError, "not enough memory for a band of " +
                                                            std::to_string(rows) + " rows of " +
                                                            std::to_string(reader->Width()) + " pixels");
    if (reader->Alpha() != TIEBandAlpha::None) band->AlphaChannel();
    return true;
  };
  // A failed first allocation happens before BeginWork, so EndWork is not called for it.
  if (!makeBand(BandRows(reader->Width(), reader->PixelFormat(), reader->Height()))) {
    Params().SetFilename(previousName);
    return TBandConversion::Failed;
  }
  BeginWork(ieftBeforeSave);
  bool ok = false;
  try {
    ok = SaveFileAtomically(target, [&](TStream& s) {
      fAborting = false;
      const int64_t start = s.Position();
      writer->Begin(s);
      // A height of 1000 with 349-row bands reads at 0, 349 and 698. At 698 only 302 rows are
      // left, so a 302-row band is made and y then reaches 1000.
      for (int y = 0; y < reader->Height() && !fAborting; y += band->Height()) {
        if (reader->Height() - y < band->Height() && !makeBand(reader->Height() - y)) break;
        reader->ReadBand(y, *band);
        if (fAborting) break;
        writer->WriteBand(*band);
      }
      // The reader and writer finish only after every band has gone through.
      if (!fAborting) reader->Finish();
      if (!fAborting) writer->Finish();
      if (!fAborting && s.Position() == start)
        ReportFailure(TIEFailureKind::SystemError,
                      "the " + FormatNameOf(targetType) + " writer wrote nothing");
      if (fAborting && !fFailure.Failed())
        ReportFailure(TIEFailureKind::SystemError, "the " + FormatNameOf(targetType) + " writer failed");
      return !fAborting;
    });
  } catch (...) {
    Params().SetFilename(previousName);
    EndWork(ieftAfterSave);
    throw;
  }
  EndWork(ieftAfterSave);
  // A failed or aborted conversion restores the name, marks the work aborted, and returns Failed
  // instead of falling back.
  if (!ok) {
    Params().SetFilename(previousName);
    fAborting = true;
    return TBandConversion::Failed;
  }
  Params().SetFileType(targetType);
  return TBandConversion::Saved;
}

// Per-format shortcuts straight to the codec path.
bool TIEIO::SaveToFileBMP(const std::string& f) { return SaveToFileFormatCodec(f, ftBMP); }
bool TIEIO::SaveToStreamBMP(TStream& s) { return SaveToStreamFormatCodec(s, ftBMP); }
bool TIEIO::SaveToFilePCX(const std::string& f) { return SaveToFileFormatCodec(f, ftPCX); }
bool TIEIO::SaveToStreamPCX(TStream& s) { return SaveToStreamFormatCodec(s, ftPCX); }
bool TIEIO::SaveToFileJpeg(const std::string& f) { return SaveToFileFormatCodec(f, ftJPEG); }
bool TIEIO::SaveToStreamJpeg(TStream& s) { return SaveToStreamFormatCodec(s, ftJPEG); }
bool TIEIO::SaveToFilePNG(const std::string& f) { return SaveToFileFormatCodec(f, ftPNG); }
bool TIEIO::SaveToStreamPNG(TStream& s) { return SaveToStreamFormatCodec(s, ftPNG); }
bool TIEIO::SaveToFileGIF(const std::string& f) { return SaveToFileFormatCodec(f, ftGIF); }
bool TIEIO::SaveToStreamGIF(TStream& s) { return SaveToStreamFormatCodec(s, ftGIF); }
bool TIEIO::SaveToFileTIFF(const std::string& f) { return SaveToFileFormatCodec(f, ftTIFF); }
bool TIEIO::SaveToStreamTIFF(TStream& s) { return SaveToStreamFormatCodec(s, ftTIFF); }

bool TIEIO::SaveToFileFormatCodec(const std::string& fileName, TIOFileType fileType) {
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  // Whole-view records save the view, not the bitmap.
  if (record && record->WriteView) return SaveViewFile(fileName, fileType, false);
  fFailure.Clear();
  if (!record || !record->Write)  // no writer in this build: nothing is created
    return ReportFailure(TIEFailureKind::NoCodec, "this build has no writer for " + FormatNameOf(fileType));
  return SaveFileWith(fileName, fileType);
}

bool TIEIO::SaveToStreamFormatCodec(TStream& stream, TIOFileType fileType) {
  const TIEFormatRecord* record = IEFindFormatRecord(fileType);
  if (record && record->WriteView) return SaveViewStream(stream, fileType, false);
  fFailure.Clear();
  if (!record || !record->Write)
    return ReportFailure(TIEFailureKind::NoCodec, "this build has no writer for " + FormatNameOf(fileType));
  // A stream header is written only when headers are switched on for this object and the format
  // has a tag.
  return SaveStreamWith(stream, fileType, fStreamHeaders && record->StreamHeaderTag != nullptr);
}

void TIEIO::SaveToStream(TStream& stream, TIOFileType fileType) {
  fFailure.Clear();
  // Uses the same format order as SaveToFile, minus the extension step: the given type, then the
  // picture's last type, then JPEG.
  if (fileType == ftUnknown) fileType = Params().FileType();
  if (fileType == ftUnknown) fileType = ftJPEG;
  if (fileType != ftPDF && fileType != ftLYR && fileType != ftSVG) CheckBitmapReady(true);
  ThrowIfVectorFormat(fileType);
  TIEFileFormatInfo* entry = FindFormatById(fileType);
  if (entry && entry->InternalFormat) {
    SaveToStreamFormatCodec(stream, fileType);
    return;
  }
  if (!entry || !entry->WriteFunction) {
    ReportFailure(TIEFailureKind::NoCodec, "this build has no writer for " + FormatNameOf(fileType));
    return;
  }
  GenericSaveStream(stream, fileType);
}
