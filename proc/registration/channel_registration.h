#pragma once
// Automatic channel registration: finds, for each colour channel, the translation that brings it into
// register with a reference channel, and combines channels moved by given amounts into one picture.
// The method (a coarse-to-fine search on clipped gradient maps) and why it was chosen are described
// in README.md beside this file.
#include <array>
#include <memory>
#include <string>

#include "bitmap/iexBitmaps.h"
#include "platform/iework.h"

// One channel plane read from a bitmap: the grey value of an ie8g bitmap, or the byte of Channel in
// each pixel of an ie24RGB or ie32RGB bitmap. Top and Height select a band of rows, so the three plates
// of a strip can be read in place.
struct TIEChannelPlane {
  TIEBitmap* Bitmap = nullptr;
  TIEChannel Channel = iecGreen;
  int Top = 0;
  int Height = -1;  // -1: every row from Top down
};

using TIEChannelPlanes = std::array<TIEChannelPlane, 3>;  // indexed by TIEChannel: red, green, blue

struct TIERegistrationOptions {
  TIEChannel Reference = iecGreen;
  // Largest move searched, in pixels, along each axis; -1 means 15 % of the smaller side.
  int MaxShift = -1;
  // Work on two threads where it pays; off gives the same answer on one thread.
  bool UseThreads = true;
  // Progress and a stop request (looked at once per row of the planes as they are read, then between
  // the search's levels); a stop ends the registration with Stopped set.
  const TIEWorkHooks* Hooks = nullptr;
};

// The move that registers one channel: its layer moved DX pixels right and DY pixels down lies over
// the reference channel.
struct TIEChannelMove {
  int DX = 0, DY = 0;
  double SubpixelX = 0, SubpixelY = 0;  // the same move to a fraction of a pixel
  // How far the match stands out from every other move: 1 unique, 0 another move fits as well.
  double Confidence = 1;
};

struct TIERegistration {
  bool Ok = false;
  std::string Failure;   // why the channels could not be registered, when !Ok
  bool Stopped = false;  // the hooks asked to stop (Ok is false)
  TIEChannel Reference = iecGreen;
  int MaxShift = 0;                     // the search range used, in pixels
  std::array<TIEChannelMove, 3> Moves;  // indexed by TIEChannel; the reference's is 0, 0
};

// The smallest picture side that can be registered.
constexpr int kIERegistrationMinSide = 16;

// Registers the three planes, which must have equal sizes. Failure (a flat channel, channels that do
// not match, sizes that differ, a picture too small) is answered with Ok false and a sentence naming
// the cause, never with a guessed move. Planes of other pixel formats than ie8g, ie24RGB and ie32RGB
// are misuse and raise EIEException.
TIERegistration IERegisterChannels(const TIEChannelPlanes& planes,
                                   const TIERegistrationOptions& options = {});
// Registers the red, green and blue channels of one ie24RGB or ie32RGB picture.
TIERegistration IERegisterChannels(TIEBitmap& rgb, const TIERegistrationOptions& options = {});

// The planes of one colour picture, or of three plates stacked in one tall picture: blue on top, then
// green, then red (as glass-plate negatives are kept); the height is split in thirds and up to two
// rows left over at the bottom are ignored.
TIEChannelPlanes IEPlanesOfPicture(TIEBitmap& rgb);
TIEChannelPlanes IEPlanesOfStrip(TIEBitmap& strip);

// The three planes, each moved by its move (positive right and down), in one new ie24RGB picture.
// crop keeps only the area that all three cover; otherwise the picture spans every plane and what a
// plane does not cover is 0 in that channel. Returns nullptr when the result would be empty or cannot
// be allocated.
std::unique_ptr<TIEBitmap> IECombineMovedPlanes(const TIEChannelPlanes& planes,
                                                const std::array<TIEChannelMove, 3>& moves, bool crop);

// "red", "green" or "blue".
const char* IEChannelName(TIEChannel channel);
