#pragma once
// The three ways rgbchan takes colour channels: one colour picture, three greyscale files (red, green,
// blue), or one strip of three plates stacked blue, green, red from the top. Shared by align and
// channels.
#include <memory>
#include <string>
#include <vector>

#include "io/ieio.h"
#include "proc/registration/channel_registration.h"

namespace cli {

struct ChannelInputs {
  enum Form { Picture, Separate, Strip } form = Picture;
  std::vector<std::string> files;  // Picture and Strip: one; Separate: red, green, blue
};

// Loaded pictures and the three channel planes read from them.
struct LoadedChannels {
  std::vector<std::unique_ptr<TIEBitmap>> bitmaps;
  TIEChannelPlanes planes;
};

// Loads the inputs; on failure answers false and a one-line reason. Separate files must be of equal
// size; colour files among them count by their grey value. A strip needs at least three rows.
bool LoadChannelInputs(const ChannelInputs& inputs, LoadedChannels& out, std::string& reason);

// Saves the bitmap to file in the format its extension names; on failure answers false and a reason.
bool SavePicture(TIEBitmap& bitmap, const std::string& file, const std::string& label, std::string& reason);

}  // namespace cli
