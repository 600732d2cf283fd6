#include "app/dialogfilter.h"

#include <QRegularExpression>

QStringList IEDialogFilterToQt(const std::string& filter) {
  QStringList out;
  const QStringList parts = QString::fromStdString(filter).split('|');
  // Entries are pairs (description, masks); a dangling description without masks is dropped.
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString description = parts[i].trimmed();
    QStringList masks;
    for (const QString& m : parts[i + 1].split(';', Qt::SkipEmptyParts)) masks << m.trimmed();
    if (masks.isEmpty()) continue;
    // Qt reads the masks from the last parentheses of the text and splits them at spaces only, so the
    // description's own "(*.a;*.b)" must be replaced by the masks written Qt's way.
    static const QRegularExpression trailingMasks(R"(\s*\([^()]*\)\s*$)");
    description.remove(trailingMasks);
    if (description.isEmpty()) description = masks.join(' ');
    out << QStringLiteral("%1 (%2)").arg(description, masks.join(' '));
  }
  return out;
}
