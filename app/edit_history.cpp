/*
 * Keeps two stacks of working-area states. Undo and Redo each pop one stack and push the caller's
 * current state onto the other, and Record empties the redo stack.
 */
#include "app/edit_history.h"

void TEditHistory::Record(TWorkState before, int mergeKey) {
  fRedo.clear();
  // Redo is already cleared above. Further edits with the same positive key keep the state from
  // before the first of them, so a whole drag is one Undo step. Key 0 never merges.
  if (mergeKey > 0 && mergeKey == fLastMergeKey && !fUndo.empty()) return;
  fLastMergeKey = mergeKey;
  fUndo.push_back(std::move(before));
  if (fUndo.size() > kMaxSteps) fUndo.erase(fUndo.begin());
}

TWorkState TEditHistory::Undo(TWorkState current) {
  // fUndo must not be empty here; callers check CanUndo first.
  TWorkState s = std::move(fUndo.back());
  fUndo.pop_back();
  fRedo.push_back(std::move(current));
  fLastMergeKey = 0;
  return s;
}

TWorkState TEditHistory::Redo(TWorkState current) {
  TWorkState s = std::move(fRedo.back());
  fRedo.pop_back();
  fUndo.push_back(std::move(current));
  fLastMergeKey = 0;
  return s;
}

void TEditHistory::Clear() {
  fUndo.clear();
  fRedo.clear();
  fLastMergeKey = 0;
}
