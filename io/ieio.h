#pragma once
// TIEIO: the object through which every picture file is read and written. It is attached to a bare
// TIEBitmap or to a view, decides the format of an input (extension, content or both), hands the
// stream, the target bitmap, the parameters and a progress record to the codec that the format's
// record names (ieformatrecord.h), and notifies the target afterwards. Codecs report failure through
// the progress record, never by throwing.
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
  // Moves the current layer (a picture that belongs at a position of its canvas, as a raw GIF frame).
  virtual void IOMoveCurrentLayer(int /*x*/, int /*y*/) {}
  virtual int IOLayerCount() { return 1; }
  // Task indicator of the view follows ProgressTask.
  virtual void IOTaskChanged(TIETask /*task*/) {}
};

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
  // Whether the bitmap is this object's own (rather than one attached from outside or a view's).
  bool IEBitmapCreated() const { return fOwnBitmap != nullptr; }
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

  // ---- per-format methods: each is the format's record looked up by id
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
  // Layer files: the whole view (or the bare bitmap as a one-layer stack) through the ftLYR record.
  bool LoadFromFileIEN(const std::string& fileName, bool append = false);
  bool LoadFromStreamIEN(TStream& stream, bool append = false);
  bool SaveToFileIEN(const std::string& fileName, bool selectedOnly = false);
  bool SaveToStreamIEN(TStream& stream, bool selectedOnly = false);
  // Any built-in id through the codec its record names; false when it has none.
  bool LoadFromFileFormatCodec(const std::string& fileName, TIOFileType fileType);
  bool LoadFromStreamFormatCodec(TStream& stream, TIOFileType fileType);
  bool SaveToFileFormatCodec(const std::string& fileName, TIOFileType fileType);
  bool SaveToStreamFormatCodec(TStream& stream, TIOFileType fileType);

  // ---- conversion in bands of rows (ieband.h)
  // Converts source (read as sourceType) to target (written as targetType) without holding the
  // picture, when sourceType's record has a band reader that takes the file and targetType's a band
  // writer that takes the picture and the parameters. prepareSave runs on the parameters between
  // the reading of the headers and the start of the writer, where a caller adjusts them for the
  // save. The target is replaced only when the whole picture was written, as by SaveToFile.
  // NotInBands: nothing was written; load and save the whole picture instead (with a fresh I/O
  // object: the parameters hold what the headers said). Failed: LastFailure() says why.
  enum class TBandConversion { NotInBands, Saved, Failed };
  TBandConversion ConvertFileInBands(const std::string& source, TIOFileType sourceType,
                                     const std::string& target, TIOFileType targetType,
                                     const std::function<void(TIOParams&)>& prepareSave);

  // ---- supporting steps (public: codecs and the layer-file unit use them)
  void CheckBitmapReady(bool forSaving);
  bool PrepareBitmap(bool forSaving);
  void BeginWork(TIEIOWorkType kind);
  void EndWork(TIEIOWorkType kind);
  void ReportProgress(void* sender, int per);
  void Update();
  void ClearModified(bool all);
  // A fresh progress record pointing at this object's handler and abort flag.
  TProgressRec InitProgress();

  // The state this object keeps for a format's reader between loads (made by the format's record on
  // first use), or nullptr when the format's reader keeps none.
  TIEReaderState* ReaderState(TIOFileType fileType);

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
  bool LoadStreamWith(TStream& stream, TIOFileType fileType, const std::string& fileName,
                      int64_t fileTime = -1);
  bool SaveFileWith(const std::string& fileName, TIOFileType fileType);
  bool SaveStreamWith(TStream& stream, TIOFileType fileType, bool withStreamHeader);
  bool RunReader(TStream& stream, TIOFileType fileType);
  bool RunWriter(TStream& stream, TIOFileType fileType);
  // Whole-view formats (layer files) through their record's ReadView / WriteView.
  bool LoadViewStream(TStream& stream, TIOFileType fileType, bool append);
  bool SaveViewStream(TStream& stream, TIOFileType fileType, bool selectedOnly);
  bool SaveViewFile(const std::string& fileName, TIOFileType fileType, bool selectedOnly);
  bool GenericLoadFile(const std::string& fileName, TIOFileType fileType);
  bool GenericLoadStream(TStream& stream, TIOFileType fileType);
  void GenericSaveStream(TStream& stream, TIOFileType fileType);
  // Writes the target through a temporary file in its folder and renames it over the target only
  // when the writer succeeded; writeTo runs the writer on the open stream and answers success.
  bool SaveFileAtomically(const std::string& fileName, const std::function<bool(TStream&)>& writeTo);
  // Writes straight into a target that is not a regular file (a device such as /dev/null, a named
  // pipe): renaming a temporary file over it would replace the device or pipe with a plain file.
  bool SaveIntoSpecialFile(const std::string& fileName, const std::function<bool(TStream&)>& writeTo);

  void* fOwner = nullptr;
  std::unique_ptr<TIOParams> fParams;
  std::unique_ptr<TIEBitmap> fOwnBitmap;  // set while the object works on a bitmap of its own
  TIEBitmap* fIEBitmap = nullptr;         // the bitmap in use: fOwnBitmap, an attached one or a view's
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
  std::string fCurrentFileName;  // the file being loaded (empty for streams), for readers in context
  int64_t fCurrentFileTime = -1;
  std::vector<std::pair<TIOFileType, std::unique_ptr<TIEReaderState>>> fReaderStates;
};

// The exception texts of TIEIO.
extern const char* const kIEBitmapNotValid;       // "Bitmap is not valid"
extern const char* const kIEActiveLayerNoBitmap;  // "Active layer does not contain a bitmap"
extern const char* const kIEBitmapInvalidAttach;  // "IEBitmap invalid!"
