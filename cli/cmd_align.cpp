// rgbchan align: registers the colour channels of a picture (or of three greyscale plates, or of a
// strip of plates), combines them moved into register and saves the result.
#include <cmath>
#include <cstdio>
#include <iostream>

#include "cli/channel_inputs.h"
#include "cli/clicore.h"
#include "cli/commands.h"

namespace {

// Printed on stdout for -h/--help, and on stderr after each usage error reported through the usage
// lambda.
const char* kAlignHelp =
    "usage: rgbchan align IN OUT [--reference red|green|blue] [--max-shift N] [--no-crop]\n"
    "       rgbchan align --channels R G B OUT [options]\n"
    "       rgbchan align --strip IN OUT [options]\n"
    "\n"
    "Finds for each colour channel the move that brings it into register with the reference channel,\n"
    "combines the channels so moved and saves the picture to OUT in the format OUT's extension names.\n"
    "Prints one line of JSON: the move of each channel's layer in whole pixels (positive right and\n"
    "down), the same to a fraction of a pixel and the confidence (0..1) of each channel registered:\n"
    "  {\"reference\":\"green\",\"red\":[dx,dy],\"green\":[0,0],\"blue\":[dx,dy],\n"
    "   \"subpixel\":{\"red\":[x,y],\"blue\":[x,y]},\"confidence\":{\"red\":c,\"blue\":c}}\n"
    "\n"
    "  --channels R G B   the channels come from three greyscale files of equal size, in that order\n"
    "  --strip            IN holds three plates of equal height stacked blue (top), green, red; its\n"
    "                     height is split in thirds\n"
    "  --reference C      the channel the others are moved to match (default green)\n"
    "  --max-shift N      the largest move searched, in pixels (default 15 % of the smaller side)\n"
    "  --no-crop          keep every pixel of every channel; parts a channel does not cover are 0 in\n"
    "                     it (default: crop to the area all three channels cover)\n"
    "\n"
    "Exit status: 0 saved, 1 a load, the registration or the save failed (reason on stderr), 2 usage\n"
    "error.\n";

bool ChannelByName(const std::string& name, TIEChannel& out) {
  for (int c = 0; c < 3; ++c)
    if (name == IEChannelName(static_cast<TIEChannel>(c))) {
      out = static_cast<TIEChannel>(c);
      return true;
    }
  return false;
}

std::string Number(double v) {
  // For example, -0.004 would print as "-0.00" under %.2f; any value smaller than 0.005 in size
  // prints as 0.00.
  if (std::fabs(v) < 0.005) v = 0;  // no "-0.00"
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string ResultJson(const TIERegistration& r) {
  auto pair = [](const std::string& a, const std::string& b) { return "[" + a + "," + b + "]"; };
  std::string json = "{\"reference\":\"" + std::string(IEChannelName(r.Reference)) + "\"";
  // Whole-pixel moves are written for all three channels, the reference included.
  for (int c = 0; c < 3; ++c)
    json += ",\"" + std::string(IEChannelName(static_cast<TIEChannel>(c))) +
            "\":" + pair(std::to_string(r.Moves[c].DX), std::to_string(r.Moves[c].DY));
  std::string sub, conf;
  for (int c = 0; c < 3; ++c) {
    // The reference gets no subpixel or confidence entry; the first entry written gets no leading
    // comma.
    if (c == r.Reference) continue;
    const std::string key = "\"" + std::string(IEChannelName(static_cast<TIEChannel>(c))) + "\":";
    sub += (sub.empty() ? "" : ",") + key + pair(Number(r.Moves[c].SubpixelX), Number(r.Moves[c].SubpixelY));
    conf += (conf.empty() ? "" : ",") + key + Number(r.Moves[c].Confidence);
  }
  return json + ",\"subpixel\":{" + sub + "},\"confidence\":{" + conf + "}}";
}

}  // namespace

// Parses the arguments, checks OUT's extension, then loads, registers, combines and saves in that
// order. The JSON line goes to stdout only after the save has succeeded, so a failed run prints
// only its reason on stderr.
int RunAlignCommand(const std::vector<std::string>& args) {
  if (cli::WantsHelp(args)) {
    std::cout << kAlignHelp;
    return 0;
  }
  auto usage = [](const std::string& msg) {
    std::cerr << "rgbchan align: " << msg << "\n" << kAlignHelp;
    return 2;
  };
  cli::ChannelInputs inputs;
  TIERegistrationOptions options;
  bool crop = true, strip = false, separate = false;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--channels") {
      // With --channels at index i, index i+3 must exist to give R, G and B; a repeated --channels
      // replaces the earlier three.
      if (i + 3 >= args.size()) return usage("--channels needs three files: R G B");
      separate = true;
      inputs.files.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          args.begin() + static_cast<std::ptrdiff_t>(i) + 4);
      i += 3;
    } else if (a == "--strip") {
      strip = true;
    } else if (a == "--no-crop") {
      crop = false;
    } else if (a == "--reference") {
      if (i + 1 >= args.size() || !ChannelByName(args[i + 1], options.Reference))
        return usage("--reference needs red, green or blue");
      ++i;
    } else if (a == "--max-shift") {
      int n = 0;
      if (i + 1 >= args.size() || !cli::ParseInt(args[i + 1], n) || n < 1)
        return usage("--max-shift needs a whole number of pixels, 1 or more");
      options.MaxShift = n;
      ++i;
    } else if (a.rfind("--", 0) == 0) {
      return usage("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  // Options may come in any order, so the input form is settled only after every argument has been
  // read.
  if (separate && strip) return usage("--channels and --strip cannot be combined");
  if (separate) {
    // With --channels, the positional list must be OUT alone.
    if (files.size() != 1) return usage("with --channels R G B give only OUT besides");
    inputs.form = cli::ChannelInputs::Separate;
  } else {
    if (files.size() != 2) return usage("need exactly IN and OUT");
    inputs.form = strip ? cli::ChannelInputs::Strip : cli::ChannelInputs::Picture;
    inputs.files = {files[0]};
  }
  // OUT is the last file in every form.
  const std::string& outFile = files.back();
  // The extension is checked before any load, so an unknown one costs no work.
  if (std::string message = cli::UnwritableExtensionMessage(outFile); !message.empty()) {
    std::cerr << "rgbchan align: " << message << "\n";
    return 2;
  }

  cli::LoadedChannels loaded;
  std::string reason;
  if (!cli::LoadChannelInputs(inputs, loaded, reason)) {
    std::cerr << "rgbchan align: " << reason << "\n";
    return 1;
  }
  // The planes point into loaded.bitmaps, which must still be alive here and during the combine on
  // the next step.
  const TIERegistration r = IERegisterChannels(loaded.planes, options);
  if (!r.Ok) {
    std::cerr << "rgbchan align: " << r.Failure << "\n";
    return 1;
  }
  std::unique_ptr<TIEBitmap> combined = IECombineMovedPlanes(loaded.planes, r.Moves, crop);
  // The inputs are not needed any more: their memory goes back before the picture is encoded.
  loaded = {};
  if (!combined) {
    std::cerr << "rgbchan align: cannot make the combined picture (out of memory, or no area common to all "
                 "three channels)\n";
    return 1;
  }
  if (!cli::SavePicture(*combined, outFile, "result", reason)) {
    std::cerr << "rgbchan align: " << reason << "\n";
    return 1;
  }
  std::cout << ResultJson(r) << "\n";
  return 0;
}
