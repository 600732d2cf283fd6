#pragma once
// Finds and opens the codec modules: shared objects beside the programs that carry a codec's
// libraries (librgbchan-heif.so for libheif and its coders, librgbchan-webp.so for libwebp), so that
// a run which reads no such file never loads those libraries. A module named NAME is looked for
//   - at the file $ENV when that variable is set (and nowhere else: tests point it elsewhere),
//   - in the installed layout, relative to the program: <bindir>/../<libdir>/rgbchan/NAME,
//   - in the build tree the program was built in, when the program runs from that tree,
//   - next to the program.
#include <string>

// dlopen's handle of the module (kept for the rest of the process), or null with the reason in why
// (the dynamic loader's message, or where the module was looked for). Each codec opens its module
// once and keeps the answer.
void* IEOpenCodecModule(const char* fileName, const char* envVar, std::string& why);
