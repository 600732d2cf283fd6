#pragma once
// Layers of a view: the base class TIELayer with every property a layer carries, and the image layer
// TIEImageLayer, which owns a TIEBitmap and draws it at its position with its blend operation.
// The list that holds them is the view model TIEView (layers/ieview.h), which a layer reaches only
// through TIELayerOwner below: the view sits above its layers.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/iexBitmaps.h"

class TIELayer;

// What a layer needs of the list it belongs to (TIEView implements it).
class TIELayerOwner {
 public:
  virtual ~TIELayerOwner() = default;
  // Index of a layer in the list, or -1.
  virtual int IndexOfLayer(const TIELayer* layer) const = 0;
  // Layer 0, which aligned positions follow, or nullptr for an empty list.
  virtual const TIELayer* BaseLayer() const = 0;
  // Whether several layers may be selected at once; when not, the current layer is the selected one.
  virtual bool LayersMultiSelect() const = 0;
  virtual int LayersCurrent() const = 0;
  // Called by layer property setters.
  virtual void LayerPropertyChanged(TIELayer* layer) = 0;
  // Called by an image layer whose bitmap object was replaced.
  virtual void LayerBitmapReplaced(TIELayer* layer) = 0;
};

enum TIELayerKind : uint8_t {
  ielkImage = 0,
  ielkShape = 1,
  ielkLine = 2,
  ielkPolyline = 3,
  ielkText = 4,
  ielkAngle = 5,
};

enum TIELayerEvent : uint8_t {
  ielSelected = 0,
  ielMoved = 1,
  ielResized = 2,
  ielMoving = 3,
  ielResizing = 4,
  ielRotating = 5,
  ielRotated = 6,
  ielBeginResizing = 7,
  ielBeginRotating = 8,
  ielBeginMoving = 9,
  ielDeselected = 10,
  ielEdited = 11,
  ielBeginCreating = 12,
  ielCreating = 13,
  ielCreated = 14,
  ielAction = 15,
  ielLeftClicked = 16,
  ielRightClicked = 17,
  ielDblClicked = 18,
  ielMouseOver = 19,
  ielEditedPoints = 20,
  ielAddedPoint = 21,
  ielMovedPoint = 22,
  ielArranged = 23,
  ielBeforeRemove = 24,
  ielRemoved = 25,
  ielEditedProps = 26,
  ielTextEditorClick = 27,
  ielTextEditorChange = 28,
  ielNewLayer = 29,
  ielMerged = 30,
  ielGrouped = 31,
};

enum TIEFlipDirection : uint8_t { fdNone = 0, fdHorizontal = 1, fdVertical = 2 };

// Position values that align a layer to layer 0 instead of placing it.
constexpr int32_t IELayerPosAlignLeft = 2147483636;    // left edge at layer 0's left edge
constexpr int32_t IELayerPosAlignCenter = 2147483637;  // centred on layer 0
constexpr int32_t IELayerPosAlignRight = 2147483638;   // right edge at layer 0's right edge

// Soft shadow and inner glow (stored with the layer, never drawn by this system).
struct TIELayerShadow {
  bool Enabled = false;
  double Radius = 3;
  double OffsetX = 2, OffsetY = 2;
  int32_t Intensity = 100;
  TRGB Color{0, 0, 0};
};

// The text styling record every layer carries (stored, not drawn here).
struct TIETextStyling {
  int32_t BorderWidth = 0;
  TColor BorderColor = clBlack;
  uint8_t BorderLineJoin = 0;
  int32_t FillTransparency = 255;
  int32_t FillTransparency2 = 255;
  TColor FillColor2 = clNone;
  uint8_t FillGradient = 0;
};

// The magnification record of an image layer (stored, not drawn here).
struct TIELayerMagnify {
  bool Enabled = false;
  double Rate = 2;
  uint8_t Style = 0;
  uint8_t Source = 0;
};

class TIELayer {
 public:
  explicit TIELayer(TIELayerOwner* owner);
  virtual ~TIELayer();
  TIELayer(const TIELayer&) = delete;
  TIELayer& operator=(const TIELayer&) = delete;

  // ---- virtual operations
  virtual TIEBitmap* GetBitmap() { return nullptr; }
  // Copies the layer's picture into dest (createWidth / createHeight -1: the layer's own size).
  virtual bool CopyToBitmap(TIEBitmap* dest, int createWidth = -1, int createHeight = -1,
                            bool enableAlpha = true, bool useDisplayAR = true) = 0;
  // Draws the layer into dstBitmap (see TIEBitmap::RenderToTIEBitmap for the geometry arguments).
  // Lookup tables built on the way are handed back through xLUT / yLUT when those were nullptr; the
  // caller deletes them.
  virtual void PaintTo(TIEBitmap* dstBitmap, int lyrIdx, std::vector<int>*& xLUT, std::vector<int>*& yLUT,
                       const TRect* updRect, int xDst, int yDst, int dxDst, int dyDst, int xSrc, int ySrc,
                       int dxSrc, int dySrc, bool fastDrawingActive, bool enableAlpha, bool solidBackground,
                       TResampleFilter filter, TResampleFilter rotationFilter, bool resizingLayer) = 0;
  // Refreshes the layer after its bitmap was changed.
  virtual void Update(bool forceUpdate = false);
  // Restores every default except the name.
  virtual void SetDefaults();

  TIEBitmap* Bitmap() { return GetBitmap(); }
  TIELayerKind Kind() const { return fKind; }
  TIELayerOwner* Owner() const { return fOwner; }
  void SetOwner(TIELayerOwner* v) { fOwner = v; }
  // This layer's index in its view, or -1.
  int LayerIndex() const;

  // ---- properties (setters mark the layer modified and drop its cached drawing)
  const std::string& Name() const { return fName; }
  void SetName(const std::string& v);
  bool Visible() const { return fVisible; }
  void SetVisible(bool v);
  bool VisibleBox() const { return fVisibleBox; }
  void SetVisibleBox(bool v);
  int Transparency() const { return fTransparency; }
  void SetTransparency(int v);
  double Opacity() const { return fOpacity; }
  void SetOpacity(double v);
  bool Cropped() const { return fCropped; }
  void SetCropped(bool v);
  bool Locked() const { return fLocked; }
  void SetLocked(bool v);
  bool Selectable() const { return fSelectable; }
  void SetSelectable(bool v);
  TIERenderOperation Operation() const { return fOperation; }
  void SetOperation(TIERenderOperation v);
  // With multi-selection off this reports whether the layer is the view's current layer.
  bool Selected() const;
  void SetSelected(bool v);
  bool SelectedField() const { return fSelected; }
  int GroupIndex() const { return fGroupIndex; }
  void SetGroupIndex(int v);
  bool IsMask() const { return fIsMask; }
  void SetIsMask(bool v);
  double Rotate() const { return fRotate; }
  void SetRotate(double v);
  TIEFlipDirection Flip() const { return fFlip; }
  void SetFlip(TIEFlipDirection v);
  bool AntiAlias() const { return fAntiAlias; }
  void SetAntiAlias(bool v);

  // ---- position and size
  int PosX() const;
  int PosY() const;
  void SetPosX(int v);  // three reserved values align to layer 0 (see IELayerPosAlign*)
  void SetPosY(int v);
  double PosXD() const { return fPosX; }
  double PosYD() const { return fPosY; }
  void SetPosXD(double v);
  void SetPosYD(double v);
  virtual double WidthD() const;
  virtual double HeightD() const;
  int Width() const;  // WidthD rounded (ties to even), at least 1
  int Height() const;
  void SetWidth(int v);  // stores the displayed size; the layer is then drawn scaled
  void SetHeight(int v);
  void SetWidthD(double v);
  void SetHeightD(double v);
  double ResizedWidth() const { return fResizedWidth; }
  double ResizedHeight() const { return fResizedHeight; }
  TRect ClientAreaBox() const { return fClientAreaBox; }
  void SetClientAreaBox(const TRect& r) { fClientAreaBox = r; }

  // ---- modification state
  bool Modified() const { return fModified; }
  void SetModified(bool v) { fModified = v; }
  double ModifiedDate() const { return fModifiedDate; }  // days since 1899-12-30, local time
  void SetModifiedDate(double v) { fModifiedDate = v; }
  bool Updating() const { return fUpdating; }
  void SetUpdating(bool v) { fUpdating = v; }
  bool CachedDrawBitmapValid() const { return fCachedDrawBitmapValid; }
  const std::array<uint8_t, 16>& Guid() const { return fGuid; }
  void SetGuid(const std::array<uint8_t, 16>& g) { fGuid = g; }

  // ---- properties stored with the layer but not drawn by this system (kept for layer files)
  std::string Hint, URL;
  double FillOpacity = 1.0;
  bool MaskInverted = false;
  bool DrawOuter = false;
  double RotateCenterX = 0.5, RotateCenterY = 0.5;
  int32_t AlphaEdgeFeathering = 0;
  bool AspectRatioLocked = false;
  double OriginalAspectRatio = 0;
  int32_t Tag = 0;
  TColor BorderColor = clBlack;
  int32_t BorderWidth = 1;
  TColor FillColor = clWhite;
  TColor FillColor2 = clNone;
  uint8_t FillGradient = 0;
  TIELayerShadow SoftShadow;
  TIELayerShadow InnerGlow;
  TIETextStyling TextStyling;
  uint8_t RulerMode = 0, RulerUnits = 0, ScaleLocking = 0;
  std::vector<uint8_t> UserData;
  int32_t LayerSize = 0;  // byte count of the layer's last stored record

 protected:
  // The common tail of every property setter.
  void LayerChanged();

  bool fUpdating = false;
  std::unique_ptr<TIEBitmap> fCachedDrawBitmap;
  bool fCachedDrawBitmapValid = false;
  TIELayerKind fKind = ielkImage;
  bool fIsMask = false;
  double fRotate = 0;
  TIEFlipDirection fFlip = fdNone;
  bool fAntiAlias = true;
  double fPosX = 0, fPosY = 0;
  bool fModified = false;
  double fModifiedDate = 0;
  std::string fName;
  std::array<uint8_t, 16> fGuid{};
  bool fVisible = true;
  bool fVisibleBox = true;
  int fTransparency = 255;
  double fOpacity = 1.0;
  bool fCropped = false;
  bool fLocked = false;
  bool fSelectable = true;
  TIERenderOperation fOperation = ielNormal;
  bool fSelected = false;
  int fGroupIndex = 0;
  double fResizedWidth = 0, fResizedHeight = 0;
  TRect fClientAreaBox;
  TIELayerOwner* fOwner = nullptr;

 private:
  void SetPosChecked(double newX, double newY);
  double AlignedPos(int v, bool horizontal) const;
};

class TIEImageLayer : public TIELayer {
 public:
  // A new bitmap with templateBitmap's size, format and location (pixels not copied); without a
  // template an empty bitmap.
  explicit TIEImageLayer(TIELayerOwner* owner, const TIEBitmap* templateBitmap = nullptr);
  // The layer takes bitmap over.
  TIEImageLayer(TIELayerOwner* owner, std::unique_ptr<TIEBitmap> bitmap);
  // An empty layer with an ie24RGB bitmap of width x height.
  TIEImageLayer(TIELayerOwner* owner, int width, int height);
  ~TIEImageLayer() override;

  TIEBitmap* GetBitmap() override { return fBitmap.get(); }
  bool CopyToBitmap(TIEBitmap* dest, int createWidth = -1, int createHeight = -1, bool enableAlpha = true,
                    bool useDisplayAR = true) override;
  void PaintTo(TIEBitmap* dstBitmap, int lyrIdx, std::vector<int>*& xLUT, std::vector<int>*& yLUT,
               const TRect* updRect, int xDst, int yDst, int dxDst, int dyDst, int xSrc, int ySrc, int dxSrc,
               int dySrc, bool fastDrawingActive, bool enableAlpha, bool solidBackground,
               TResampleFilter filter, TResampleFilter rotationFilter, bool resizingLayer) override;
  double WidthD() const override;
  double HeightD() const override;
  // What PaintTo draws, prepared to be drawn band by band (TIEBitmap::PlanRender with the layer's blend
  // operation, transparency and opacity); records the drawn box as PaintTo does. Null when nothing
  // would be drawn.
  std::unique_ptr<TIERenderPlan> PlanPaint(TIEBitmap* dstBitmap, const TRect* updRect, int xDst, int yDst,
                                           int dxDst, int dyDst, bool enableAlpha, TResampleFilter filter);

  // Replaces the layer's bitmap; the layer owns the new one.
  void SetBitmap(std::unique_ptr<TIEBitmap> bitmap);
  TResampleFilter ResampleFilter() const { return fResampleFilter; }
  void SetResampleFilter(TResampleFilter f);
  bool UseResampleFilter() const { return fUseResampleFilter; }
  void SetUseResampleFilter(bool v);
  TColor ApplySmoothing() const { return fApplySmoothing; }
  void SetApplySmoothing(TColor c) { fApplySmoothing = c; }
  TIELayerMagnify Magnify;

 private:
  TResampleFilter fResampleFilter = rfNone;
  bool fUseResampleFilter = false;
  std::unique_ptr<TIEBitmap> fBitmap;
  TColor fApplySmoothing = clNone;
};
