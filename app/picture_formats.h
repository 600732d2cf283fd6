#pragma once
// Which formats the window's dialogs offer. The one place that decides it: the open dialog lists the
// formats this build reads, the save dialog those it writes, each with an "All pictures" entry first.
#include <QStringList>

#include "app/form_controls.h"

// Qt name filters ("Description (*.a *.b)") for the open or the save dialog.
QStringList IEPictureDialogFilter(TPictureDialog::Kind kind);
