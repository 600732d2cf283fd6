/*
 * Carries the JPEG quality or the PNG compression level between the I/O parameters and a small
 * modal dialog. From reads both values, the dialog edits only the one its format owns, and ApplyTo
 * writes back only that one. The dialog shows its PNG page for any format other than JPEG.
 */
#include "app/save_options.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>

TSaveOptions TSaveOptions::From(TIEIO& io, TIOFileType format) {
  TSaveOptions o;
  o.Format = format;
  o.JpegQuality = io.Params().JPEG_Quality();
  o.PngCompression = io.Params().PNG_Compression();
  return o;
}

void TSaveOptions::ApplyTo(TIEIO& io) const {
  // Formats other than JPEG and PNG change nothing here.
  if (Format == ftJPEG) io.Params().SetJPEG_Quality(JpegQuality);
  if (Format == ftPNG) io.Params().SetPNG_Compression(PngCompression);
}

bool RunSaveOptionsDialog(QWidget* parent, TSaveOptions& options) {
  QDialog dialog(parent);
  dialog.setObjectName("SaveOptionsDialog");
  auto* form = new QFormLayout(&dialog);
  auto* value = new QSpinBox(&dialog);
  value->setObjectName("SaveOptionValue");
  if (options.Format == ftJPEG) {
    dialog.setWindowTitle("JPEG Options");
    // The range matches the 1 to 100 kept by JpegQuality, so a preset inside it shows unchanged.
    value->setRange(1, 100);
    value->setValue(options.JpegQuality);
    value->setToolTip("Higher keeps more detail and makes a larger file");
    form->addRow("&Quality:", value);
  } else {
    dialog.setWindowTitle("PNG Options");
    value->setRange(0, 9);
    value->setValue(options.PngCompression);
    value->setToolTip("Higher makes a smaller file and takes longer; the pixels are the same");
    form->addRow("&Compression level:", value);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, &dialog);
  form->addRow(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // The number starts focused and selected, so typing replaces it at once.
  value->setFocus();
  value->selectAll();
  if (dialog.exec() != QDialog::Accepted) return false;
  (options.Format == ftJPEG ? options.JpegQuality : options.PngCompression) = value->value();
  return true;
}
