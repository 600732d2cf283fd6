/*
 * Implements the dump command: it takes IN, OUT and an optional --index, loads IN through the
 * shared cli loader with conversion to RGB, copies the loaded bitmap into a 24-bit RGB bitmap, and
 * writes that row by row as a binary PAM file. Alpha comes either from the fourth byte of 32-bit
 * RGBA pixels or from the bitmap's separate alpha channel. Without alpha the file has three
 * samples per pixel. A failed write or close removes the partial output and exits with 1.
 */
#include <cstdio>
#include <iostream>
#include <memory>

#include "bitmap/ieconvert.h"
#include "cli/clicore.h"
#include "cli/commands.h"

namespace {
// Printed to stdout for --help, and appended to every usage error on stderr.
const char* kDumpHelp =
    "usage: rgbchan dump IN OUT.pam [--index N]\n"
    "\n"
    "Writes the decoded picture of IN as a PAM file (P7, 8 bits per sample, TUPLTYPE RGB, or\n"
    "RGB_ALPHA when the loaded bitmap has an alpha channel), after conversion to 24-bit RGB:\n"
    "palettes applied, greys as three equal samples, 16-bit samples by their high byte.\n"
    "Other programs can compare it with their own decoding of IN.\n"
    "\n"
    "  --index N   page or frame of IN to load\n"
    "\n"
    "Exit status: 0 written, 1 the load or the write failed, 2 usage error.\n";
}  // namespace

int RunDumpCommand(const std::vector<std::string>& args) {
  // Help is checked before any other argument is parsed, so it wins over argument errors.
  if (cli::WantsHelp(args)) {
    std::cout << kDumpHelp;
    return 0;
  }
  std::vector<std::string> files;
  // -1 stands for "no --index given"; any value the loop accepts is 0 or more.
  int index = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--index") {
      // The bounds test comes first so a trailing --index with no value is a usage error rather
      // than a read past the end.
      if (i + 1 >= args.size() || !cli::ParseInt(args[i + 1], index) || index < 0) {
        std::cerr << "rgbchan dump: --index needs a page number (0 or more)\n";
        return 2;
      }
      // Skips the value so it is not also taken as a file name.
      ++i;
    } else if (args[i].rfind("--", 0) == 0) {
      std::cerr << "rgbchan dump: unknown option " << args[i] << "\n" << kDumpHelp;
      return 2;
    } else {
      files.push_back(args[i]);
    }
  }
  // Exactly two positional arguments: "dump a.bmp" or "dump a b c" both exit with 2.
  if (files.size() != 2) {
    std::cerr << "rgbchan dump: need exactly IN and OUT.pam\n" << kDumpHelp;
    return 2;
  }
  TIEIO io;
  std::string reason;
  {
    cli::ProgressBar bar(io, "loading " + files[0]);
    // Loaded as the window loads pictures: palettes applied, greys and 16-bit samples expanded.
    if (!cli::Load(io, files[0], index, false, reason)) {
      std::cerr << "rgbchan dump: " << reason << "\n";
      return 1;
    }
  }
  cli::PrintWarning(io, "dump", files[0]);
  TIEBitmap& src = *io.IEBitmap();
  const int w = src.Width(), h = src.Height();
  // Alpha held in the fourth byte of each 32-bit pixel is lost by the conversion to 24-bit RGB, so
  // it is read later from src itself.
  const bool rgbaInPixels = src.PixelFormat() == ie32RGB && src.AlphaLocation() == iaRGBA;
  const bool alpha = src.HasAlphaChannel();
  TIEBitmap rgb(w, h, ie24RGB);
  // A 0 x 0 picture legitimately gives an empty bitmap; only a picture with area and no memory is
  // an error. The empty picture still gets a header with no rows.
  if (w > 0 && h > 0 && rgb.IsEmpty()) {
    std::cerr << "rgbchan dump: not enough memory for a " << w << " x " << h << " picture\n";
    return 1;
  }
  if (w > 0 && h > 0) IEConvertPixelFormat(rgb, src);
  FILE* f = std::fopen(files[1].c_str(), "wb");
  if (!f) {
    std::cerr << "rgbchan dump: cannot create \"" << files[1] << "\"\n";
    return 1;
  }
  // DEPTH and TUPLTYPE must agree with the bytes per pixel written below (4 with alpha, 3
  // without).
  std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", w, h, alpha ? 4 : 3,
               alpha ? "RGB_ALPHA" : "RGB");
  const int depth = alpha ? 4 : 3;
  std::vector<uint8_t> row(static_cast<size_t>(w) * depth);
  // The separate channel is used only when the alpha is not already in the pixels.
  TIEBitmap* alphaChannel = alpha && !rgbaInPixels ? src.AlphaChannel() : nullptr;
  bool ok = true;
  for (int y = 0; y < h && ok; ++y) {
    const auto* p = reinterpret_cast<const TRGB*>(rgb.Scanline(y));
    const uint8_t* a = alphaChannel ? alphaChannel->Scanline(y) : nullptr;
    const auto* rgba = rgbaInPixels ? reinterpret_cast<const TRGBA*>(src.Scanline(y)) : nullptr;
    for (int x = 0; x < w; ++x) {
      uint8_t* d = &row[static_cast<size_t>(x) * depth];
      d[0] = p[x].r;
      d[1] = p[x].g;
      d[2] = p[x].b;
      // Order of preference: separate alpha channel, then the pixel's own alpha byte, then 255
      // (opaque).
      if (alpha) d[3] = a ? a[x] : (rgba ? rgba[x].a : 255);
    }
    // The loop stops at the first short write.
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  // Buffered data may only reach the disk at close, so a failing fclose also counts as a failed
  // write.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    // The incomplete file is deleted rather than left as a truncated PAM.
    std::remove(files[1].c_str());
    std::cerr << "rgbchan dump: cannot write \"" << files[1] << "\"\n";
    return 1;
  }
  return 0;
}
