/*
 * Implements the progress step that codecs call per row, and turns a failure record into the
 * sentence a user sees.
 */
#include "io/ieiotypes.h"

bool ProgressStep(TProgressRec& progress, int per, int& last) {
  if (progress.OnProgress && per != last) {
    last = per;
    // A handler that threw still lets the work go on, and the abort flag is not checked on that
    // call.
    if (!progress.Report(per)) return true;
  }
  return !progress.Aborted();
}

const char* IEFailureKindName(TIEFailureKind kind) {
  switch (kind) {
    case TIEFailureKind::None:
      return "no failure";
    case TIEFailureKind::CutShort:
      return "the file is cut short";
    case TIEFailureKind::Corrupt:
      return "corrupt data";
    case TIEFailureKind::Unsupported:
      return "unsupported variant";
    case TIEFailureKind::OverBudget:
      return "over the decode budget";
    case TIEFailureKind::SystemError:
      return "system error";
    case TIEFailureKind::NoCodec:
      return "no reader or writer for this format";
    case TIEFailureKind::Cancelled:
      return "cancelled";
  }
  // Reached only for a value outside the listed kinds, such as one cast from an integer.
  return "unknown failure";
}

std::string IEFailureText(const TIEFailure& failure) {
  if (!failure.Message.empty()) return failure.Message;
  return IEFailureKindName(failure.Kind);
}
