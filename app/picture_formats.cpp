#include "app/picture_formats.h"

#include "io/iegraphics.h"

QStringList IEPictureDialogFilter(TPictureDialog::Kind kind) {
  // The engine builds the entries; Qt writes each as "Name (*.a *.b)".
  QStringList filters;
  for (const TIEDialogFilterEntry& entry : IEDialogFilterEntries(kind == TPictureDialog::SavePicture)) {
    QStringList patterns;
    for (const std::string& p : entry.Patterns) patterns << QString::fromStdString(p);
    filters << QStringLiteral("%1 (%2)").arg(QString::fromStdString(entry.Name), patterns.join(' '));
  }
  return filters;
}
