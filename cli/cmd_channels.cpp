// rgbchan channels: the window's channel workflow without a window. Load, split into the three tinted
// channel layers, move and brighten layers, optionally write the preview, combine and save.
#include <array>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/channel_inputs.h"
#include "cli/clicore.h"
#include "cli/commands.h"
#include "io/ieioformats.h"
#include "layers/iechannels.h"
#include "layers/ielayerfile.h"
#include "layers/ieview.h"

namespace {

// Printed on stdout for -h/--help, and on stderr after an unknown option or a missing IN/OUT;
// other usage errors print only their message.
const char* kChannelsHelp =
    "usage: rgbchan channels IN OUT [--move CHANNEL=DX,DY]... [--brightness CHANNEL=V]... [--preview FILE] "
    "[--layers FILE.ien] [--align]\n"
    "       rgbchan channels --channels R G B OUT [options]\n"
    "       rgbchan channels --strip IN OUT [options]\n"
    "\n"
    "Does what the window does: loads IN, gets its red, green and blue channels as three tinted layers\n"
    "(blue drawn normally, green and red ORed over it), moves the named channel layers by DX, DY\n"
    "pixels, shifts the brightness of their own channel by V (-255..255 saturate; the window's track\n"
    "bar spans -100..100), combines the layers into one picture and saves it to OUT in the format OUT's\n"
    "extension names.\n"
    "Layers are not aligned again before combining: a moved layer widens the picture.\n"
    "\n"
    "  CHANNEL              red, green or blue\n"
    "  --move C=DX,DY       move the layer of channel C (repeatable; moves add up)\n"
    "  --brightness C=V     brightness offset of channel C, on its own layer (repeatable; the last wins)\n"
    "  --preview FILE       also save the composite of the layers as the window's preview shows it\n"
    "  --layers FILE.ien    also save the channel layers, before they are combined, as a layer file\n"
    "  --align              first move the red and blue layers into register with green (as rgbchan\n"
    "                       align finds them); --move then fine-tunes from there\n"
    "  --channels R G B     the channels come from three greyscale files of equal size\n"
    "  --strip              IN holds three plates stacked blue (top), green, red\n"
    "\n"
    "Without moves and offsets OUT holds IN's pixels in 24-bit colour.\n"
    "Exit status: 0 saved, 1 a load or save failed, 2 usage error.\n";

// Layer index of each channel, as the window builds them: blue is the background layer.
int LayerOfChannel(const std::string& name) {
  // Any other name, e.g. "Red", answers -1, which the caller turns into a usage error.
  if (name == "blue") return 0;
  if (name == "green") return 1;
  if (name == "red") return 2;
  return -1;
}

// For example, "red=3,-2" gives channel "red" and value "3,-2". A missing '=' or one in first
// place fails; an empty value passes here and is rejected later by ParseInt.
bool SplitAssignment(const std::string& arg, std::string& channel, std::string& value) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  channel = arg.substr(0, eq);
  value = arg.substr(eq + 1);
  return true;
}

// The progress bar lives inside the try, so its line is erased before an error is printed.
// Aborting reports a save that failed without throwing.
bool Save(TIEIO& io, const std::string& file, const char* what) {
  TIOFileType ft = SaveTypeFromExtension(file);
  try {
    cli::ProgressBar bar(io, std::string("saving ") + what + " " + file);
    io.SaveToFile(file, ft);
  } catch (const std::exception& e) {
    std::cerr << "rgbchan channels: " << e.what() << "\n";
    return false;
  }
  if (io.Aborting()) {
    std::cerr << "rgbchan channels: " << cli::SaveFailureReason(io, file) << "\n";
    return false;
  }
  return true;
}

}  // namespace

// Runs in a fixed order: parse, check extensions, build the picture, optionally register, split
// into layers, move and brighten, optionally write the preview and the layer file, then merge and
// save OUT.
int RunChannelsCommand(const std::vector<std::string>& args) {
  if (cli::WantsHelp(args)) {
    std::cout << kChannelsHelp;
    return 0;
  }
  std::vector<std::string> files;
  // Indexed by layer (blue 0, green 1, red 2), not by channel.
  std::array<int, 3> moveX{}, moveY{};
  // optional keeps an explicit 0 apart from no --brightness at all; an explicit 0 still calls
  // IESetChannelBrightness.
  std::array<std::optional<int>, 3> brightness;
  std::string preview, layersFile;
  bool align = false;
  cli::ChannelInputs inputs;
  auto usage = [](const std::string& msg) {
    std::cerr << "rgbchan channels: " << msg << "\n";
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--move" || a == "--brightness" || a == "--preview" || a == "--layers") {
      if (i + 1 >= args.size()) return usage(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--preview" || a == "--layers") {
        (a == "--preview" ? preview : layersFile) = v;
        continue;
      }
      std::string channel, value;
      if (!SplitAssignment(v, channel, value))
        return usage(a + " needs CHANNEL=" + (a == "--move" ? "DX,DY" : "V"));
      const int layer = LayerOfChannel(channel);
      if (layer < 0) return usage("unknown channel \"" + channel + "\" (red, green or blue)");
      if (a == "--move") {
        const size_t comma = value.find(',');
        int dx, dy;
        if (comma == std::string::npos || !cli::ParseInt(value.substr(0, comma), dx) ||
            !cli::ParseInt(value.substr(comma + 1), dy))
          return usage("--move needs CHANNEL=DX,DY with whole numbers, got \"" + v + "\"");
        // For example, --move red=2,0 --move red=-1,3 gives layer 2 a total move of 1, 3.
        moveX[layer] += dx;
        moveY[layer] += dy;
      } else {
        int b;
        if (!cli::ParseInt(value, b))
          return usage("--brightness needs CHANNEL=V with a whole number, got \"" + v + "\"");
        brightness[layer] = b;
      }
    } else if (a == "--align") {
      align = true;
    } else if (a == "--strip" && inputs.form == cli::ChannelInputs::Picture) {
      inputs.form = cli::ChannelInputs::Strip;
    } else if (a == "--channels" && inputs.form == cli::ChannelInputs::Picture) {
      if (i + 3 >= args.size()) return usage("--channels needs three files: R G B");
      inputs.form = cli::ChannelInputs::Separate;
      inputs.files.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          args.begin() + static_cast<std::ptrdiff_t>(i) + 4);
      i += 3;
    } else if (a.rfind("--", 0) == 0) {
      std::cerr << "rgbchan channels: unknown option " << a << "\n" << kChannelsHelp;
      return 2;
    } else {
      files.push_back(a);
    }
  }
  // With --channels, the positional list holds only OUT; an empty entry in front puts OUT at
  // files[1], as in the other forms.
  if (inputs.form == cli::ChannelInputs::Separate) files.insert(files.begin(), "");
  if (files.size() != 2) {
    std::cerr << "rgbchan channels: need exactly IN and OUT (or --channels R G B OUT)\n" << kChannelsHelp;
    return 2;
  }
  // An empty preview name has no extension and passes this check; the --layers file is not checked
  // here.
  for (const std::string& target : {files.back(), preview}) {
    if (std::string message = cli::UnwritableExtensionMessage(target); !message.empty()) {
      std::cerr << "rgbchan channels: " << message << "\n";
      return 2;
    }
  }

  // Open: load IN into the picture the channels are taken from.
  TIEBitmap rgb;
  if (inputs.form != cli::ChannelInputs::Picture) {
    // Plates are put together into the picture the channels are then taken from.
    if (inputs.form == cli::ChannelInputs::Strip) inputs.files = {files[0]};
    cli::LoadedChannels plates;
    std::string reason;
    std::unique_ptr<TIEBitmap> joined;
    if (cli::LoadChannelInputs(inputs, plates, reason))
      joined = IECombineMovedPlanes(plates.planes, {}, true);
    if (!joined) {
      // reason is empty when loading succeeded but joining failed, so a fixed message is printed
      // instead.
      std::cerr << "rgbchan channels: " << (reason.empty() ? "cannot put the plates together" : reason)
                << "\n";
      return 1;
    }
    // The joined store moves into rgb; plates and joined are freed when this block ends.
    joined->MoveStoreTo(rgb);
  } else {
    TIEIO loader;
    loader.SetAttachedIEBitmap(&rgb);
    std::string reason;
    // The bar lives to the end of this block, so it covers the load.
    cli::ProgressBar bar(loader, "loading " + files[0]);
    if (!cli::Load(loader, files[0], -1, false, reason)) {
      std::cerr << "rgbchan channels: " << reason << "\n";
      return 1;
    }
    cli::PrintWarning(loader, "channels", files[0]);
  }
  if (rgb.IsEmpty()) {
    std::cerr << "rgbchan channels: " << files[0] << " holds no picture\n";
    return 1;
  }

  if (align) {
    const TIERegistration r = IERegisterChannels(rgb);
    if (!r.Ok) {
      std::cerr << "rgbchan channels: " << r.Failure << "\n";
      return 1;
    }
    // Registration moves are indexed by channel, and going through the channel name turns each one
    // into its layer index. They are added to any --move totals, so those totals apply on top of
    // the registered position.
    for (TIEChannel c : {iecRed, iecGreen, iecBlue}) {
      moveX[LayerOfChannel(IEChannelName(c))] += r.Moves[c].DX;
      moveY[LayerOfChannel(IEChannelName(c))] += r.Moves[c].DY;
    }
  }

  TIEView view;
  // The picture goes into layer 0's own bitmap, where the channel build splits it in place: its store
  // becomes the blue layer instead of a fourth picture-sized one.
  TIEBitmap* picture = view.GetLayer(0)->Bitmap();
  rgb.MoveStoreTo(*picture);
  IEBuildChannelLayers(view, *picture);
  for (int i = 0; i < 3; ++i) {
    TIELayer* layer = view.GetLayer(i);
    // Only non-zero moves touch the layer position.
    if (moveX[i] || moveY[i]) {
      layer->SetPosX(layer->PosX() + moveX[i]);
      layer->SetPosY(layer->PosY() + moveY[i]);
    }
    if (brightness[i]) {
      // As the window's brightness track bar: an offset on the layer's own channel.
      IESetChannelBrightness(view, i, *brightness[i]);
    }
  }
  if (!preview.empty()) {
    TIEBitmap previewBitmap;
    // Drawn into its own bitmap and saved through its own TIEIO, which leaves the layers unchanged
    // for the merge.
    view.LayersDrawTo(&previewBitmap, true);
    TIEIO io;
    io.SetAttachedIEBitmap(&previewBitmap);
    if (!Save(io, preview, "preview")) return 1;
  }
  // Saved while the three channel layers are still separate, before the merge below.
  if (!layersFile.empty() && !IESaveLayersFile(view, layersFile)) {
    std::cerr << "rgbchan channels: cannot save the layers to " << layersFile << "\n";
    return 1;
  }
  // Combine Channels, then Save As through the view's own I/O object.
  view.LayersMergeAll(false);
  // Save prints its own reason on failure; the exit status is then 1.
  return Save(*view.IO(), files[1], "result") ? 0 : 1;
}
