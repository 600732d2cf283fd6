#pragma once
// The filters of the window's dialogs in Qt's form: the engine's entries (IEDialogFilterEntries in
// io/iegraphics.h, which decides what is offered: the open dialog lists the formats this build reads,
// the save dialog those it writes, each with an "All pictures" entry first).
#include <QStringList>

#include "app/form_controls.h"

// Qt name filters ("Description (*.a *.b)") for the open or the save dialog.
QStringList IEPictureDialogFilter(TPictureDialog::Kind kind);
