/*
 * Keeps the process-wide list of picture file types as extension, description and graphic class
 * entries, starting from six built-in ones. Lookups and filters walk the list from its end, so an
 * entry added later shadows an earlier one with the same extension and comes first in the dialog
 * filter.
 */
#include "platform/iepictureframework.h"

#include <algorithm>

#include "platform/ietext.h"

// Every built-in class chains to kTGraphic, so GraphicFilter's default argument matches all of
// them.
const TGraphicClassInfo kTGraphic{"TGraphic", nullptr};
const TGraphicClassInfo kTBitmap{"TBitmap", &kTGraphic};
const TGraphicClassInfo kTMetafile{"TMetafile", &kTGraphic};
const TGraphicClassInfo kTIcon{"TIcon", &kTGraphic};
const TGraphicClassInfo kTWICImage{"TWICImage", &kTGraphic};

void TPictureFileFormats::Reset() {
  fEntries = {
      {"tiff", "TIFF Images", &kTWICImage},
      {"tif", "TIFF Images", &kTWICImage},
      {"wmf", "Metafiles", &kTMetafile},
      {"emf", "Enhanced Metafiles", &kTMetafile},
      {"ico", "Icons", &kTIcon},
      {"bmp", "Bitmaps", &kTBitmap},
  };
}

void TPictureFileFormats::Add(const std::string& extension, const std::string& description,
                              const TGraphicClassInfo* graphicClass) {
  fEntries.push_back(Entry{IELower(extension), description, graphicClass});
}

void TPictureFileFormats::Remove(const TGraphicClassInfo* graphicClass) {
  // Entries with a null class are never removed here, and never appear in a filter either.
  std::erase_if(fEntries,
                [&](const Entry& e) { return e.GraphicClass && e.GraphicClass->InheritsFrom(graphicClass); });
}

const TGraphicClassInfo* TPictureFileFormats::FindExt(const std::string& extension) const {
  std::string ext = IELower(extension);
  // Only one leading dot is dropped: ".TIF" becomes "tif" and matches the built-in TIFF entry.
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (auto it = fEntries.rbegin(); it != fEntries.rend(); ++it)
    if (it->Extension == ext) return it->GraphicClass;
  return nullptr;
}

std::string TPictureFileFormats::GraphicFilter(const TGraphicClassInfo* graphicClass) const {
  std::string filters, extensions;
  int count = 0;
  for (auto it = fEntries.rbegin(); it != fEntries.rend(); ++it) {
    if (!it->GraphicClass || !it->GraphicClass->InheritsFrom(graphicClass)) continue;
    // "%s (*.%s)|*.%1:s" for the entry, "*.%s" for the collected extensions.
    if (count) {
      filters += "|";
      extensions += ";";
    }
    filters += it->Description + " (*." + it->Extension + ")|*." + it->Extension;
    extensions += "*." + it->Extension;
    ++count;
  }
  // For kTWICImage the walk meets tif, then tiff, giving "All (*.tif;*.tiff)|*.tif;*.tiff|TIFF
  // Images (*.tif)|*.tif|TIFF Images (*.tiff)|*.tiff".
  if (count > 1) filters = "All (" + extensions + ")|" + extensions + "|" + filters;
  return filters;
}

TPictureFileFormats& IEPictureFileFormats() {
  static TPictureFileFormats formats;
  return formats;
}
