#pragma once
// Combine of a channel stack as two halves: the composite drawn into a new bitmap, which leaves the view
// alone and so can run on a worker thread while the window paints the same view, and the hand-over of
// that composite to the view. Together they give what putting every layer back at (0, 0) and
// LayersMergeAll(false) give, without changing anything until the composite is complete.
#include <memory>

#include "bitmap/iexBitmaps.h"
#include "platform/iework.h"

class TIEView;

// The composite of the view's channel stack with every layer at (0, 0): each visible layer drawn over
// the ones below with its blend operation, transparency, opacity and display adjustments (its brightness),
// at layer 0's size. Drawn band by band, progress and the stop request looked at after each band. Null
// when the view holds no channel stack, memory runs out or hooks asked to stop.
std::unique_ptr<TIEBitmap> IEMergeChannelLayers(TIEView& view, const TIEWorkHooks* hooks = nullptr);

// Replaces the view's layers by one image layer at (0, 0) holding merged (from IEMergeChannelLayers),
// as LayersMergeAll leaves the view: layer 0 keeps its bitmap object and takes merged's store, with
// neutral adjustments.
void IETakeMergedChannels(TIEView& view, std::unique_ptr<TIEBitmap> merged);
