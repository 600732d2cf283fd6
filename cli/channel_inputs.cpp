/*
 * Loads the inputs of one rgbchan run into bitmaps and their three channel planes, and saves a
 * result picture. LoadChannelInputs takes one of two paths by form: a colour picture is forced to
 * 24-bit RGB, or plate files are forced to 8-bit grey, after which a strip is cut into planes and
 * separate files are checked for equal size. Both paths load through LoadOne, which attaches a
 * fresh bitmap to a TIEIO and treats an empty result as a failure.
 */
#include "cli/channel_inputs.h"

#include "cli/clicore.h"
#include "io/ieioformats.h"

namespace cli {

namespace {

// out holds a new bitmap even when the load fails; the progress bar detaches from io when it
// leaves scope at any of the returns.
bool LoadOne(const std::string& file, bool native, std::unique_ptr<TIEBitmap>& out, std::string& reason) {
  out = std::make_unique<TIEBitmap>();
  TIEIO io;
  io.SetAttachedIEBitmap(out.get());
  ProgressBar bar(io, "loading " + file);
  if (!Load(io, file, -1, native, reason)) return false;
  if (out->IsEmpty()) {
    reason = file + " holds no picture";
    return false;
  }
  return true;
}

std::string SizeText(const TIEBitmap& b) {
  return std::to_string(b.Width()) + " x " + std::to_string(b.Height());
}

}  // namespace

bool LoadChannelInputs(const ChannelInputs& inputs, LoadedChannels& out, std::string& reason) {
  out.bitmaps.clear();
  if (inputs.form == ChannelInputs::Picture) {
    std::unique_ptr<TIEBitmap> rgb;
    // at(0) throws rather than reading past an empty file list.
    if (!LoadOne(inputs.files.at(0), false, rgb, reason)) return false;
    if (rgb->PixelFormat() != ie24RGB) rgb->SetPixelFormat(ie24RGB);
    out.planes = IEPlanesOfPicture(*rgb);
    out.bitmaps.push_back(std::move(rgb));
    return true;
  }
  // Plates stay one byte a pixel: three greyscale files cost no more than one colour picture.
  for (const std::string& file : inputs.files) {
    std::unique_ptr<TIEBitmap> grey;
    if (!LoadOne(file, true, grey, reason)) return false;
    if (grey->PixelFormat() != ie8g) grey->SetPixelFormat(ie8g);
    out.bitmaps.push_back(std::move(grey));
  }
  if (inputs.form == ChannelInputs::Strip) {
    TIEBitmap& strip = *out.bitmaps[0];
    // Each plate needs at least one row, e.g. a 2-row strip fails here with its size in the
    // reason.
    if (strip.Height() < 3) {
      reason = inputs.files[0] + " is " + SizeText(strip) + ": too short to hold three plates";
      return false;
    }
    out.planes = IEPlanesOfStrip(strip);
    return true;
  }
  const char* names[3] = {"red", "green", "blue"};
  // Green and blue are each compared with red, the first file; the first mismatch ends the load.
  for (int c = 1; c < 3; ++c) {
    if (out.bitmaps[c]->Width() != out.bitmaps[0]->Width() ||
        out.bitmaps[c]->Height() != out.bitmaps[0]->Height()) {
      reason = std::string("the channel files differ in size: ") + names[0] + " " + inputs.files[0] + " is " +
               SizeText(*out.bitmaps[0]) + ", " + names[c] + " " + inputs.files[c] + " is " +
               SizeText(*out.bitmaps[c]);
      return false;
    }
  }
  // The planes point into the bitmaps kept in out, so they are usable only while out.bitmaps
  // lives.
  for (int c = 0; c < 3; ++c)
    out.planes[c] = TIEChannelPlane{out.bitmaps[c].get(), static_cast<TIEChannel>(c), 0, -1};
  return true;
}

bool SavePicture(TIEBitmap& bitmap, const std::string& file, const std::string& label, std::string& reason) {
  TIEIO io;
  io.SetAttachedIEBitmap(&bitmap);
  const TIOFileType ft = SaveTypeFromExtension(file);
  try {
    ProgressBar bar(io, "saving " + label + " " + file);
    io.SaveToFile(file, ft);
  } catch (const std::exception& e) {
    reason = e.what();
    return false;
  }
  // SaveToFile can fail without throwing; Aborting shows that, and the reason comes from the
  // writer's recorded failure.
  if (io.Aborting()) {
    reason = SaveFailureReason(io, file);
    return false;
  }
  return true;
}

}  // namespace cli
