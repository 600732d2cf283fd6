#pragma once
// TIEView: the headless view model. It owns the layer list (layer 0 is always the background image
// layer), knows the current layer and the view's background colour, zoom and client size (for the
// automatic placement of new layers), draws and merges its layers, and owns its own processing and
// I/O objects. Mouse rules work in bitmap coordinates, so a window only converts and forwards its
// mouse events, and tests can drag layers without a display. Nothing here paints to a screen:
// Update() asks whoever shows the view (OnRepaint) to paint it again.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/iexBitmaps.h"
#include "io/ieio.h"
#include "layers/iexLayers.h"
#include "proc/ieproc.h"

// Layer behaviour switches (a set).
enum TIELayerOption : uint32_t {
  loAllowMultiSelect = 1u << 0,
  loAutoUndoChangesByCode = 1u << 1,
  loSnapToPos = 1u << 2,
  loPreventOutOfBounds = 1u << 3,
};
using TIELayerOptions = uint32_t;

// What the mouse may do with layers (a set); the channel editor uses mlMoveLayers alone.
enum TIEMouseInteractLayersItem : uint32_t {
  mlMoveLayers = 1u << 0,
  mlResizeLayers = 1u << 1,
  mlRotateLayers = 1u << 2,
  mlCreateImageLayers = 1u << 3,
};
using TIEMouseInteractLayers = uint32_t;

enum TIEMouseButton : uint8_t { iembLeft = 0, iembRight = 1 };

// Why the view was last refreshed.
enum TIEUpdateReason : uint8_t { ieurDefault = 0, ieurImageEdited = 1, ieurIO = 2, ieurLayers = 3 };

class TIEView : public TIEProcView, public TIEIOViewTarget, public TIELayerOwner {
 public:
  TIEView();
  ~TIEView() override;

  // ---- the current picture
  // The current layer's bitmap (layer 0's when the current layer is not an image layer).
  TIEBitmap* IEBitmap() override { return fIEBitmap; }
  bool IsValidBitmap() override { return fIEBitmap != nullptr; }
  TColor Background() const { return fBackground; }
  void SetBackground(TColor c) { fBackground = c; }
  bool EnableAlphaChannel() const { return fEnableAlphaChannel; }
  void SetEnableAlphaChannel(bool v) { fEnableAlphaChannel = v; }
  // Fills the current bitmap with the background colour, keeping its size, and drops its alpha.
  void Clear();
  // Makes the current bitmap 1 x 1 ie24RGB in the background colour.
  void Blank();
  // Repaint request: raises OnRepaint.
  void Update();
  // Signals that the image changed (geometry or pixels): raises OnImageChange.
  void ImageChange();
  // Signals that the current bitmap changed: processing and I/O objects pick it up again.
  void BitmapChange();
  TIEUpdateReason UpdateReason() const { return fUpdateReason; }
  void SetUpdateReason(TIEUpdateReason r) { fUpdateReason = r; }
  // What the view's processing or I/O object is doing (0 = idle).
  int CurrentTask() const { return fCurrentTask; }
  void SetCurrentTask(int task) override { fCurrentTask = task; }
  void ImageEdited() override;

  // ---- geometry supplied by whoever shows the view
  int ClientWidth() const { return fClientWidth; }
  int ClientHeight() const { return fClientHeight; }
  void SetClientSize(int width, int height);
  double Zoom() const { return fZoomX; }  // per cent
  void SetZoom(double percent);
  double ZoomX() const { return fZoomX; }
  double ZoomY() const { return fZoomY; }
  void SetZoomX(double percent);
  void SetZoomY(double percent);
  int ViewX() const { return fViewX; }  // scroll position, bitmap pixels
  int ViewY() const { return fViewY; }
  void SetViewXY(int x, int y);

  // ---- selection (processing operations honour it)
  TIEMask* SelectionMask() override { return fSelected ? &fSelectionMask : nullptr; }
  bool Selected() const { return fSelected; }
  // Selects a rectangle of the current bitmap (x2, y2 exclusive); an empty rectangle deselects.
  void Select(int x1, int y1, int x2, int y2);
  void Deselect();

  // ---- the layer list
  int LayersCount() const { return static_cast<int>(fLayers.size()); }
  // Raises EIEException "Index out of bounds (%d)" for an index outside 0..LayersCount-1.
  TIELayer* GetLayer(int idx) const;
  TIELayer* Layers(int idx) const { return GetLayer(idx); }
  TIELayer* CurrentLayer() const;
  int LayersCurrent() const override { return fLayersCurrent; }
  // Selects a layer from code: no layer notification; an invalid index changes nothing.
  void SetLayersCurrent(int idx);
  // Making a layer current with all four arguments (user action, repaint, deselect the others).
  // Answers whether the current layer or the selection changed.
  bool SetLayersCurrentEx(int idx, bool userAction, bool repaint, bool deselectOthers);
  // PosX / PosY -1 place the layer automatically; Width / Height 0 take the current bitmap's size.
  int LayersAdd(TIELayerKind kind = ielkImage, int posX = -1, int posY = -1, int width = 0, int height = 0);
  int LayersInsert(int position, TIELayerKind kind = ielkImage, int posX = -1, int posY = -1, int width = 0,
                   int height = 0);
  int LayersAddEx(TIELayerKind kind, int posX, int posY, int width, int height, TIEBitmap* srcBitmap,
                  bool doCopyBitmap, bool doSaveUndo, bool assignDefaults, bool selLayer);
  int LayersInsertEx(int position, TIELayerKind kind, int posX, int posY, int width, int height,
                     TIEBitmap* srcBitmap, bool doCopyBitmap, bool doSaveUndo, bool assignDefaults,
                     bool selLayer);
  // Removes and frees every layer but layer 0; with clearLayer0 also resets and clears layer 0.
  void LayersClear(bool clearLayer0 = true);
  // Removes and frees one layer (layer 0 is never removed).
  void LayersRemove(int idx);
  // The bounding rectangle of the layers: Left/Top = x/y, Right/Bottom = x + width / y + height.
  TRect LayersRect(bool selOnly = false, bool excludeLayer0 = false) const;
  // Draws every visible layer into destination (converted to ie24RGB first). With adjustBitmap the
  // destination takes the size of LayersRect and the layers' top-left corner lands at (0, 0).
  void LayersDrawTo(TIEBitmap* destination, bool adjustBitmap = true);
  // Replaces all layers by one image layer holding their composite: the layers where they lie, in a
  // picture the size of LayersRect (a moved layer widens it), placed at LayersRect's top-left corner.
  void LayersMergeAll(bool alphaCompositing = false);
  // Rows top..bottom-1 of that composite, drawn into dest (ie24RGB, of LayersRect's size): the
  // background where layer 0 does not paint opaquely, then every visible layer with LayersRect's
  // top-left corner at (0, 0) of dest. Drawing the rows band by band gives the same pixels as all at
  // once. It reads the layers and changes none of their properties (only each layer's record of its
  // last drawn box), so it may run on a worker thread while nothing else draws or edits the layers.
  void DrawMergedRows(TIEBitmap* dest, int top, int bottom);
  // The one compositing routine behind LayersDrawTo, LayersMergeAll, layer-file previews and the
  // window's views: draws the visible layers from firstLayer up into dest (ie24RGB), honouring each
  // layer's blend operation, transparency, opacity, display adjustments and cropping to layer 0. A
  // layer-space point (x, y) lands at ((x - OriginX) * Scale, (y - OriginY) * Scale) of dest; pixels no
  // layer covers keep their colour. At Scale 1 layers are sampled exactly (resized layers with their
  // filter); at other scales by nearest neighbour, which callers filter further if they need to.
  // clip, when given, is the part of dest drawn into (Right and Bottom exclusive); the rest is left.
  struct TViewport {
    double OriginX = 0, OriginY = 0;
    double Scale = 1;
  };
  void DrawLayers(TIEBitmap* dest, const TViewport& viewport, int firstLayer = 0,
                  const TRect* clip = nullptr);

  TIELayerOptions LayerOptions() const { return fLayerOptions; }
  void SetLayerOptions(TIELayerOptions o) { fLayerOptions = o; }
  int MinBitmapSize() const { return fMinBitmapSize; }
  void SetMinBitmapSize(int v) { fMinBitmapSize = v; }
  bool LayersCropped() const { return fLayersCropped; }
  void SetLayersCropped(bool v) { fLayersCropped = v; }
  int NextLayerPosition() const { return fNextLayerPosition; }
  // "Property=Value" lines applied to every new layer (Name, Visible, VisibleBox, Transparency,
  // Opacity, Locked, Selectable, Operation, Cropped, GroupIndex); empty = none.
  std::vector<std::string>& LayerDefaults() { return fLayerDefaults; }
  // Set by layer property setters; cleared when the layers are next drawn for display.
  bool LayersChanging() const { return fLayersChanging; }
  void SetLayersChanging(bool v) { fLayersChanging = v; }

  // ---- owned helpers, created on first use
  TIEProc* Proc();
  TIEIO* IO();

  // ---- mouse rules, in bitmap pixels of layer 0's coordinate space
  TIEMouseInteractLayers MouseInteractLayers() const { return fMouseInteractLayers; }
  void SetMouseInteractLayers(TIEMouseInteractLayers m) { fMouseInteractLayers = m; }
  // The topmost visible, selectable layer under (x, y) within a tolerance of 2 screen pixels, or -1.
  int FindLayerAt(int x, int y) const;
  void MouseDown(int x, int y, bool shift = false, TIEMouseButton button = iembLeft);
  void MouseMove(int x, int y);
  void MouseUp(int x, int y);
  bool IsMovingLayers() const { return fMoving; }

  // ---- events
  std::function<void(TIEView* sender, int layer, TIELayerEvent event)> OnLayerNotify;
  std::function<void(TIEView* sender, int layer, TIELayerEvent event)> OnLayerNotifyEx;
  std::function<void(TIEView* sender)> OnLayerSelectionChange;
  std::function<void(TIEView* sender, int index, TIELayerKind kind)> OnNewLayer;
  std::function<void(TIEView* sender)> OnRepaint;
  std::function<void(TIEView* sender)> OnImageChange;
  // Copied into the view's processing object when it is created.
  std::function<void(TIEProc* sender, int percent)> OnProgress;
  std::function<void(TIEProc* sender)> OnFinishWork;
  std::function<void(TIEProc* sender, TIEUndoSource source)> OnSaveUndo;
  std::function<void(TIEProc* sender, bool isUndo, TIEUndoSource source, bool& handled)> OnUndoRedo;

  // ---- what an attached I/O object needs (TIEIOViewTarget)
  TIEBitmap* IOCurrentBitmap() override { return fIEBitmap; }
  void IOSelectLayer0() override { SetLayersCurrent(0); }
  TColor IOBackground() override { return fBackground; }
  void IOUpdate() override;
  void IOWorkNotify(TIEIOWorkType kind) override;
  void IOClearModified(bool all) override;
  void IOSubscribe(TIEIO* io) override;
  void IOUnsubscribe(TIEIO* io) override;
  void IOMoveCurrentLayer(int x, int y) override;
  int IOLayerCount() override { return LayersCount(); }
  void IOTaskChanged(TIETask task) override { fCurrentTask = static_cast<int>(task); }
  // Raised after the view's I/O object loaded a picture into it.
  std::function<void(TIEView* sender)> OnImageLoaded;

  // The notification dispatcher behind OnLayerNotify / OnLayerNotifyEx.
  void DoLayerNotify(int layer, TIELayerEvent event);
  // ---- what its layers need (TIELayerOwner)
  void LayerPropertyChanged(TIELayer* layer) override;
  int IndexOfLayer(const TIELayer* layer) const override;
  void LayerBitmapReplaced(TIELayer* layer) override;
  const TIELayer* BaseLayer() const override { return fLayers.empty() ? nullptr : fLayers.front().get(); }
  bool LayersMultiSelect() const override { return (fLayerOptions & loAllowMultiSelect) != 0; }

 private:
  void ClearLayers(bool clearLayer0, bool fillLayer0);
  // Empties the bitmaps of the layers just merged (layer 0's too when the composite replaces it) and
  // releases their pixels on a helper thread.
  void ReleaseMergedPictures(bool withLayer0);
  // DrawLayers with beforeBand(top, bottom) run on each band of destination rows before the layers are
  // drawn into it (or once on all the rows, when the layers are drawn one after the other).
  void DrawLayersInBands(TIEBitmap* dest, const TViewport& viewport, int firstLayer, const TRect* clip,
                         const std::function<void(int top, int bottom)>& beforeBand);
  bool Layer0DrawsAsStored();
  bool Layer0PaintsItsBoxOpaquely() const;
  bool Layer0IsPlainNormalPicture() const;
  void MergeWithAlpha();
  void ApplyLayerDefaults(TIELayer* layer);
  void FillWithBackground(TIEBitmap* bitmap);
  void EndMouseInteraction();

  std::vector<std::unique_ptr<TIELayer>> fLayers;
  int fLayersCurrent = 0;
  TIEBitmap* fIEBitmap = nullptr;
  int fNextLayerPosition = 0;
  std::vector<std::string> fLayerDefaults;
  TIELayerOptions fLayerOptions = loAllowMultiSelect;
  int fMinBitmapSize = 2;
  bool fLayersCropped = false;
  bool fLayersChanging = false;

  TColor fBackground = clWhite;
  bool fEnableAlphaChannel = true;
  int fClientWidth = 0, fClientHeight = 0;
  double fZoomX = 100, fZoomY = 100;
  int fViewX = 0, fViewY = 0;
  TIEUpdateReason fUpdateReason = ieurDefault;
  int fCurrentTask = 0;

  bool fSelected = false;
  TIEMask fSelectionMask;

  std::unique_ptr<TIEProc> fProc;
  std::unique_ptr<TIEIO> fIO;
  std::vector<TIEIO*> fIOSubscribers;

  TIEMouseInteractLayers fMouseInteractLayers = mlMoveLayers;
  bool fMouseDown = false;
  bool fMoving = false;
  int fHitLayer = -1;
  double fHitStartX = 0, fHitStartY = 0;
  TIEMouseButton fButton = iembLeft;
  int fLastX = 0, fLastY = 0;
};
