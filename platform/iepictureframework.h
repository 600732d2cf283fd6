#pragma once
// Stand-in for the desktop class library's picture framework: a list of (extension, description,
// graphic class) that the open and save dialogs take their file-type filter from. The framework's
// own entries come first; registrations are appended; an extension is searched from the end, so a
// later registration wins.
#include <string>
#include <vector>

// A graphic class, with its base class, so that "every class that is or derives from" can be asked.
struct TGraphicClassInfo {
  const char* Name;
  const TGraphicClassInfo* Parent;
  bool InheritsFrom(const TGraphicClassInfo* base) const {
    for (const TGraphicClassInfo* c = this; c; c = c->Parent)
      if (c == base) return true;
    return false;
  }
};

// The framework's own classes.
extern const TGraphicClassInfo kTGraphic;
extern const TGraphicClassInfo kTBitmap;
extern const TGraphicClassInfo kTMetafile;
extern const TGraphicClassInfo kTIcon;
extern const TGraphicClassInfo kTWICImage;

class TPictureFileFormats {
 public:
  struct Entry {
    std::string Extension;  // lowercased
    std::string Description;
    const TGraphicClassInfo* GraphicClass;
  };

  TPictureFileFormats() { Reset(); }
  // Back to the framework's own entries only.
  void Reset();
  void Add(const std::string& extension, const std::string& description,
           const TGraphicClassInfo* graphicClass);
  // Removes every entry whose class is or derives from graphicClass.
  void Remove(const TGraphicClassInfo* graphicClass);
  const std::vector<Entry>& Entries() const { return fEntries; }
  // The class registered last for an extension (any case, with or without dot), or nullptr.
  const TGraphicClassInfo* FindExt(const std::string& extension) const;
  // The dialog filter for every entry whose class is or derives from graphicClass: the list walked
  // from the last entry to the first, "All" entry in front when more than one entry contributes.
  std::string GraphicFilter(const TGraphicClassInfo* graphicClass = &kTGraphic) const;

 private:
  std::vector<Entry> fEntries;
};

// The process-wide framework list.
TPictureFileFormats& IEPictureFileFormats();
