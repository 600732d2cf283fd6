#pragma once
// GIF reading and writing. The reader decodes one frame (GIF_ImageIndex) and composes the frames
// before it on the logical screen, keeping the composed canvas in the state its caller owns; the
// writer writes a single-frame GIF89a. The LZW coder itself is in lzw.h.
#include <memory>

#include "io/ieioparams.h"
#include "io/ieiotypes.h"
#include "platform/iestreams.h"

class TIEIO;

// When an I/O object keeps the composed canvas of the last GIF frame it loaded, so that stepping
// through an animation decodes one frame per step instead of all frames before it.
enum TIEGIFFrameCaching { iefcNever = 0, iefcAuto = 1, iefcAlways = 2 };

// The frame-caching mode of an I/O object (iefcAuto until set); it lives in the GIF reader state
// that object keeps (TIEIO::ReaderState).
TIEGIFFrameCaching GIFFrameCaching(TIEIO& io);
void SetGIFFrameCaching(TIEIO& io, TIEGIFFrameCaching mode);

// Reads the block sequence of a GIF stream, fills the GIF_* parameters, and decodes the frame
// numbered GIF_ImageIndex into bitmap (ie1g for a black-and-white frame, ie8p with
// NativePixelFormat, otherwise ie24RGB). When alphaMask is given and the frame has a transparent
// colour (and ignoreTransparency is false) it receives an 8-bit mask of the frame, 0 where
// transparent; a mask that would be fully opaque is left empty (reset). With countOnly no frame is
// decoded. Returns the number of frames; failures set the abort flag of progress.
int DecodeGifStream(TStream& stream, TIEBitmap* bitmap, bool ignoreTransparency,
                    std::unique_ptr<TIEMask>* alphaMask, bool countOnly, TProgressRec& progress,
                    TIOParams& params);

// Writes bitmap as a complete single-frame GIF file (palette depth from BitsPerSample, the alpha
// channel as a reserved transparent index, the GIF_* options). Failures set the abort flag.
void EncodeGifStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);

// The reader of the GIF record. It composes frames on the logical screen unless GIF_RAWLoad is set;
// with the caller's file name, file time and state (IEMakeGIFReaderState) it keeps the composed
// canvas between loads of the same file. It asks the caller to place a raw frame at its position
// and to take the file's background colour (context.PlaceAt, context.SetsBackground).
void IEReadGIFInContext(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                        TIEReadContext& context);
std::unique_ptr<TIEReaderState> IEMakeGIFReaderState();
// The same without a caller's context (no frame cache), and the writer of the record.
void IEReadGIFStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                     bool paramsOnly);
void IEWriteGIFStream(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress);
