#pragma once
// Turns the picture framework's dialog filter ("Desc (*.a)|*.a|Desc2 (*.b;*.c)|*.b;*.c") into Qt's
// name filters ("Desc (*.a)", "Desc2 (*.b *.c)"), one per entry and in the same order.
#include <QStringList>
#include <string>

QStringList IEDialogFilterToQt(const std::string& filter);
