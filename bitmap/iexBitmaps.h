#pragma once
// TIEBitmap: the raster picture every reader, processing operation, layer and view works on.
//
// Storage: contiguous memory (64-byte aligned, bottom-up by default like a device-independent
// bitmap), row fragments, a temporary file handing out row buffers, or the small stand-in for an
// operating-system bitmap. Row 0 is always the top row for callers of Scanline.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/ietypes.h"
#include "platform/iememory.h"
#include "platform/ietempfile.h"

class TIOParams;  // the I/O subsystem's parameter record; a bitmap may carry one
class TIEBitmap;

// A render into an ie24RGB bitmap prepared once (TIEBitmap::PlanRender) and then drawn by bands of
// destination rows, so that several renders into the same rows can run band after band while the band
// is in the cache. Bands may be drawn on different threads at the same time when Threadable(). The
// source is held read-only, and must not change, while the plan lives.
class TIERenderPlan {
 public:
  ~TIERenderPlan();
  TIERenderPlan(const TIERenderPlan&) = delete;
  TIERenderPlan& operator=(const TIERenderPlan&) = delete;
  // Draws the destination rows [top, bottom) that the render touches.
  void RenderRows(int top, int bottom) const;
  bool Threadable() const;
  struct Prepared;

 private:
  TIERenderPlan();
  std::unique_ptr<Prepared> fP;
  friend class TIEBitmap;
};

// A 1-bit or 8-bit mask with the bounding box of its set pixels. Rows are stored bottom-up.
class TIEMask {
 public:
  TIEMask() { Empty(); }
  void Allocate(int width, int height, int bitsPerPixel);  // all pixels 0
  void Empty();                                            // clears the bounding box (and pixels)
  bool IsEmpty() const { return fX1 == INT32_MAX; }
  bool IsPointInside(int x, int y) const;
  int GetPixel(int x, int y) const;        // 0 outside the mask
  void SetPixel(int x, int y, int value);  // grows the bounding box when value != 0
  void Fill(int value);                    // every pixel; the box becomes all or empty
  void SyncRect();                         // recomputes the bounding box from the pixels
  uint8_t* Scanline(int row);              // row 0 = top
  const uint8_t* Scanline(int row) const;
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int BitsPerPixel() const { return fBitsperpixel; }
  int64_t RowLen() const { return fRowLen; }
  int X1() const { return fX1; }
  int Y1() const { return fY1; }
  int X2() const { return fX2; }
  int Y2() const { return fY2; }
  void Assign(const TIEMask& src) { *this = src; }

 private:
  int fWidth = 0, fHeight = 0, fBitsperpixel = 1;
  int64_t fRowLen = 0;
  std::vector<uint8_t> fBits;
  int fX1 = INT32_MAX, fY1 = INT32_MAX, fX2 = 0, fY2 = 0;
};

// The abstract raster interface the original exposes; TIEBitmap is its one implementation here.
class TIEBaseBitmap {
 public:
  virtual ~TIEBaseBitmap() = default;
  virtual uint8_t* Scanline(int row) = 0;
  virtual int BitCount() const = 0;
  virtual int Height() const = 0;
  virtual int Width() const = 0;
  virtual void SetWidth(int w) = 0;
  virtual void SetHeight(int h) = 0;
  virtual TIEPixelFormat PixelFormat() const = 0;
  virtual int64_t RowLen() const = 0;
  virtual TRGB* GetPaletteBuffer() = 0;
  virtual TRGB GetPalette(int index) const = 0;
  virtual void SetPalette(int index, TRGB value) = 0;
  virtual int GetPaletteLen() const = 0;
  virtual int GetPaletteUsed() const = 0;
  virtual void SetPaletteUsed(int n) = 0;
  virtual bool Allocate(int width, int height, TIEPixelFormat pf, double fillValue = -1, int alpha = 255) = 0;
  virtual bool Allocate(int width, int height, TColor fillColor, int alpha) = 0;
  virtual void Assign(const TIEBaseBitmap* source) = 0;
  virtual void AssignImage(const TIEBaseBitmap* source) = 0;
  virtual void CopyPaletteTo(TIEBaseBitmap* dest) const = 0;

  TIEDataAccess Access = iedRead | iedWrite;
};

class TIEBitmap : public TIEBaseBitmap {
 public:
  TIEBitmap();
  // Convenience: a new bitmap allocated at once (check IsEmpty for failure).
  TIEBitmap(int width, int height, TIEPixelFormat pf);
  ~TIEBitmap() override;
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  // ---- geometry and format
  int Width() const override { return fWidth; }
  int Height() const override { return fHeight; }
  void SetWidth(int w) override;
  void SetHeight(int h) override;
  void Resize(int w, int h);  // canvas resize keeping the top-left content
  int BitCount() const override { return fBitCount; }
  int ChannelCount() const { return fChannelCount; }
  int64_t RowLen() const override { return fRowLen; }
  TIEPixelFormat PixelFormat() const override { return fPixelFormat; }
  void SetPixelFormat(TIEPixelFormat f);  // converts the pixels in place
  bool IsEmpty() const { return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0; }
  int BitAlignment() const { return fBitAlignment; }
  void SetBitAlignment(int bits);
  TIELocation Location() const { return fLocation; }
  void SetLocation(TIELocation l);
  TIEBitmapOrigin Origin() const { return fOrigin; }
  void SetOrigin(TIEBitmapOrigin o);
  int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(int64_t v) { fMinFileSize = v; }
  TIEMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  void SetMemoryAllocator(TIEMemoryAllocator a) { fMemoryAllocator = a; }
  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod m) { fDefaultDitherMethod = m; }
  int FragmentsCount() const { return fFragmentsCount; }
  std::string TempFileName() const { return fMemMap ? fMemMap->FileName() : std::string(); }
  // The first failed read or write of the temporary-file store ("" when none, or in memory).
  std::string StoreError() const { return fMemMap ? fMemMap->Error() : std::string(); }

  // ---- allocation and release
  bool Allocate(int width, int height, TIEPixelFormat pf, double fillValue = -1, int alpha = 255) override;
  bool Allocate(int width, int height, TColor fillColor, int alpha) override;
  void Clear();  // Width = Height = 0
  // Whether the next allocations fault a large store in at once (the default). A writer that fills a
  // fresh store by parts on several threads turns it off and calls FaultInRows before each part.
  void SetFaultInOnAllocate(bool v) { fFaultInOnAllocate = v; }
  // Faults in the pages of rows first..last (inclusive) of a memory store that the system allocator
  // mapped; nothing for other stores. The rows read as before: only where the pages come from changes.
  void FaultInRows(int first, int last);
  void FreeImage();  // releases pixels and alpha channel, keeps the settings

  // ---- rows and pixels (row 0 = top)
  uint8_t* Scanline(int row) override;
  uint8_t* GetRow(int row);
  void FreeRow(int row);
  template <typename T>
  T* PPixel(int x, int y) {
    return reinterpret_cast<T*>(Scanline(y)) + x;
  }
  TRGB& Pixels_ie24RGB(int x, int y) { return *PPixel<TRGB>(x, y); }
  TRGBA& Pixels_ie32RGB(int x, int y) { return *PPixel<TRGBA>(x, y); }
  TRGB48& Pixels_ie48RGB(int x, int y) { return *PPixel<TRGB48>(x, y); }
  TCMYK& Pixels_ieCMYK(int x, int y) { return *PPixel<TCMYK>(x, y); }
  TCIELab& Pixels_ieCIELab(int x, int y) { return *PPixel<TCIELab>(x, y); }
  uint8_t& Pixels_ie8(int x, int y) { return *PPixel<uint8_t>(x, y); }
  uint16_t& Pixels_ie16g(int x, int y) { return *PPixel<uint16_t>(x, y); }
  float& Pixels_ie32f(int x, int y) { return *PPixel<float>(x, y); }
  bool Pixels_ie1g(int x, int y);
  void SetPixels_ie1g(int x, int y, bool white);
  // Any pixel as a TRGB (palette applied, greys expanded); ignores the display adjustments.
  TRGB GetPixelRGB(int x, int y);

  // ---- copying
  void Assign(const TIEBaseBitmap* source) override { AssignEx(source, true); }
  void AssignEx(const TIEBaseBitmap* source, bool assignParams);
  void AssignImage(const TIEBaseBitmap* source) override;
  void CopyPaletteTo(TIEBaseBitmap* dest) const override;
  // Moves this bitmap's store, geometry, palette and alpha channel into dest (which is emptied
  // first); this bitmap is left empty. Used by format, size and location changes.
  void MoveStoreTo(TIEBitmap& dest);

  // ---- format check (see the preference table in the implementation)
  bool CheckFormat(TIEPixelFormats allowed, bool autoConvert);

  // ---- filling and palette
  void Fill(double value);
  TRGB* GetPaletteBuffer() override { return fRGBPalette.data(); }
  TRGB GetPalette(int index) const override;
  void SetPalette(int index, TRGB value) override;
  int GetPaletteLen() const override { return static_cast<int>(fRGBPalette.size()); }
  int GetPaletteUsed() const override { return fPaletteUsed; }
  void SetPaletteUsed(int n) override { fPaletteUsed = n; }
  std::vector<TRGB>& Palette() { return fRGBPalette; }
  const std::vector<TRGB>& Palette() const { return fRGBPalette; }

  // ---- alpha channel
  TIEBitmap* AlphaChannel();  // creates an opaque one when missing
  TIEBitmap* AlphaChannelOpt() const { return fAlphaChannel.get(); }
  bool HasAlphaChannel(bool validate = false);
  void RemoveAlphaChannel(bool merge = false, TColor backgroundColor = clWhite);
  TIEAlphaLocation AlphaLocation() const { return fPixelFormat == ie32RGB ? fAlphaLocation : iaAlphaChannel; }
  void SetAlphaLocation(TIEAlphaLocation l);
  bool IsAlpha() const { return fIsAlpha; }
  uint8_t& Alpha(int x, int y) { return AlphaChannel()->Pixels_ie8(x, y); }
  bool Full() const { return fFull; }
  void SetFull(bool v) { fFull = v; }
  void SyncFull();  // recomputes Full: every stored byte is 255

  // ---- change notification
  void Changed();
  bool Modified() const { return fModified; }
  void SetModified(bool v) { fModified = v; }
  bool ModifiedUpdateLayer() const { return fModified_UpdateLayer; }
  void SetModifiedUpdateLayer(bool v) { fModified_UpdateLayer = v; }
  std::function<void(TIEBitmap* sender)> OnChanged;
  std::function<void(TIEBitmap* sender, int percent)> OnProgress;

  // ---- display adjustments (applied only when rendering)
  void SetChannelOffset(TIEChannel ch, int value);
  int GetChannelOffset(TIEChannel ch) const { return fChannelOffset[ch]; }
  int ChannelOffset(TIEChannel ch) const { return fChannelOffset[ch]; }
  bool EnableChannelOffset() const { return fEnableChannelOffset; }
  void FixChannelOffset();
  int Contrast() const { return fContrast; }
  void SetContrast(int v);
  double BlackValue() const { return fBlackValue; }
  double WhiteValue() const { return fWhiteValue; }
  void SetBlackValue(double v) { fBlackValue = v; }
  void SetWhiteValue(double v) { fWhiteValue = v; }
  TIEMask* AdjustmentsMask();  // created on first read
  TIEMask* AdjustmentsMaskOpt() const { return fAdjustmentsMask.get(); }
  std::vector<TRGB>& ColorMap() { return fColorMap; }
  const std::vector<TRGB>& ColorMap() const { return fColorMap; }

  // ---- rendering into an ie24RGB bitmap (blend operations come from the layer compositing)
  void RenderToTIEBitmap(TIEBitmap* dest, std::vector<int>*& xLUT, std::vector<int>*& yLUT,
                         const TRect* updRect, int xDst, int yDst, int dxDst, int dyDst, int xSrc, int ySrc,
                         int dxSrc, int dySrc, bool enableAlpha, bool solidBackground, int transparency,
                         TResampleFilter filter, bool freeTables, TIERenderOperation renderOperation,
                         double opacity);
  // What RenderToTIEBitmap draws, prepared and not yet drawn (caller tables are read, none handed back;
  // a bitmap drawn into itself is copied now). Null when nothing would be drawn.
  std::unique_ptr<TIERenderPlan> PlanRender(TIEBitmap* dest, const std::vector<int>* xLUT,
                                            const std::vector<int>* yLUT, const TRect* updRect, int xDst,
                                            int yDst, int dxDst, int dyDst, int xSrc, int ySrc, int dxSrc,
                                            int dySrc, bool enableAlpha, bool solidBackground,
                                            int transparency, TResampleFilter filter,
                                            TIERenderOperation renderOperation, double opacity);
  void RenderToTIEBitmapEx(TIEBitmap* dest, int xDst, int yDst, int dxDst, int dyDst, int xSrc, int ySrc,
                           int dxSrc, int dySrc, bool enableAlpha, int transparency, TResampleFilter filter,
                           TIERenderOperation renderOperation, double opacity);
  void DrawToTIEBitmap(TIEBitmap* dest, int xDest, int yDest);
  void DrawToTIEBitmap(TIEBitmap* dest, int xDest, int yDest, int transparency, TIERenderOperation op);

  // ---- I/O parameters carried by the bitmap (created and copied by the I/O subsystem)
  std::shared_ptr<TIOParams>& IOParamsHolder() { return fIOParams; }
  bool ParamsEnabled() const { return fParamsEnabled; }
  void SetParamsEnabled(bool v) { fParamsEnabled = v; }
  // Installed by the I/O subsystem: copies the I/O parameters in AssignEx.
  static void (*sCopyIOParams)(TIEBitmap& dest, const TIEBitmap& source);

  // The view that owns this bitmap, if any (opaque here).
  void* Owner() const { return fOwner; }
  void SetOwner(void* o) { fOwner = o; }

 private:
  bool CreateStore();  // steps 3a..3h of the allocation
  void ReleaseStore();
  void ReleaseAll();  // store and alpha channel
  bool AllocateFileStore(int64_t size);
  bool AllocateMemoryStore(int64_t size);
  bool AllocateFragments();
  uint8_t* StoredRow(int r);  // r is the storage row (origin already applied); memory locations only
  int StorageRow(int row) const { return fOrigin == ieboBOTTOMLEFT ? row : fHeight - 1 - row; }
  void CopyRowsFrom(TIEBitmap& source);            // same geometry (or clipped), row by row
  void ClearOutside(int keptRows, int keptWidth);  // zeroes what a canvas resize added
  void UnmapFileRows();
  void CopyAdjustmentsFrom(const TIEBitmap& src);

  // Store
  std::unique_ptr<TIEFileBuffer> fMemMap;
  void* fWorkingMap = nullptr;
  int fWorkingRow = -1;                            // the row fWorkingMap holds
  std::vector<std::pair<void*, int>> fMappedRows;  // GetRow buffers and their rows
  uint8_t* fMemory = nullptr;
  void* fRealMemory = nullptr;
  size_t fRealSize = 0;
  TIEAllocSource fRealSource = TIEAllocSource::Heap;
  std::vector<void*> fFragments;
  size_t fFragmentSize = 0;
  int fFragmentsCount = 0;
  int fRowsPerFragment = 0;
  std::vector<uint8_t> fTBitmapStore;  // stand-in for the operating-system bitmap

  std::vector<TRGB> fRGBPalette;
  int fPaletteUsed = 256;
  std::unique_ptr<TIEBitmap> fAlphaChannel;

  TIEBitmapOrigin fOrigin = ieboBOTTOMLEFT;
  int fWidth = 0, fHeight = 0, fBitCount = 0, fChannelCount = 0;
  int64_t fRowLen = 0;
  TIEPixelFormat fPixelFormat = ieNull;
  bool fIsAlpha = false;
  TIELocation fLocation = ieFile;
  bool fFull = false;
  int64_t fMinFileSize = 0;
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  double fBlackValue = 0, fWhiteValue = 0;
  std::array<int, 3> fChannelOffset{0, 0, 0};
  bool fEnableChannelOffset = false;
  int fContrast = 0;
  std::unique_ptr<TIEMask> fAdjustmentsMask;
  std::vector<TRGB> fColorMap;
  int fBitAlignment = 32;
  TIEMemoryAllocator fMemoryAllocator = iemaAuto;
  bool fFaultInOnAllocate = true;
  bool fFullReallocate = true;
  bool fModified = false;
  void* fOwner = nullptr;
  std::shared_ptr<TIOParams> fIOParams;
  bool fParamsEnabled = false;
  TIEAlphaLocation fAlphaLocation = iaAlphaChannel;
  bool fModified_UpdateLayer = false;

  friend void IEConvertPixelFormat(TIEBitmap& dest, TIEBitmap& source);
};

// Row length for a width, bits per pixel and alignment (in bits).
int64_t IEComputeRowLen(int width, int bitCount, int bitAlignment);
// The automatic temporary-file threshold (physical memory / 1.1, or 32 MiB when unknown).
int64_t IEDefaultMinFileSize();
// Releases the pixels of bitmaps that are no longer needed on a short-lived helper thread: unmapping a
// few hundred megabytes of pictures then overlaps what the caller does next (saving the result, say)
// instead of holding it up. The stores are taken over at once and the bitmaps left empty; small ones,
// or all of them when no thread can be had, are released here and now.
void IEReleaseInBackground(const std::vector<TIEBitmap*>& bitmaps);
