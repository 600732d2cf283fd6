#pragma once
// GIF reading and writing. The reader decodes one frame (GIF_ImageIndex) and, through TIEIO,
// composes the frames before it on the logical screen; the writer writes a single-frame GIF89a.
// The LZW coder itself is in giflzw.h.
#include <memory>

#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

class TIEIO;

// When a TIEIO keeps the composed canvas of the last GIF frame it loaded, so that stepping through
// an animation decodes one frame per step instead of all frames before it.
enum TIEGIFFrameCaching { iefcNever = 0, iefcAuto = 1, iefcAlways = 2 };

// The frame-caching mode of an I/O object (iefcAuto until set). TIEIO cannot name codec types,
// so the mode lives with the codec's cache slot of that object.
TIEGIFFrameCaching GIFFrameCaching(TIEIO& io);
void SetGIFFrameCaching(TIEIO& io, TIEGIFFrameCaching mode);

// Reads the block sequence of a GIF stream, fills the GIF_* parameters, and decodes the frame
// numbered GIF_ImageIndex into Bitmap (ie1g for a black-and-white frame, ie8p with
// NativePixelFormat, otherwise ie24RGB). When AlphaMask is given and the frame has a transparent
// colour (and IgnoreTransparency is false) it receives an 8-bit mask of the frame, 0 where
// transparent; a mask that would be fully opaque is left empty (reset). With CountOnly no frame is
// decoded. Returns the number of frames; failures set the abort flag of Progress.
int DecodeGifStream(TStream& Stream, TIEBitmap* Bitmap, bool IgnoreTransparency,
                    std::unique_ptr<TIEMask>* AlphaMask, bool CountOnly, TProgressRec& Progress,
                    TIOParams& Params);

// Writes Bitmap as a complete single-frame GIF file (palette depth from BitsPerSample, the alpha
// channel as a reserved transparent index, the GIF_* options). Failures set the abort flag.
void EncodeGifStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress);

// The reader and writer installed for ftGIF. The reader composes frames on the logical screen
// unless GIF_RAWLoad is set; when Progress.Sender is the loading TIEIO it uses that object's frame
// cache and attached view.
void IEReadGIFStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress,
                     bool ParamsOnly);
void IEWriteGIFStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress);
