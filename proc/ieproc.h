#pragma once
// TIEProc: the processing object. It works on one attached target (a bitmap or a view) and runs
// every pixel-changing operation inside the same frame: bitmap check, undo copy, format check,
// selected region, optional cut-out, worker with progress, copy-back, owner update, finish step.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/iexBitmaps.h"

class TIEProc;

// Tasks of a processing object. Idle is 0, the value of the I/O object's ietUnknown; processing and
// analysis keep their own numbers beside the I/O tasks.
constexpr int ietProcessing = 7;
constexpr int ietAnalysis = 8;
constexpr int kIEProcIdle = 0;

enum TIEUndoSource : uint8_t {
  ieuUnknown = 0,
  ieuImage = 1,
  ieuSelection = 2,
  ieuObject = 3,
  ieuLayer = 4,
  ieuFullLayer = 5,
  ieuObjectsAndLayers = 6,
};

struct TIEUndoStoreInfo {
  std::string Caption;
  TIEUndoSource Source = ieuUnknown;
  int32_t Operation = 0;
  int32_t MViewIndex = -1;
  int32_t LayerIndex = -1;
};

// Undo or redo entries: the stored objects (a bitmap copy for image entries, a stream for selection
// and layer entries) and one info record per entry, oldest first.
class TIEUndoStore {
 public:
  int Count() const { return static_cast<int>(fInfo.size()); }
  void AddImage(std::unique_ptr<TIEBitmap> copy, const TIEUndoStoreInfo& info);
  void AddStream(std::vector<uint8_t> stream, const TIEUndoStoreInfo& info);
  TIEBitmap* Image(int index) const;                    // nullptr for stream entries
  const std::vector<uint8_t>* Stream(int index) const;  // nullptr for image entries
  TIEUndoStoreInfo& Info(int index) { return fInfo.at(static_cast<size_t>(index)); }
  const TIEUndoStoreInfo& Info(int index) const { return fInfo.at(static_cast<size_t>(index)); }
  // Removes an entry and hands its copy over (nullptr for stream entries).
  std::unique_ptr<TIEBitmap> TakeImage(int index);
  void Delete(int index);  // frees the copy (and so deletes its temporary file)
  void Clear();

 private:
  struct Entry {
    std::unique_ptr<TIEBitmap> image;
    std::vector<uint8_t> stream;
  };
  std::vector<Entry> fObjects;
  std::vector<TIEUndoStoreInfo> fInfo;
};

// What a processing object needs of a view it is attached to. The view model (layers/) implements
// it; proc/ cannot see the view class itself.
class TIEProcView {
 public:
  TIEProcView() = default;
  TIEProcView(const TIEProcView&) = delete;
  TIEProcView& operator=(const TIEProcView&) = delete;
  virtual ~TIEProcView();

  // The view's current bitmap (the current layer's bitmap).
  virtual TIEBitmap* IEBitmap() = 0;
  // False when the current layer holds no usable bitmap.
  virtual bool IsValidBitmap() { return IEBitmap() != nullptr; }
  // Blocks until any background loading of the view's image has finished.
  virtual void WaitForImage() {}
  // The selection: nullptr when the view has no selection.
  virtual TIEMask* SelectionMask() { return nullptr; }
  virtual int LayersCurrent() const { return -1; }
  virtual void SetCurrentTask(int /*task*/) {}
  // The image was edited by a processing operation: repaint and signal the change.
  virtual void ImageEdited() {}

  // Bitmap-change notifications: called whenever the view's current bitmap is replaced.
  int RegisterBitmapChangeEvent(std::function<void()> handler);
  void RemoveBitmapChangeEvent(int handle);
  // Destruction notifications, so that borrowers can let go before the view's bitmaps are freed.
  int RegisterDestroyEvent(std::function<void()> handler);
  void RemoveDestroyEvent(int handle);

 protected:
  void CallBitmapChangeEvents();
  // Called by the view's destructor before it frees its layers; idempotent.
  void CallDestroyEvents();

 private:
  int fNextHandle = 1;
  std::vector<std::pair<int, std::function<void()>>> fBitmapChangeEvents;
  std::vector<std::pair<int, std::function<void()>>> fDestroyEvents;
};

class TIEProc {
 public:
  // AutoUndo is on exactly when an owner is given (a view's own processing object).
  explicit TIEProc(TIEProcView* owner = nullptr);
  virtual ~TIEProc();
  TIEProc(const TIEProc&) = delete;
  TIEProc& operator=(const TIEProc&) = delete;

  // ---- attachment
  TIEBitmap* AttachedIEBitmap() const { return fIEBitmap; }
  void SetAttachedIEBitmap(TIEBitmap* bitmap);
  TIEProcView* AttachedIEView() const { return fIEView; }
  void SetAttachedIEView(TIEProcView* view);
  TIEProcView* Owner() const { return fOwner; }
  // True when the bitmap worked on is this object's own (freed by it) rather than a borrowed one.
  bool IEBitmapCreated() const { return fOwnBitmap != nullptr; }

  // ---- properties
  bool AutoUndo() const { return fAutoUndo; }
  void SetAutoUndo(bool v) { fAutoUndo = v; }
  int UndoLimit() const { return fUndoLimit; }
  void SetUndoLimit(int v);
  TIELocation UndoLocation() const { return fUndoLocation; }
  void SetUndoLocation(TIELocation l) { fUndoLocation = l; }
  bool AutoConvertFormat() const { return fAutoConvertFormat; }
  void SetAutoConvertFormat(bool v) { fAutoConvertFormat = v; }
  bool Selected() const { return fSelected; }
  void SetSelected(bool v) { fSelected = v; }
  TRect SelectedRect() const { return fSelectedRect; }
  void SetSelectedRect(const TRect& r) { fSelectedRect = r; }
  // ietProcessing, ietAnalysis, or 0 (ietUnknown) when idle.
  int ProgressTask() const { return fProgressTask; }
  int MViewIndex() const { return fMViewIndex; }
  void SetMViewIndex(int v) { fMViewIndex = v; }

  // ---- events
  std::function<void(TIEProc* sender, int percent)> OnProgress;
  std::function<void(TIEProc* sender)> OnFinishWork;
  std::function<void(TIEProc* sender, TIEUndoSource source)> OnSaveUndo;
  // Raised before an entry is restored; setting handled skips the built-in restore.
  std::function<void(TIEProc* sender, bool isUndo, TIEUndoSource source, bool& handled)> OnUndoRedo;

  // ---- undo and redo
  virtual bool CanUndo() const { return fUndoList.Count() > 0; }
  virtual bool CanRedo() const { return fRedoList.Count() > 0; }
  virtual int UndoCount() const { return fUndoList.Count(); }
  virtual int RedoCount() const { return fRedoList.Count(); }
  virtual std::string UndoCaptions(int index) const;
  virtual std::string RedoCaptions(int index) const;
  virtual void SaveUndo(TIEUndoSource source = ieuImage, bool clearRedo = true);
  virtual void SaveUndo(const std::string& caption, TIEUndoSource source, bool clearRedo, int operation,
                        TIEBitmap* undoBmp = nullptr);
  void SaveUndoCaptioned(const std::string& caption, TIEUndoSource source = ieuImage);
  virtual void ClearUndo();  // removes the newest undo entry
  virtual void ClearAllUndo();
  virtual void Undo(bool autoUndoRedo = true);
  virtual void UndoAt(int position, bool autoUndoRedo = true);
  virtual bool GetUndoInfo(int index, TIEUndoStoreInfo& info) const;
  virtual TIEUndoStoreInfo GetUndoInfo(int index) const;
  virtual void SaveRedo(TIEUndoSource source = ieuImage);
  virtual void SaveRedo(const std::string& caption, TIEUndoSource source, int operation,
                        TIEBitmap* redoBmp = nullptr);
  virtual void ClearAllRedo();
  virtual void ClearRedo();  // removes the newest redo entry
  virtual void ClearRedoAt(int position);
  virtual void Redo(bool autoUndoRedo = true);
  virtual void RedoAt(int position, bool autoUndoRedo = true);
  virtual bool GetRedoInfo(int index, TIEUndoStoreInfo& info) const;
  virtual TIEUndoStoreInfo GetRedoInfo(int index) const;
  const TIEUndoStore& UndoList() const { return fUndoList; }
  const TIEUndoStore& RedoList() const { return fRedoList; }

  // ---- the frame (called in this order by every pixel-changing operation)
  bool BeginImageProcessing(TIEPixelFormats allowedFormats, int& x1, int& y1, int& x2, int& y2,
                            const std::string& opName, TIEBitmap*& procBitmap, TIEMask*& mask, int opID,
                            bool extractROI);
  void EndImageProcessing(TIEBitmap* procBitmap, TIEMask* mask);
  bool BeginImageAnalysis(TIEPixelFormats allowedFormats, int& x1, int& y1, int& x2, int& y2,
                          TIEBitmap*& procBitmap, TIEMask*& mask);
  void EndImageAnalysis(TIEBitmap* procBitmap);
  void Update();
  virtual void DoFinishWork();  // progress 100, OnFinishWork, task back to ietUnknown
  // Raises "Active layer does not contain bitmap" when there is nothing to work on.
  void CheckBitmap();
  // The format check: false when the bitmap is missing or its format is not allowed (after an
  // automatic conversion when AutoConvertFormat is on).
  bool MakeConsistentBitmap(TIEPixelFormats allowedFormats);
  // The selected region, x2 and y2 exclusive; mask is the view's selection mask or nullptr.
  void GetReSel(int& x1, int& y1, int& x2, int& y2, TIEMask*& mask);

  // ---- channel operations
  std::unique_ptr<TIEBitmap> GetRGBChannel(TIEChannel ch);
  std::unique_ptr<TIEBitmap> GetRGBChannel(TIEChannel ch, double& pct);
  // Older form: ch is the byte index inside the pixel (0 blue, 1 green, 2 red).
  std::unique_ptr<TIEBitmap> GetRGBChannel(int ch);
  void GetRGBChannel(TIEBitmap* bitmapR, TIEBitmap* bitmapG, TIEBitmap* bitmapB);
  void GetRGBChannelAll(TIEBitmap* bitmapR, TIEBitmap* bitmapG, TIEBitmap* bitmapB);
  // Adds r, g, b to the components of every pixel of the selected region, saturating. Caption
  // "Adjust RGB", operation id 57.
  void IntensityRGBAll(int r, int g, int b);

 protected:
  // A worker's progress after each row: calls OnProgress only when the value changed.
  void ReportProgress(int percent, int& last);

 private:
  void WithdrawBitmapChangeRegistration();
  void DetachView();
  void UseOwnBitmap();
  void UseBorrowedBitmap(TIEBitmap* bitmap);
  void SetTask(int task);
  // The store rules shared by undo and redo entries; true when an entry was stored.
  bool StoreEntry(TIEUndoStore& store, const std::string& caption, TIEUndoSource source, int operation,
                  TIEBitmap* bmp);
  void RestoreEntry(TIEUndoStore& from, int position, bool isUndo, bool autoUndoRedo);
  std::unique_ptr<TIEBitmap> ExtractChannel(int byteIndex, double& pct);

  bool fAutoUndo = false;
  TIEProcView* fOwner = nullptr;
  TIEProcView* fIEView = nullptr;
  int fIEViewChangeHandle = 0;
  int fIEViewDestroyHandle = 0;
  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEBitmap> fOwnBitmap;  // set exactly when fIEBitmap is this object's own bitmap
  bool fAutoConvertFormat = true;
  bool fSelected = false;
  TRect fSelectedRect;
  TIEUndoStore fUndoList, fRedoList;
  TIELocation fUndoLocation = ieFile;
  int fUndoLimit = 1;
  int fProgressTask = kIEProcIdle;
  int fMViewIndex = -1;
};
