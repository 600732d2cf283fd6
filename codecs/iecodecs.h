#pragma once
// Installs the JPEG, PNG, GIF and TIFF codecs into the format registry of the I/O subsystem.
// Programs call it once at start (the command-line tool, the window, the test programs); calling it
// again does nothing.
void IERegisterCodecs();

void IEInstallJPEGCodec();
void IEInstallPNGCodec();
void IEInstallGIFCodec();
void IEInstallTIFFCodec();
