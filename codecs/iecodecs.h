#pragma once
// Installs the JPEG, PNG, GIF, TIFF, PNM, Targa, WebP and HEIF/AVIF codecs into the format registry of the
// I/O subsystem. Programs call it once at start (the command-line tool, the window, the test programs);
// calling it again does nothing.
void IERegisterCodecs();

void IEInstallJPEGCodec();
void IEInstallPNGCodec();
void IEInstallGIFCodec();
void IEInstallTIFFCodec();
void IEInstallPNMCodec();
void IEInstallTGACodec();
void IEInstallWebPCodec();
void IEInstallHEIFCodec();
