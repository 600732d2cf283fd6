#pragma once
// The registration test set: channels and plates made from real photographs with known moves, under
// the conditions real material has (per-channel exposure, gamma, contrast, grain, blur, JPEG with
// 4:2:0 colour, plate borders, scratches and dust that stay in place, local differences between
// plates, channels already in register). The engine tests, the benchmark and the side-by-side script
// with peer tools (through make_registration_set, which writes the set to a folder) all use it.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/iexBitmaps.h"
#include "proc/registration/channel_registration.h"

namespace regset {

// How a case is stored: one colour picture, three greyscale plates, or one strip of plates.
enum class Form { Picture, Plates, Strip };

struct Move {
  int dx = 0, dy = 0;
};

struct Case {
  std::string name;  // picture and condition, e.g. "coffee-jpeg"
  Form form = Form::Picture;
  std::unique_ptr<TIEBitmap> picture;                // Picture: ie24RGB; Strip: ie8g, blue on top
  std::array<std::unique_ptr<TIEBitmap>, 3> plates;  // Plates: ie8g red, green, blue
  std::vector<uint8_t> jpeg;                         // the file's bytes when the case is a JPEG picture
  std::array<Move, 3> truth;                         // the move that registers each channel's layer
  TIEChannelPlanes Planes() const;
};

// The photographs the set is made from that exist on this machine (shared pictures and corpus,
// scikit-image's sample data).
std::vector<std::string> SourcePictures();

// Every case from every source picture.
std::vector<Case> MakeCases();

// A picture of width x height made from the largest source photograph, with its red and blue channels
// moved by `truth` (for timing; empty when no source exists).
Case MakeLargeCase(int width, int height);

// Writes a case to folder: NAME.png or NAME.jpg, NAME-red.png NAME-green.png NAME-blue.png, or
// NAME-strip.png; answers the file names written.
std::vector<std::string> WriteCase(const Case& c, const std::string& folder);

const char* FormName(Form f);

}  // namespace regset
