#include "bitmap/ieconvert.h"

#include <cstring>

// Placeholder until the full conversion table lands: equal formats copy, everything else goes
// through the per-pixel TRGB reader into ie24RGB.
void IEConvertPixelFormat(TIEBitmap& dest, TIEBitmap& source) {
  if (source.PixelFormat() == ieNull) return;
  for (int y = 0; y < dest.Height(); ++y) {
    if (dest.PixelFormat() == source.PixelFormat()) {
      std::memcpy(dest.GetRow(y), source.GetRow(y), static_cast<size_t>(std::min(dest.RowLen(), source.RowLen())));
    } else if (dest.PixelFormat() == ie24RGB) {
      auto* d = reinterpret_cast<TRGB*>(dest.GetRow(y));
      for (int x = 0; x < dest.Width(); ++x) d[x] = source.GetPixelRGB(x, y);
    }
    dest.FreeRow(y);
    source.FreeRow(y);
  }
  if (source.AlphaChannelOpt()) dest.AlphaChannel()->AssignEx(source.AlphaChannelOpt(), false);
}
