#pragma once
// The window's file commands as TEngineWork jobs, each leaving everything as it was when the user
// cancels it: a load goes into a bitmap of its own, which the window takes only when the load ran to
// its end; a save writes through TIEIO's temporary file, which a stop removes.
#include <QString>
#include <functional>
#include <memory>

#include "app/enginework.h"
#include "io/ieio.h"

class TIEBitmap;
class TIEIO;

// Makes the I/O object a load or save uses (tests hand in one with a slow stream).
using TIEIOFactory = std::function<std::unique_ptr<TIEIO>()>;
std::unique_ptr<TIEIO> IEMakePlainIO();

struct TPictureLoad {
  TEngineWorkOutcome outcome = TEngineWorkOutcome::Finished;
  bool loaded = false;                 // the reader succeeded
  std::shared_ptr<TIEBitmap> picture;  // what was read (also after a failure); null when cancelled
  std::unique_ptr<TIEIO> io;           // the I/O object, for the reason of a failure or a warning
};

// Loads fileName into a new bitmap (the content decides when the extension does not). Errors of the
// stream (a file that cannot be opened) raise here.
TPictureLoad LoadPictureInBackground(TEngineWork& work, const TIEIOFactory& makeIO, const QString& fileName);

// Saves bitmap to fileName in the format its extension names, with the parameters of paramsFrom (the
// view's I/O object), which also receives the saved name and format afterwards. Cancelled leaves the
// old file. Failures raise as TIEIO::SaveToFile raises them; a writer's failure answers false.
struct TPictureSave {
  TEngineWorkOutcome outcome = TEngineWorkOutcome::Finished;
  bool saved = false;
  std::unique_ptr<TIEIO> io;  // the I/O object that wrote, for the reason of a failure
};
TPictureSave SavePictureInBackground(TEngineWork& work, const TIEIOFactory& makeIO, TIEIO& paramsFrom,
                                     TIEBitmap& bitmap, const QString& fileName);
