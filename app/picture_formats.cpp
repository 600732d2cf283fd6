#include "app/picture_formats.h"

#include "io/ieformatrecord.h"
#include "io/ieioformats.h"
#include "layers/iefailurereason.h"

QStringList IEPictureDialogFilter(TPictureDialog::Kind kind) {
  QStringList entries;
  QStringList all;
  for (const auto& format : IEFileFormats()) {
    const TIOFileType ft = format->FileType;
    const bool usable = kind == TPictureDialog::OpenPicture ? IECanReadFormat(ft) : IECanWriteFormat(ft);
    if (!usable) continue;
    QStringList masks;
    for (const QString& ext : QString::fromStdString(format->Extensions).split(';', Qt::SkipEmptyParts))
      masks << "*." + ext.trimmed().toLower();
    if (masks.isEmpty()) continue;
    entries << QStringLiteral("%1 (%2)").arg(QString::fromStdString(format->FullName), masks.join(' '));
    all << masks;
  }
  all.removeDuplicates();
  if (!all.isEmpty()) entries.prepend(QStringLiteral("All pictures (%1)").arg(all.join(' ')));
  return entries;
}
