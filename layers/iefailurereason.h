#pragma once
// What a failed load or save tells its user, in the same words in the window and in rgbchan: the
// codec's own reason when it gave one, else what the format registry can say about the file.
#include <string>

#include "io/ieio.h"

// Why loading file through io failed (after LoadFromFile answered false): the codec's reason when io
// keeps one, else "there is no such file", "it is a folder", "the format is not recognised", "this
// build has no reader for ...", or "the file could not be read".
std::string IELoadFailureReason(const TIEIO& io, const std::string& file);

// Why saving file of format fileType (0: none found for the name) through io failed.
std::string IESaveFailureReason(const TIEIO& io, TIOFileType fileType);

// The format's name as the registry lists it ("format N" for an id it does not know).
std::string IEFormatName(TIOFileType fileType);
