/*
 * Wraps one TIEIO load or save in a TEngineWork run. Each call makes its own I/O object through
 * the factory and lets the work control watch it, so that a stop can abort it. The object is
 * handed back in the result so that the caller can read the reason for a failure.
 */
#include "app/picturework.h"

#include "bitmap/iexBitmaps.h"
#include "io/ieio.h"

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
  // A cancelled load leaves picture null, so the caller keeps its old bitmap; a load that failed
  // but finished still passes on what was read.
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
    // A writer that aborted without a stop request still counts as finished, with saved false;
    // only an abort the user asked for reports a stop.
    return result.saved || !control.StopRequested();
  });
  // Only a save that wrote copies its parameters back into the view's I/O object, so a failed or
  // cancelled save leaves them unchanged.
  if (result.saved) paramsFrom.OwnParams().Assign(io->OwnParams());
  return result;
}
