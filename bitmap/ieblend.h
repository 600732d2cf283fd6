#pragma once
// The 45 blend operations of a layer onto what lies below, and the row helpers the renderer uses.
//
// Each operation is one short inline function of the source component S (the layer, after its
// display adjustments) and the destination component D (below); the result replaces D. The renderer
// picks the operation once per row through IEBlendRow, never per pixel. The integer forms are exact
// on purpose: ielMul divides by 256, ielOverlay shifts the full product by 7, ielExclusion keeps
// only the low byte; stored pictures and peers depend on these values.
#include <cstdint>

#include "bitmap/ietypes.h"

// The colour-to-grey weights in per cent (red, green, blue), process-wide. Used by ielStereoBW and by
// the colour-map step of the renderer.
struct TIEGreyCoefficients {
  int Red = 21;
  int Green = 71;
  int Blue = 8;
};
TIEGreyCoefficients& IEGreyCoefficients();

// T[i] = near(64 - 64 cos(i pi / 255)), built once; the table of ielInterpolation.
const uint8_t* IEInterpolationTable();

// A row kernel: d[i] := op(d[i], s[i]) for n pixels of destination row dstRow. One table holds the
// kernel of every operation; callers look it up once and run it over whole rows or runs of pixels.
using TIEBlendRowKernel = void (*)(TRGB* d, const TRGB* s, int n, int dstRow);
TIEBlendRowKernel IEBlendKernel(TIERenderOperation op);

// One pixel: d := op(d, s). dstRow is the destination row index (ielStereoEven / ielStereoOdd).
void IEBlendPixel(TRGB& d, const TRGB& s, TIERenderOperation op, int dstRow);

// A run of n pixels: d[i] := op(d[i], s[i]). ielNormal copies.
void IEBlendRow(TIERenderOperation op, TRGB* d, const TRGB* s, int n, int dstRow);

// HSL helpers of ielHue..ielLuminosity (components as fractions 0..1).
void IERGB2HSL(const TRGB& c, double& h, double& s, double& l);
TRGB IEHSL2RGB(double h, double s, double l);

// Adds per-channel offsets to n TRGB pixels with saturation at 0 and 255: dst may equal src.
// offB/offG/offR act on bytes 0, 1, 2; any integer is accepted (values beyond +-255 just saturate).
void IEAddOffsetsRow24(uint8_t* dst, const uint8_t* src, int n, int offB, int offG, int offR);

// Mixes n pixels of s into d with the per-pixel weights e (0..255):
// d := d + floor(e * (s - d) / 256), the renderer's transparency / opacity / alpha mix.
void IEMixRow(TRGB* d, const TRGB* s, const uint8_t* e, int n);
// The same with one weight for the whole run.
void IEMixRowConst(TRGB* d, const TRGB* s, int e, int n);
