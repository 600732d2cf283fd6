#pragma once
// TIEIO: the object through which every picture file is read and written. It is attached to a bare
// TIEBitmap or to a view, decides the format of an input (extension, content or both), hands the
// stream, the target bitmap, the parameters and a progress record to the codec of that format, and
// notifies the target afterwards. Codecs report failure through Aborting, never by throwing.
#include <functional>
#include <memory>
#include <string>

#include "bitmap/iexBitmaps.h"
#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

class TIEIO;

// Work notifications of BeginWork / EndWork.
enum TIEIOWorkType {
  ieftBeforeLoad = 0,
  ieftAfterLoad,
  ieftBeforeSave,
  ieftAfterSave,
  ieftBeforeAcquire,
  ieftAfterAcquire,
  ieftBeforeOther,
  ieftAfterOther,
  ieftAborted,
};

// What an I/O object is doing now.
enum TIETask { ietUnknown = 0, ietLoading, ietSaving, ietOtherIO, ietAcquisition };

// What TIEIO needs of a view (the view model lives in layers/, above this library). A view hands
// TIEIO its current layer's bitmap and receives the I/O object's notifications; it calls
// TIEIO::ViewBitmapChanged when its current bitmap changes and TIEIO::ViewFreed when it goes away
// for every I/O object subscribed through IOSubscribe.
class TIEIOViewTarget {
 public:
  virtual ~TIEIOViewTarget() = default;
  // The bitmap of the current layer, or nullptr when the current layer has none.
  virtual TIEBitmap* IOCurrentBitmap() = 0;
  // Makes layer 0 current (used when the current layer holds no bitmap).
  virtual void IOSelectLayer0() = 0;
  virtual TColor IOBackground() = 0;
  // Refresh after a load ("I/O" update reason) and "image changed".
  virtual void IOUpdate() = 0;
  // BeginWork / EndWork notification (before-load and after-load raise the view's events).
  virtual void IOWorkNotify(TIEIOWorkType kind) = 0;
  // Clears the view's Modified flag (called when all is requested or the view has one layer).
  virtual void IOClearModified(bool all) = 0;
  virtual void IOSubscribe(TIEIO* io) = 0;
  virtual void IOUnsubscribe(TIEIO* io) = 0;
  // A thumbnail-grid view cannot be an I/O target.
  virtual bool IOIsThumbnailGrid() { return false; }
  // Moves the current layer (a raw GIF frame is placed at its stored position).
  virtual void IOMoveCurrentLayer(int /*x*/, int /*y*/) {}
  virtual int IOLayerCount() { return 1; }
  // Task indicator of the view follows ProgressTask.
  virtual void IOTaskChanged(TIETask /*task*/) {}
};

// The layer-file format (ftLYR) lives in layers/; it installs its stream loader and saver here.
// Load: returns True on success; Append keeps the existing layers. Save: True on success.
// Try: content test used by DetectStreamFormat (nullptr = the built-in magic test only).
struct TIELayerFileHandler {
  std::function<bool(TIEIO& io, TStream& stream, bool append)> Load;
  std::function<bool(TIEIO& io, TStream& stream, bool selectedOnly)> Save;
};
void IEInstallLayerFileHandler(TIELayerFileHandler handler);
const TIELayerFileHandler& IELayerFileHandler();

// Vector formats (ftIEV, ftALL) are read by a handler a vector-object unit would install; this build
// has none, so asking for them raises EIEException.
extern const char* const kIEVectorHandlerMissing;

class TIEIO {
 public:
  TIEIO();
  explicit TIEIO(void* owner);
  static std::unique_ptr<TIEIO> CreateFromBitmap(TIEBitmap* bitmap);
  virtual ~TIEIO();
  TIEIO(const TIEIO&) = delete;
  TIEIO& operator=(const TIEIO&) = delete;

  // ---- attachment
  TIEBitmap* IEBitmap() const { return fIEBitmap; }
  TIEBitmap* AttachedIEBitmap() const { return fIEBitmap; }
  void SetAttachedIEBitmap(TIEBitmap* value);
  TIEIOViewTarget* AttachedIEView() const { return fView; }
  void SetAttachedIEView(TIEIOViewTarget* view);
  bool IEBitmapCreated() const { return fIEBitmapCreated; }
  void* Owner() const { return fOwner; }
  // Called by the attached view.
  void ViewBitmapChanged();
  void ViewFreed();

  // The parameters in use: the bitmap's own when it carries enabled ones, else this object's.
  TIOParams& Params();
  TIOParams& OwnParams() { return *fParams; }
  bool NativePixelFormat() { return Params().NativePixelFormat(); }
  void SetNativePixelFormat(bool v) { Params().SetNativePixelFormat(v); }

  TColor Background() const;
  void SetBackground(TColor c) { fBackground = c; }
  bool StreamHeaders() const { return fStreamHeaders; }
  void SetStreamHeaders(bool v) { fStreamHeaders = v; }
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool v) { fAutoAdjustDPI = v; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool v) { fFilteredAdjustDPI = v; }
  // Kept for callers that set it; every operation runs on the caller's thread in this build.
  bool AsyncMode() const { return fAsyncMode; }
  void SetAsyncMode(bool v) { fAsyncMode = v; }
  bool WicFastLoading() const { return fWicFastLoading; }
  void SetWicFastLoading(bool v) { fWicFastLoading = v; }
  bool Aborting() const { return fAborting; }
  // The reason of the last failed load or save (Kind None when it succeeded or gave no reason), and
  // the warning of a load that produced only part of the picture.
  const TIEFailure& LastFailure() const { return fFailure; }
  // Marks the running load or save failed (sets Aborting) for a reason found outside a codec (the
  // layer-file unit, TIEIO's own checks); a reason already given is kept. Answers false.
  bool ReportFailure(TIEFailureKind kind, std::string message);
  // The running load produced only part of the picture.
  void ReportWarning(std::string message);
  void SetAborting(bool v) { fAborting = v; }
  TIETask ProgressTask() const { return fProgressTask; }

  std::function<void(void* sender, int percent)> OnProgress;
  std::function<void(void* sender)> OnFinishWork;

  // ---- load and save (virtual: a derived class's override is reached)
  virtual bool LoadFromFile(const std::string& fileName, bool bCheckUnknown);
  virtual bool LoadFromFile(const std::string& fileName, TIOFileType fileFormat);
  // Plain LoadFromFile(name) means the extension decides, without content fallback.
  bool LoadFromFile(const std::string& fileName) { return LoadFromFile(fileName, false); }
  virtual bool LoadFromFileAuto(const std::string& fileName);
  bool LoadFromFileFormat(const std::string& fileName, TIOFileType fileFormat);
  virtual bool LoadFromStream(TStream& stream, TIOFileType fileFormat = ftUnknown);
  virtual void SaveToFile(const std::string& fileName, TIOFileType imageFormat = 0);
  virtual void SaveToStream(TStream& stream, TIOFileType fileType = 0);

  // ---- per-format methods
  bool LoadFromFileBMP(const std::string& fileName);
  bool LoadFromStreamBMP(TStream& stream);
  bool SaveToFileBMP(const std::string& fileName);
  bool SaveToStreamBMP(TStream& stream);
  bool LoadFromFilePCX(const std::string& fileName);
  bool LoadFromStreamPCX(TStream& stream);
  bool SaveToFilePCX(const std::string& fileName);
  bool SaveToStreamPCX(TStream& stream);
  bool LoadFromFileJpeg(const std::string& fileName);
  bool LoadFromStreamJpeg(TStream& stream);
  bool SaveToFileJpeg(const std::string& fileName);
  bool SaveToStreamJpeg(TStream& stream);
  bool LoadFromFilePNG(const std::string& fileName);
  bool LoadFromStreamPNG(TStream& stream);
  bool SaveToFilePNG(const std::string& fileName);
  bool SaveToStreamPNG(TStream& stream);
  // GIF and TIFF answer the frame or page count (-1 / 0 on failure, see the dispatch tests).
  int LoadFromFileGIF(const std::string& fileName);
  int LoadFromStreamGIF(TStream& stream);
  bool SaveToFileGIF(const std::string& fileName);
  bool SaveToStreamGIF(TStream& stream);
  int LoadFromFileTIFF(const std::string& fileName);
  int LoadFromStreamTIFF(TStream& stream);
  bool SaveToFileTIFF(const std::string& fileName);
  bool SaveToStreamTIFF(TStream& stream);
  // Layer files go through the handler layers/ installs.
  bool LoadFromFileIEN(const std::string& fileName, bool append = false);
  bool LoadFromStreamIEN(TStream& stream, bool append = false);
  bool SaveToFileIEN(const std::string& fileName, bool selectedOnly = false);
  bool SaveToStreamIEN(TStream& stream, bool selectedOnly = false);
  // Any built-in id through its codec (the registry's placeholders name no codec of their own).
  bool LoadFromFileFormatCodec(const std::string& fileName, TIOFileType fileType);
  bool LoadFromStreamFormatCodec(TStream& stream, TIOFileType fileType);
  bool SaveToFileFormatCodec(const std::string& fileName, TIOFileType fileType);
  bool SaveToStreamFormatCodec(TStream& stream, TIOFileType fileType);

  // ---- supporting steps (public: codecs and the layer-file unit use them)
  void CheckBitmapReady(bool forSaving);
  bool PrepareBitmap(bool forSaving, bool honourTransparency = false);
  void BeginWork(TIEIOWorkType kind);
  void EndWork(TIEIOWorkType kind);
  void ReportProgress(void* sender, int per);
  void Update();
  void ClearModified(bool all);
  // A fresh progress record pointing at this object's handler and abort flag.
  TProgressRec InitProgress();

  // The name being loaded or saved right now (empty for streams); codecs key caches by it.
  const std::string& CurrentFileName() const { return fCurrentFileName; }
  // One cache slot per format for codecs that keep state between loads (GIF frame composition).
  std::shared_ptr<void>& CodecCache(TIOFileType fileType);

  // "::" page suffix, archive path: see the implementation.
  static std::string SplitImageIndex(const std::string& fileName, int* index);
  static std::string ArchivePathOf(const std::string& fileName);

 protected:
  // Opens the temporary file a save writes to (tests replace it to simulate a full disk).
  virtual std::unique_ptr<TStream> CreateSaveStream(const std::string& fileName);

 private:
  // Opens a file to read; when the system refuses, the reason is kept before the exception leaves.
  std::unique_ptr<TFileStream> OpenForReading(const std::string& fileName);
  bool LoadFileWith(const std::string& fileName, TIOFileType fileType, bool buffered);
  bool LoadStreamWith(TStream& stream, TIOFileType fileType, const std::string& fileName);
  bool SaveFileWith(const std::string& fileName, TIOFileType fileType);
  bool SaveStreamWith(TStream& stream, TIOFileType fileType, bool withStreamHeader);
  bool RunReader(TStream& stream, TIOFileType fileType);
  bool RunWriter(TStream& stream, TIOFileType fileType);
  bool DispatchLoadFile(const std::string& fileName, TIOFileType fileType, bool& handled);
  bool DispatchLoadStream(TStream& stream, TIOFileType fileType, bool& handled);
  bool DispatchSaveStream(TStream& stream, TIOFileType fileType, bool& handled);
  bool GenericLoadFile(const std::string& fileName, TIOFileType fileType);
  bool GenericLoadStream(TStream& stream, TIOFileType fileType);
  void GenericSaveStream(TStream& stream, TIOFileType fileType);
  // Writes the target through a temporary file in its folder and renames it over the target only
  // when the writer succeeded; writeTo runs the writer on the open stream and answers success.
  bool SaveFileAtomically(const std::string& fileName, const std::function<bool(TStream&)>& writeTo);

  void* fOwner = nullptr;
  std::unique_ptr<TIOParams> fParams;
  TIEBitmap* fIEBitmap = nullptr;
  bool fIEBitmapCreated = true;
  TIEIOViewTarget* fView = nullptr;
  TColor fBackground = 0;
  bool fStreamHeaders = false;
  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  bool fAsyncMode = false;
  bool fWicFastLoading = false;
  bool fAborting = false;
  TIEFailure fFailure;
  TIETask fProgressTask = ietUnknown;
  std::string fCurrentFileName;
  std::vector<std::pair<TIOFileType, std::shared_ptr<void>>> fCodecCaches;
};

// Steps a codec takes once per row or block: reports per when it changed since last (an exception
// from the handler is swallowed) and answers whether to go on (not Aborting).
bool ProgressStep(TProgressRec& progress, int per, int& last);

// The exception texts of TIEIO.
extern const char* const kIEBitmapNotValid;       // "Bitmap is not valid"
extern const char* const kIEActiveLayerNoBitmap;  // "Active layer does not contain a bitmap"
extern const char* const kIEBitmapInvalidAttach;  // "IEBitmap invalid!"
