// The desktop entry's MimeType list is exactly what this build reads: every readable format with a
// MIME type known to the shared MIME database is listed, and every listed type is one of them. A
// codec added without its MIME type in the entry (or a type left over after one is dropped) fails here.
#include <gtest/gtest.h>

#include <QMimeDatabase>
#include <QStringList>
#include <fstream>
#include <set>
#include <sstream>

#include "formats/formats.h"
#include "io/ieformatrecord.h"

namespace {

std::set<std::string> DesktopMimeTypes() {
  std::ifstream in(std::string(RGBCHAN_SOURCE_DIR) + "/packaging/rgbchannels.desktop");
  std::set<std::string> types;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MimeType=", 0) != 0) continue;
    std::stringstream list(line.substr(9));
    for (std::string t; std::getline(list, t, ';');)
      if (!t.empty()) types.insert(t);
  }
  return types;
}

TEST(DesktopEntry, ListsTheMimeTypeOfEveryReadableFormatAndNoOther) {
  const std::set<std::string> listed = DesktopMimeTypes();
  ASSERT_FALSE(listed.empty()) << "packaging/rgbchannels.desktop has no MimeType line";
  IERegisterFormats();
  const std::vector<TIEFormatListing> formats = IEReadableFormats();
  ASSERT_GE(formats.size(), 6u) << "BMP, PCX, JPEG, PNG, GIF and TIFF at least";
  QMimeDatabase db;
  std::set<std::string> readableTypes;
  for (const TIEFormatListing& f : formats) {
    // The usual extension names the format's type; the others may belong to unrelated formats that
    // share an extension (".rle" is also Utah RLE), so they only widen what a listed type may be.
    const QMimeType usual = db.mimeTypeForFile(QString::fromStdString("x." + f.Extensions.front()),
                                               QMimeDatabase::MatchExtension);
    if (usual.isDefault()) continue;  // a format of our own (layer files) has no registered type
    const std::string name = usual.name().toStdString();
    EXPECT_TRUE(listed.count(name)) << f.Name << " is readable but " << name << " is not in MimeType=";
    for (const std::string& ext : f.Extensions) {
      const QMimeType t =
          db.mimeTypeForFile(QString::fromStdString("x." + ext), QMimeDatabase::MatchExtension);
      if (!t.isDefault()) readableTypes.insert(t.name().toStdString());
    }
  }
  for (const std::string& t : listed) {
    EXPECT_TRUE(db.mimeTypeForName(QString::fromStdString(t)).isValid()) << t << " is not a known MIME type";
    EXPECT_TRUE(readableTypes.count(t)) << t << " is in MimeType= but no readable format has its extension";
  }
}

}  // namespace
