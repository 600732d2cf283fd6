#pragma once
// The channel stack of "Get RGB Channels": a picture split into three tinted layers (blue drawn
// normally as layer 0, green and red ORed over it), so that with every layer at (0, 0) and no
// brightness the composite is the picture itself. The window, rgbchan, the tests and the benchmarks
// all build it here.
#include <array>
#include <memory>

#include "bitmap/iexBitmaps.h"
#include "platform/iework.h"

class TIEView;

struct TIEChannelLayerInfo {
  const char* Name;
  TIEChannel Channel;
  TIERenderOperation Operation;
};

constexpr int kIEChannelLayerCount = 3;

// The channel layers in layer order: "Blue Channel" (ielNormal), "Green Channel" and "Red Channel"
// (ielOR). Layer index and thumbnail index are the same number.
const std::array<TIEChannelLayerInfo, kIEChannelLayerCount>& IEChannelLayers();

// The three tinted channel bitmaps of picture, in layer order: each ie24RGB of the picture's size with
// its channel in its own component and the other two components 0. A picture in another pixel format
// is read as 24-bit colour; its display adjustments are ignored, as the stored pixels are what is split.
// Null entries when memory runs out, or when hooks asked to stop (progress and the stop request are
// looked at once per band of rows).
std::array<std::unique_ptr<TIEBitmap>, kIEChannelLayerCount> IEMakeChannelBitmaps(
    TIEBitmap& picture, const TIEWorkHooks* hooks = nullptr);

// Replaces the view's layers by the channel stack of picture: layer 0 (which keeps its bitmap object)
// becomes the blue layer, two new image layers the green and the red one, all at (0, 0) with no
// brightness; the red layer is current. Raises EIEException when memory for the channels runs out.
// The caller repaints.
void IEBuildChannelLayers(TIEView& view, TIEBitmap& picture);

// The same with channel bitmaps made beforehand by IEMakeChannelBitmaps (on a worker thread, say), which
// the layers take over; layer 0 keeps its bitmap object and takes the blue store. Raises EIEException for
// a null or empty entry.
void IETakeChannelLayers(TIEView& view,
                         std::array<std::unique_ptr<TIEBitmap>, kIEChannelLayerCount> channels);

// Whether the view holds a channel stack (three layers, named as IEBuildChannelLayers names them).
bool IEIsChannelStack(const TIEView& view);

// The brightness of channel layer `layer`: a display offset on the layer's own channel only, so the
// tinted layer's other components stay 0 and the OR of the layers lifts that channel alone. Stored
// pixels do not change; the offset takes effect when the layers are drawn or merged.
void IESetChannelBrightness(TIEView& view, int layer, int value);
int IEChannelBrightness(const TIEView& view, int layer);
