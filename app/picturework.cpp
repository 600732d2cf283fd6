#include "app/picturework.h"

#include "bitmap/iexBitmaps.h"
#include "io/ieio.h"
#include "proc/ieproc.h"

std::unique_ptr<TIEIO> IEMakePlainIO() { return std::make_unique<TIEIO>(); }

TPictureLoad LoadPictureInBackground(TEngineWork& work, const TIEIOFactory& makeIO, const QString& fileName) {
  TPictureLoad result;
  auto picture = std::make_shared<TIEBitmap>();
  result.io = makeIO();
  TIEIO& io = *result.io;
  io.SetAttachedIEBitmap(picture.get());
  const std::string name = fileName.toStdString();
  result.outcome = work.Run("Loading " + fileName, [&](TEngineWorkControl& control) {
    control.Watch(io);
    result.loaded = io.LoadFromFile(name, true);
    // A load that stopped on the user's request is not complete; one that failed on its own is.
    return !(io.Aborting() && control.StopRequested());
  });
  if (result.outcome == TEngineWorkOutcome::Finished) result.picture = std::move(picture);
  return result;
}

TPictureSave SavePictureInBackground(TEngineWork& work, const TIEIOFactory& makeIO, TIEIO& paramsFrom,
                                     TIEBitmap& bitmap, const QString& fileName) {
  TPictureSave result;
  result.io = makeIO();
  TIEIO* io = result.io.get();
  io->SetAttachedIEBitmap(&bitmap);
  io->OwnParams().Assign(paramsFrom.OwnParams());
  const std::string name = fileName.toStdString();
  result.outcome = work.Run("Saving " + fileName, [&](TEngineWorkControl& control) {
    control.Watch(*io);
    io->SaveToFile(name, 0);
    result.saved = !io->Aborting();
    return result.saved || !control.StopRequested();
  });
  if (result.saved) paramsFrom.OwnParams().Assign(io->OwnParams());
  return result;
}

std::array<std::unique_ptr<TIEBitmap>, 3> TintedChannelsInBackground(TEngineWork& work, TIEBitmap& rgb) {
  std::array<std::unique_ptr<TIEBitmap>, 3> channels;
  // Red keeps its red, green its green, blue its blue: the other two components are taken away.
  constexpr int kTint[3][3] = {{0, -255, -255}, {-255, 0, -255}, {-255, -255, 0}};
  const TIEChannel kOrder[3] = {iecRed, iecGreen, iecBlue};
  // A processing object of its own: the view's stays with the window's thread, and the temporary
  // channel bitmaps need no undo. It outlives the work, which hands its progress handler back at the end.
  TIEProc proc;
  proc.SetAutoUndo(false);
  const auto outcome = work.Run("Getting the RGB channels", [&](TEngineWorkControl& control) {
    control.Watch(proc);
    for (int i = 0; i < 3; ++i) {
      if (control.StopRequested()) return false;
      control.SetStage(2 * i, 6);
      proc.SetAttachedIEBitmap(&rgb);
      channels[i] = proc.GetRGBChannel(kOrder[i]);
      if (control.StopRequested()) return false;
      control.SetStage(2 * i + 1, 6);
      proc.SetAttachedIEBitmap(channels[i].get());
      proc.IntensityRGBAll(kTint[i][0], kTint[i][1], kTint[i][2]);
    }
    return true;
  });
  if (outcome == TEngineWorkOutcome::Cancelled)
    for (auto& c : channels) c.reset();
  return channels;
}
