#pragma once
// Combine of a channel stack as two halves: the composite drawn into a new bitmap, which leaves the view
// as it is and so can run on a worker thread (while nothing else draws the layers), and the hand-over of
// that composite to the view. Together they give the pixels LayersMergeAll(false) gives, without
// changing anything until the composite is complete.
#include <memory>

#include "bitmap/iexBitmaps.h"
#include "platform/iework.h"

class TIEView;

// The composite of the view's channel stack with every layer where it lies, as the preview and
// LayersMergeAll(false) draw it: the size of LayersRect (a moved layer widens the picture), the view's
// background where layer 0 does not reach, each visible layer drawn over the ones below with its blend
// operation, transparency, opacity and display adjustments (its brightness). With every layer at
// (0, 0) and no brightness it is the picture the channels came from. Drawn band by band, progress and
// the stop request looked at after each band. Null when the view holds no channel stack, memory runs
// out or hooks asked to stop.
std::unique_ptr<TIEBitmap> IEMergeChannelLayers(TIEView& view, const TIEWorkHooks* hooks = nullptr);

// Replaces the view's layers by one image layer holding merged (from IEMergeChannelLayers), as
// LayersMergeAll leaves the view (layer 0 keeps its bitmap object and takes merged's store, with
// neutral adjustments), except that the layer lies at (0, 0): the combined picture is a picture of its
// own, whose top-left corner is the one the layers had together.
void IETakeMergedChannels(TIEView& view, std::unique_ptr<TIEBitmap> merged);
