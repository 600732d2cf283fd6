#pragma once
// Undo and redo of the window's edits. A state of the working area is small: the channel layers are
// remade exactly from the picture they were split from, so a state keeps that picture (shared, never
// changed) with each layer's position and brightness; a single picture (loaded or combined) is kept as
// the shared picture itself. Restoring a state therefore gives back the same pixels.
#include <array>
#include <memory>
#include <vector>

class TIEBitmap;

struct TChannelLayerState {
  double X = 0, Y = 0;
  int Brightness = 0;
};

struct TWorkState {
  enum Kind { Blank, Picture, Channels };
  Kind kind = Blank;
  // Picture: the picture layer 0 shows. Channels: the picture the channels were split from.
  std::shared_ptr<TIEBitmap> picture;
  std::array<TChannelLayerState, 3> layers{};
  int current = 0;
  // A picture made by Combine (unsaved work until saved).
  bool combined = false;
  // The original and preview views were cleared (Clear).
  bool viewsCleared = false;
};

// Two stacks of states: Record pushes the state before an edit and forgets what could be redone.
class TEditHistory {
 public:
  void Record(TWorkState before, int mergeKey);
  bool CanUndo() const { return !fUndo.empty(); }
  bool CanRedo() const { return !fRedo.empty(); }
  // Hands back the state to return to and keeps `current` for the opposite direction.
  TWorkState Undo(TWorkState current);
  TWorkState Redo(TWorkState current);
  void Clear();
  // Ends the current run of merged edits (the track bar was let go).
  void EndMerge() { fLastMergeKey = 0; }

 private:
  // Bounded, so that a long session does not keep every picture it ever combined.
  static constexpr size_t kMaxSteps = 100;
  std::vector<TWorkState> fUndo, fRedo;
  int fLastMergeKey = 0;
};
